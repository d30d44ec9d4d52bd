"""The documentation's Python snippets run as a reader would run them: the
quickstart's blocks in order, in one namespace (and the whole page again),
the tools page's example mixing MCP and Python tools, the opening example of
the graph definition language, and the worked example of hooks.md."""

import gc
import json
import sys

from doc_snippets import ROOT, python_blocks, run_blocks

sys.path.insert(0, str(ROOT / "examples"))
from scripted_llm_server import MODEL, ScriptedLLMServer  # noqa: E402

from mcp_peers import http_peer  # noqa: E402


def test_quickstart_snippets_run_in_order_and_again(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with ScriptedLLMServer() as server:
        monkeypatch.setenv("QUICKSTART_BASE_URL", server.base_url)
        monkeypatch.setenv("QUICKSTART_MODEL", MODEL)
        ns = run_blocks("quickstart.md", {"__name__": "quickstart"})
        # The model section prints what a real model would vary; the scripted
        # one looks the order up once per conversation (the second one is the
        # streamed resume) and answers.
        assert ns["lookup"].calls == [{"order_id": "A-1001"}] * 2
        assert [m["role"] for m in ns["messages"]] == ["user", "assistant", "tool", "assistant"]
        assert ns["messages"][2]["tool_status"] == "succeeded"
        assert ns["answer"].startswith("Order A-1001 qualifies") and [len(p) > 1 for p in ns["pieces"].values()] == [True]
        assert (tmp_path / "quickstart.db").is_file()
        # A reader runs the page again: the database file is still there.
        del ns
        gc.collect()
        again = run_blocks("quickstart.md", {"__name__": "quickstart"})
        assert again["answer"].startswith("Order A-1001 qualifies")


def test_mixing_mcp_and_python_tools_as_the_tools_page_shows(monkeypatch, capsys):
    (example,) = [b for b in python_blocks("tools.md") if "mcp.MCPClient" in b]
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with ScriptedLLMServer() as server, http_peer("http", "sse", "stateful") as url:
        monkeypatch.setenv("TOOLS_MCP_URL", url)
        monkeypatch.setenv("TOOLS_BASE_URL", server.base_url)
        monkeypatch.setenv("TOOLS_MODEL", MODEL)
        ns = {"__name__": "tools"}
        exec(compile(example, "tools.md example", "exec"), ns)  # noqa: S102
        offered = [t["function"]["name"] for t in json.loads(server.requests[0]["body"])["tools"]]
    assert {"echo", "add", "lookup_order"} <= set(offered)
    messages = ns["result"].output["channels"]["messages"]["value"]
    assert [(m["tool_name"], m["tool_status"]) for m in messages if m["role"] == "tool"] == [
        ("lookup_order", "succeeded")]
    assert capsys.readouterr().out.startswith("Order A-1001 qualifies")


def test_hooks_example_fails_the_run_then_answers_and_denies_the_call(monkeypatch):
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with ScriptedLLMServer() as server:
        monkeypatch.setenv("QUICKSTART_BASE_URL", server.base_url)
        monkeypatch.setenv("QUICKSTART_MODEL", MODEL)
        ns = run_blocks("hooks.md", {"__name__": "hooks"}, section="Failing the run or denying one call")
        bodies = [json.loads(r["body"]) for r in server.requests]
    assert len(ns) > 1 and ns["refund"].calls == []
    # After the answers, the model was sent every tool call with its result.
    resumed = bodies[2]["messages"]
    asked = {c["id"] for m in resumed for c in m.get("tool_calls") or []}
    assert asked == {m["tool_call_id"] for m in resumed if m["role"] == "tool"}


def test_graph_definition_example_is_a_valid_graph():
    # Only the opening example is a complete program; later blocks are fragments.
    example = python_blocks("graph-definition.md")[0]
    ns = {}
    exec(compile(example, "graph-definition.md example", "exec"), ns)  # noqa: S102
    assert ns["report"].diagnostics == []
