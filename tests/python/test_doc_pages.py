"""Every Python block of every page in docs/ runs as written, in order, in one
namespace, as a reader pasting them would run them (test_quickstart's
mechanism), from a fresh directory that has the checkout's examples/. The
model is the scripted one on 127.0.0.1, the MCP server the SDK peer and the
A2A agent examples/a2a_agent.py, all named through the environment
variables the pages read. A page's check, when it has one, then asserts what
its blocks claim."""

import contextlib
import json
import sys

import pytest

import tarnel_engine as te

import provider_wire as wire
from doc_snippets import ROOT, python_blocks, run_blocks
from mcp_peers import http_peer, serving
from test_quickstart import MODEL, ScriptedLLMServer

# The prefixes of the pages' model variables: <PREFIX>_BASE_URL, <PREFIX>_MODEL.
MODEL_PREFIXES = ("QUICKSTART", "TOOLS", "CONTEXT", "RECORDS", "ARCHIVE", "RUNS")


@pytest.fixture(scope="module")
def servers():
    with contextlib.ExitStack() as stack:
        model = stack.enter_context(ScriptedLLMServer())
        mcp_url = stack.enter_context(http_peer("http", "sse", "stateful"))
        agent_url = stack.enter_context(serving([sys.executable, str(ROOT / "examples" / "a2a_agent.py"), "--port", "0"]))
        yield {"model": model.base_url, "mcp": mcp_url, "agent": agent_url}


@pytest.fixture
def reader(servers, tmp_path, monkeypatch):
    """A fresh directory with the checkout's examples, no API key, and the
    servers the pages name through their environment variables."""
    (tmp_path / "examples").symlink_to(ROOT / "examples")
    monkeypatch.chdir(tmp_path)
    monkeypatch.delenv("OPENAI_API_KEY", raising=False)
    for prefix in MODEL_PREFIXES:
        monkeypatch.setenv(f"{prefix}_BASE_URL", servers["model"])
        monkeypatch.setenv(f"{prefix}_MODEL", MODEL)
    monkeypatch.setenv("TOOLS_MCP_URL", servers["mcp"])
    monkeypatch.setenv("A2A_AGENT_URL", servers["agent"])


def tool_messages(result):
    messages = result.output["channels"]["messages"]["value"]
    return [(m["tool_name"], m["tool_status"]) for m in messages if m["role"] == "tool"]


def a2a_page(ns, out):
    assert ns["task"].state == ns["a2a"].TaskState.Completed and ns["events"]
    assert out.endswith("['echo: hello']\n")


def artifacts_page(ns, out):
    assert out == "True ['memory://poster/1']\n"
    assert ns["operation"].output["polls"] == 3


def asyncio_page(ns, out):
    assert out == "Hello, Ada! Hello, Bo!\n"


def checkpoint_stores_page(ns, out):
    assert out == ("RunStatus.Interrupted ['note'] ['ask: yes', 'note']\n"
                   "['Completed', 'NodeInterrupt', 'NodeInterrupt', 'Completed']\n"
                   "None []\n"
                   "5\n")  # the stored version a new file gets: this release's
    # delete_thread left nothing of the thread, its pending writes included.
    assert ns["store"].query("SELECT count(*) FROM checkpoints UNION ALL SELECT count(*) FROM writes") == [(0,), (0,)]


def context_records_page(ns, out):
    assert json.loads(ns["text"])["native_ref"].startswith("nar1:")
    # The portable form leaves the wire output out; the archive gives it back.
    assert ns["same"].message.wire_output == ns["outcome"].messages[0].wire_output is not None
    assert te.RuntimeHistoryRecord.parse(ns["record"].serialize_canonical()).message.wire_output is None


def context_runtime_page(ns, out):
    assert [ns["journal"].state(turn) for turn in ("turn-42", "turn-43")] == [te.ProviderDispatchState.Succeeded] * 2
    assert ns["outcome"].failure is None and ns["outcome"].text


def graph_definition_page(ns, out):
    assert ns["report"].diagnostics == [] and out == ""
    assert ns["registry"].export_schema()["node_types"]["fetch"]["origin"] == "scoped"
    run = ns["engine"].run(te.RunConfig(thread_id="t"))
    assert run.output["channels"]["pages"]["value"] == ["https://example.com/"]


