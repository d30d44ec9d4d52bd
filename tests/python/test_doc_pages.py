"""Every Python block of the pages a tool, gate, hook, program or context
runtime author reads runs as written, in order, in one namespace, as a
reader pasting them would run them (test_quickstart's mechanism); the model
is the scripted one on 127.0.0.1 and an MCP server the SDK peer."""

import json

import pytest

import tarnel_engine as te

from mcp_peers import http_peer
from doc_snippets import run_blocks
from test_quickstart import MODEL, ScriptedLLMServer


@pytest.fixture
def reader(tmp_path, monkeypatch):
    """A fresh directory, no API key, and the model and MCP server the pages
    name through their environment variables."""
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    with ScriptedLLMServer() as server, http_peer("http", "sse", "stateful") as url:
        for prefix in ("QUICKSTART", "TOOLS", "CONTEXT"):
            monkeypatch.setenv(f"{prefix}_BASE_URL", server.base_url)
            monkeypatch.setenv(f"{prefix}_MODEL", MODEL)
        monkeypatch.setenv("TOOLS_MCP_URL", url)
        yield server


def gate_sample(ns, out):
    asked = json.loads(ns["asked"]["arguments"])
    assert f"{ns['stopped'].interrupt_value['value']} {asked}\n" in out
    messages = ns["result"].output["channels"]["messages"]["value"]
    assert [(m["tool_name"], m["tool_status"]) for m in messages if m["role"] == "tool"] == [
        ("lookup_order", "succeeded")]


def greetings(ns, out):
    assert out == "Hello, Ada! Hello, Bo!\n"


def hooks_page(ns, out):
    assert out.startswith("hook 'audit-refunds' failed closed at BeforeToolExecution: PermissionError: refund needs a human")
    assert ns["refund"].calls == []


def program_run(ns, out):
    assert ns["result"].output == {"total": 3}


def journaled_turns(ns, out):
    assert [ns["journal"].state(turn) for turn in ("turn-42", "turn-43")] == [te.ProviderDispatchState.Succeeded] * 2
    assert ns["outcome"].failure is None and ns["outcome"].text


PAGES = [
    ("tools.md", gate_sample),
    ("asyncio.md", greetings),
    ("hooks.md", hooks_page),
    ("programs.md", program_run),
    ("context-runtime.md", journaled_turns),
]


@pytest.mark.parametrize(("doc", "check"), PAGES, ids=[doc for doc, _ in PAGES])
def test_every_python_block_of_the_page_runs_as_written(reader, capsys, doc, check):
    ns = run_blocks(doc, {"__name__": doc})
    check(ns, capsys.readouterr().out)
