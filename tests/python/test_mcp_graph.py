"""MCP tools in compiled graphs: tool_dispatch runs them beside Python tools,
they suspend while in flight, honour the run's cancel token and deadline,
and keep their session after the client is gone."""

from __future__ import annotations

import gc
import json
import threading
import time

import pytest

import tarnel_engine as te
from mcp_peers import http_peer, scripted_argv, stdio_argv
from tarnel_engine import mcp
from test_graph_tools import Fn, compile_tools, summary


@pytest.fixture(scope="module")
def http_url():
    with http_peer("http", "sse", "stateful") as url:
        yield url


def reentrant(engine, *names):
    registry = te.ToolExecutionPolicyRegistry()
    for name in names:
        policy = te.ToolExecutionPolicy()
        policy.concurrency = te.ToolConcurrency.Reentrant
        registry.upsert(name, policy)
    engine.set_tool_execution_controller(te.ToolExecutionController(registry))


@pytest.mark.parametrize("argv", [stdio_argv(), None], ids=["stdio", "http"])
def test_mcp_tools_run_beside_python_tools_after_the_client_is_gone(argv, http_url):
    client = mcp.MCPClient(argv) if argv else mcp.MCPClient(http_url)
    tools = client.get_tools()
    del client
    gc.collect()
    calls = [("echo", {"text": "hi"}), ("py", {}), ("add", {"a": 1, "b": 2}), ("fail", {"message": "boom"})]
    engine = compile_tools(tools + [Fn("py", lambda a: "from python")], calls)
    del tools
    gc.collect()
    got = summary(engine.run(te.RunConfig(thread_id="t")))
    assert got[:3] == [("c0", "echo", "succeeded", "hi"), ("c1", "py", "succeeded", "from python"),
                       ("c2", "add", "succeeded", "3")]
    assert got[3][:3] == ("c3", "fail", "failed") and "fail" in got[3][3]


def test_node_context_accepts_mcp_tools():
    tools = mcp.MCPClient(scripted_argv("basic")).get_tools()
    ctx = te.NodeContext(tools=tools)
    assert ctx is not None


def test_structured_content_is_the_text_without_text_blocks(tmp_path):
    # The scripted peer answers with text blocks; the SDK's add answers both.
    tools = mcp.MCPClient(scripted_argv("basic")).get_tools()
    got = summary(compile_tools(tools, [("echo", {"k": [1, 2]})]).run(te.RunConfig(thread_id="t")))
    assert json.loads(got[0][3]) == {"k": [1, 2]}


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_reentrant_mcp_calls_overlap_in_one_dispatch(transport, http_url):
    if transport == "stdio":
        # Answers only when both calls are pending: the calls must overlap.
        tools, name, calls = mcp.MCPClient(scripted_argv("out-of-order")).get_tools(), "echo", [{"n": 1}, {"n": 2}]
    else:
        tools, name, calls = mcp.MCPClient(http_url).get_tools(), "meet", [{"tag": "a"}, {"tag": "b"}]
    engine = compile_tools(tools, [(name, a) for a in calls])
    reentrant(engine, name)
    got = summary(engine.run(te.RunConfig(thread_id="t")))
    assert [g[2] for g in got] == ["succeeded", "succeeded"]
    if transport == "stdio":
        assert [json.loads(g[3]) for g in got] == calls
    else:
        assert [g[3] for g in got] == ["met a", "met b"]


def held_call(argv, http_url):
    """Tools and a call that does not finish within a minute: over stdio the
    peer holds a lone call, over HTTP the tool sleeps."""
    tools = (mcp.MCPClient(argv) if argv else mcp.MCPClient(http_url)).get_tools()
    return tools, (("echo", {}) if argv else ("slow", {"seconds": 60, "tag": "never"}))


@pytest.mark.parametrize("argv", [scripted_argv("out-of-order"), None], ids=["stdio", "http"])
def test_a_cancelled_run_stops_a_call_in_flight(argv, http_url):
    tools, call = held_call(argv, http_url)
    engine = compile_tools(tools, [call])
    token = te.CancelToken()
    config = te.RunConfig(thread_id="t")
    config.cancel_token = token
    timer = threading.Timer(0.5, token.cancel)
    timer.start()
    start = time.monotonic()
    with pytest.raises(RuntimeError, match="run cancelled"):
        engine.run(config)
    timer.join()
    # Bound well below the tool's own minute: the call was abandoned.
    assert time.monotonic() - start < 30


@pytest.mark.parametrize("argv", [scripted_argv("out-of-order"), None], ids=["stdio", "http"])
def test_the_run_deadline_bounds_a_call_in_flight(argv, http_url):
    tools, call = held_call(argv, http_url)
    engine = compile_tools(tools, [call])
    start = time.monotonic()
    try:
        got = summary(engine.run(te.RunConfig(thread_id="t"), te.RunMetadata(timeout_ms=500)))
        assert got[0][2] == "failed" and "timed out" in got[0][3]
    except RuntimeError as e:
        assert "deadline" in str(e) or "timed out" in str(e)
    assert time.monotonic() - start < 30