def graph_runs_page(ns, out):
    # The shared record keeps both runs' calls; each result reports its own.
    assert out == "2 [1, 1]\n"
    assert [o.failure for o in ns["outcomes"].snapshot()] == [None, None]
    assert [r.provider_outcomes[0].text for r in ns["results"]] == [o.text for o in ns["outcomes"].snapshot()]
    with pytest.raises(TypeError):
        te.RunConfig().provider_outcomes = []
    # An edit of the parent at its child's question is kept under the answer.
    assert ns["paid"]["k"]["value"] == 5
    assert ns["paid"]["log"]["value"] == ["pedit", "ans:yes", "paid:pay", "paid:after"]


def hooks_page(ns, out):
    assert out.startswith("hook 'audit-refunds' failed closed at BeforeToolExecution: PermissionError: refund needs a human")
    assert ns["refund"].calls == []


def mcp_page(ns, out):
    # The server started under `env -i` answers: its interpreter found the SDK.
    assert out == "['echo', 'add']\n"
    assert sorted(t.get_definition().name for t in ns["client"].get_tools()) == ["add", "echo"]


def native_archive_page(ns, out):
    assert ns["reference"].startswith("nar1:") and ns["outcome"].failure is None
    assert [m.id for m in ns["messages"]] == [m.id for m in ns["outcome"].messages]
    # The approval in the second engine loaded the history the first archived.
    assert [m.id for m in ns["approved"].native_messages[:2]] == [m.id for m in ns["asked"].native_messages[:2]]


def programs_page(ns, out):
    assert ns["result"].output == {"total": 3}


def quickstart_page(ns, out):
    assert ns["answer"].startswith("Order A-1001 qualifies")


def tools_page(ns, out):
    # The gated run stopped once, for the scripted model's one lookup, and
    # the lookup ran once answered.
    assert "{'order_id': 'A-1001'} {'order_id': 'A-1001'}\n" in out
    assert tool_messages(ns["result"]) == [("lookup_order", "succeeded")]
    # Answers taken by two workers over one store: each question once.
    assert ns["done"].status == te.RunStatus.Completed and ns["refund"].refunded == ["A-1"]
    assert ns["waiting_question"](ns["answering"], "desk-7") is None


CHECKS = {
    "a2a.md": a2a_page,
    "artifacts.md": artifacts_page,
    "asyncio.md": asyncio_page,
    "checkpoint-stores.md": checkpoint_stores_page,
    "context-records.md": context_records_page,
    "context-runtime.md": context_runtime_page,
    "graph-definition.md": graph_definition_page,
    "graph-runs.md": graph_runs_page,
    "hooks.md": hooks_page,
    "mcp.md": mcp_page,
    "native-archive.md": native_archive_page,
    "programs.md": programs_page,
    "quickstart.md": quickstart_page,
    "tools.md": tools_page,
}
PAGES = sorted(path.name for path in (ROOT / "docs").glob("*.md"))


@pytest.mark.parametrize("doc", PAGES)
def test_every_python_block_of_the_page_runs_as_written(reader, capsys, doc):
    ns = run_blocks(doc, {"__name__": doc})
    out = capsys.readouterr().out
    if doc in CHECKS:
        CHECKS[doc](ns, out)


def test_every_page_with_python_blocks_is_checked():
    assert sorted(CHECKS) == [doc for doc in PAGES if python_blocks(doc)]


def test_the_gated_tools_sample_holds_with_a_model_that_looks_nothing_up(reader, server, monkeypatch, capsys):
    # Not the scripted support model: this one answers every turn in text.
    server.script(wire.path("openai.chat"), wire.json_response("openai.chat", "Refunds take five days."))
    monkeypatch.setenv("TOOLS_BASE_URL", wire.base_url("openai.chat", server.url))
    ns = run_blocks("tools.md", {"__name__": "tools.md"})
    assert ns["result"].status == te.RunStatus.Completed and tool_messages(ns["result"]) == []
    assert capsys.readouterr().out.endswith("Refunds take five days.\nRefunds take five days.\n")
