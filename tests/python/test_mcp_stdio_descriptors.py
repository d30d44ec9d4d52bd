"""A spawned MCP stdio server gets its standard streams and nothing else of
the process: not the provider transport's kept connection, not an A2A or MCP
HTTP client's sockets, not a SQLite store's files."""

from __future__ import annotations

import json
import pathlib
import sys

import pytest

import tarnel_engine as te
from tarnel_engine import _tarnel, mcp
from mcp_peers import SUPPORT, http_peer
from test_agent_loop import ask, graph, provider
from scripted_llm_server import MODEL, ScriptedLLMServer  # noqa: I001 (on the path test_agent_loop sets)

pytest.importorskip("a2a.server")
from a2a_sdk_peer import SdkPeer  # noqa: E402

LISTING_PEER = str(SUPPORT / "fd_listing_peer.py")


def test_a_stdio_server_started_after_every_kind_of_call_holds_only_its_standard_streams(tmp_path):
    with ScriptedLLMServer() as model, SdkPeer(compat=False) as agent, http_peer("http", "sse", "stateful") as url:
        ctx = te.NodeContext(provider=provider(model), model=MODEL)
        engine = te.GraphEngine.compile(
            graph({"agent": {"type": "llm_call"}}, [("__start__", "agent")]), ctx,
            te.SqliteCheckpointStore(str(tmp_path / "store.db")))
        assert engine.run(ask("hello")).status == te.RunStatus.Completed
        assert _tarnel.a2a.A2AClient(agent.url).send_message("hello").state == _tarnel.a2a.TaskState.Completed
        remote = mcp.MCPClient(url)
        assert remote.list_tools()
        listing = tmp_path / "fds.json"
        local = mcp.MCPClient([sys.executable, LISTING_PEER, str(listing)])
        assert local.list_tools()
        assert json.loads(listing.read_text()) == [0, 1, 2]
