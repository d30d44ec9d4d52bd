"""A refund agent whose model reasons with signatures (signed thinking,
reasoning items, thought signatures) goes on after its tool gate asked:
approved from another process, after an operator's note, or with a new
message over the open round. The reasoning goes back whenever the engine can
still read it (this process's copy, or the thread's native history archive,
also through runs that could not read it); where it cannot, nothing that is
paid for runs before a model call bound to fail, and no request the vendor
refuses is sent (the mock answers such a request with 400)."""

import asyncio
import dataclasses
import json
import os
import pathlib
import subprocess
import sys

import pytest

import provider_wire as wire
import tarnel_engine as te
from checkpoint_helpers import open_store, pg_database
from test_paused_reasoning import CONTROLS, FIRST, check_replayed, script, sent, vendor
from test_wire_conformance import engine_provider

ORDER = {"order_id": "A-1"}
QUESTION = {"messages": [{"role": "user", "content": "Refund order A-1, please."}]}
NOTE = {"messages": [{"role": "user", "content": "Operator: the customer is a VIP."}]}
OWNER = "tenant"


def first_turn(family):
    """The model's first reply: it reasons, signed, and asks for the refund."""
    return dataclasses.replace(FIRST[family], calls=[("call_1", "issue_refund", ORDER)])


def turns(family):
    return [first_turn(family), dataclasses.replace(FIRST[family], text="Refunded.", calls=[], reasoning="",
                                                    signature="", refusal="")]


class Refund(te.Tool):
    """Pays a refund: each payment is a line of the ledger file."""

    def __init__(self, ledger):
        super().__init__("issue_refund", "Refund an order",
                         {"type": "object", "properties": {"order_id": {"type": "string"}}, "required": ["order_id"]})
        self.ledger = ledger

    def execute(self, arguments):
        with open(self.ledger, "a") as f:
            f.write(arguments["order_id"] + "\n")
        return "refunded " + arguments["order_id"]


def approve(call, gctx):
    if gctx.resume_value is None:
        return te.ToolDecision.interrupt("approve refund?", json.loads(call.arguments))
    return te.ToolDecision.allow() if gctx.resume_value == "yes" else te.ToolDecision.deny("a human said no")


def settled(state):
    """Written by the user: the run ends once the refund is paid, else the
    agent looks at the round again."""
    last = state.get("messages")[-1]
    return "done" if last.get("role") == "tool" and "refunded" in str(last.get("content")) else "again"


# What follows the refund round: the agent again (the tool loop), the end of
# the run, a closing model node with thinking off and no tools, or a
# condition written in Python that ends the run once the refund is paid
# ("settled") or goes back to the agent whatever happened ("again").
AFTER = {
    "loop": {"edges": [{"from": "tools", "to": "agent"}]},
    "end": {"edges": [{"from": "tools", "to": "__end__"}]},
    "finish": {"edges": [{"from": "tools", "to": "finish"}, {"from": "finish", "to": "__end__"}],
               "nodes": {"finish": {"type": "llm_call", "config": {"use_tools": False}}}},
    "settled": {"conditional_edges": [{"from": "tools", "condition": "settled",
                                       "routes": {"done": "__end__", "again": "agent"}}]},
    "again": {"conditional_edges": [{"from": "tools", "condition": "again", "routes": {"again": "agent"}}]},
}


def refund_agent(family, url, store, ledger, stops=(), after="loop"):
    ctx = te.NodeContext(provider=engine_provider(te, family, url), model=wire.MODELS[family])
    ctx._pytools = [Refund(ledger)]
    shape = AFTER[after]
    definition = {
        "schema_version": 1, "name": "refunds",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call", "config": {"controls": CONTROLS.get(family, {})}},
                  "tools": {"type": "tool_dispatch"}, **shape.get("nodes", {})},
        "edges": [{"from": "__start__", "to": "agent"}, *shape.get("edges", [])],
        "conditional_edges": [{"from": "agent", "condition": "has_tool_calls",
                               "routes": {"true": "tools", "false": "__end__"}}, *shape.get("conditional_edges", [])],
        "interrupt_before": list(stops),
    }
    registry = te.GraphRegistry()
    registry.register_condition("settled", settled)
    registry.register_condition("again", lambda state: "again")
    engine = te.GraphEngine.compile(definition, ctx, store, registry)
    engine.set_tool_gate(approve)
    return engine


def store_of(kind, where):
    """A store object of its own over the thread's file or database."""
    return te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 2)


def archive_of(family, url, directory):
    """The thread's archive, provisioned once and opened by every process."""
    source = json.dumps({"version": 1, "id": "sdk", "revision": 1, "family": family,
                         "base_url": wire.base_url(family, url)})
    descriptor = te.load_provider_descriptor(source)
    key = os.path.join(directory, "keys", "archive.key")
    archive = te.NativeArchive.open(os.path.join(directory, "archive"), key, OWNER, descriptor)
    if isinstance(archive, te.ProviderError):
        archive = te.NativeArchive.provision(os.path.join(directory, "archive"), key, OWNER, descriptor)
    assert isinstance(archive, te.NativeArchive), archive.safe_message
    return archive


def ledger(path):
    return pathlib.Path(path).read_text().split() if os.path.exists(path) else []


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_signed")


@pytest.fixture
def place(request, tmp_path):
    """Where a thread lives: (store kind, file or DSN), its ledger, its archive directory."""
    def made(kind):
        where = str(tmp_path / "cp.db") if kind == "sqlite" else request.getfixturevalue("pg_dsn")
        if kind == "postgres":
            open_store(request, tmp_path, kind, ["t"])  # the module shares the database
        return where, str(tmp_path / "ledger"), str(tmp_path)
    return made


# ----- in another process

EDITED = "Refund order A-1, please: it arrived broken."


def messages(engine):
    return engine.get_state("t")["channels"]["messages"]["value"]


def overwrite(engine, conversation):
    engine.update_state("t", [te.ChannelWrite("messages", conversation, te.ChannelWrite.Mode.OVERWRITE)])


def go(engine, how, archive):
    """One thing a process does to thread "t": a change, or a way on (the
    result)."""
    if how == "note":  # an operator's note beside the paused round
        engine.update_state("t", NOTE)
    elif how == "overwrite":  # the conversation written back whole, with a note
        overwrite(engine, messages(engine) + NOTE["messages"])
    elif how == "edit":  # the customer's first message corrected
        edited = messages(engine)
        edited[0] = dict(edited[0], content=EDITED)
        overwrite(engine, edited)
    elif how == "held":  # an answer given before the round ran waits for its results
        return engine.resume("t", "Go ahead once it is checked.")
    elif how == "resume":  # the call the tool gate's sample makes
        return engine.resume("t", "yes")
    elif how == "retry":  # a run that failed goes on from its last checkpoint
        return engine.resume("t")
    elif how == "resume_async":
        async def answered():
            return await engine.resume_async("t", "yes")
        return asyncio.run(answered())
    elif how == "resume_from":  # the route that keeps the reasoning
        config = te.RunConfig(thread_id="t")
        config.native_history_archive = archive
        return engine.resume_from(config, engine.get_state("t")["checkpoint_id"], "yes")
    else:  # the thread's next message, with the archive
        follow = {"messages": [{"role": "user", "content": "Thanks. Anything else?"}]}
        config = te.RunConfig(thread_id="t", input=follow, resume_if_exists=True)
        config.native_history_archive = archive
        return engine.run(config)
    return None


CHILD = """
import json, sys
sys.path.insert(0, {tests!r})
from test_signed_history_elsewhere import archive_of, go, refund_agent, store_of
engine = refund_agent({family!r}, {url!r}, store_of({kind!r}, {where!r}), {ledger!r}, {stops!r}, {after!r})
archive = archive_of({family!r}, {url!r}, {directory!r})
try:
    result = None
    for how in {steps!r}:
        result = go(engine, how, archive)
    print(json.dumps({{"status": str(result.status)}} if result is not None else {{}}))
except Exception as e:
    print(json.dumps({{"error": type(e).__name__ + ": " + str(e)}}))
"""


def elsewhere(steps, family, url, kind, where, ledger_path, directory, stops=(), after="loop"):
    """Another process does `steps` (one way on, or changes then one) to the
    thread of the agent whose round is followed by `after`: what its last
    step gave."""
    steps = [steps] if isinstance(steps, str) else list(steps)
    code = CHILD.format(tests=str(pathlib.Path(__file__).parent), family=family, url=url, kind=kind, where=where,
                        ledger=ledger_path, directory=directory, steps=steps, stops=list(stops), after=after)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy(),
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def asked_with_archive(server, family, kind, where, ledger_path, directory, stops=(), streamed=False):
    """Process one: the agent runs with the archive until it stops (the gate
    asks, or the stop before the tools); the engine, to go on here."""
    engine = refund_agent(family, server.url, store_of(kind, where), ledger_path, stops)
    config = te.RunConfig(thread_id="t", input=QUESTION)
    config.native_history_archive = archive_of(family, server.url, directory)
    result = engine.run_stream(config, lambda event: None) if streamed else engine.run(config)
    assert result.status == te.RunStatus.Interrupted
    return engine


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_an_approval_from_another_process_keeps_the_signed_thinking(place, kind):
    family = "anthropic.messages"
    where, ledger_path, directory = place(kind)
    with vendor(family) as server:
        script(server, family, turns(family))
        asked_with_archive(server, family, kind, where, ledger_path, directory)
        # Without the archive the model's next call could only fail: refused
        # before the refund is paid, naming the route that keeps the thinking.
        refused = elsewhere("resume", family, server.url, kind, where, ledger_path, directory)
        assert "ReplayIneligible" in refused["error"] and "thread 't'" in refused["error"]
        assert "resume_from" in refused["error"] and "native_history_archive" in refused["error"]
        assert ledger(ledger_path) == [] and len(sent(server)) == 1
        approved = elsewhere("resume_from", family, server.url, kind, where, ledger_path, directory)
        bodies = sent(server)
    assert approved == {"status": "RunStatus.Completed"}, approved
    assert ledger(ledger_path) == ["A-1"] and len(bodies) == 2
    check_replayed(family, bodies[1])


@pytest.mark.parametrize("family", ["openai.responses", "google.generate"])
def test_a_run_without_the_archive_keeps_the_thread_linked_to_it(place, family):
    where, ledger_path, directory = place("sqlite")
    with vendor(family) as server:
        script(server, family, turns(family) + [wire_answer(family)])
        asked_with_archive(server, family, "sqlite", where, ledger_path, directory)
        # These vendors take the loop back without the reasoning: the approval
        # goes on without it, and the thread's next run with the archive gets
        # it back.
        assert elsewhere("resume", family, server.url, "sqlite", where, ledger_path, directory) == {
            "status": "RunStatus.Completed"}
        assert elsewhere("next", family, server.url, "sqlite", where, ledger_path, directory) == {
            "status": "RunStatus.Completed"}
        bodies = sent(server)
    assert ledger(ledger_path) == ["A-1"] and len(bodies) == 3
    check_replayed(family, bodies[2])


def wire_answer(family):
    return dataclasses.replace(turns(family)[1], text="Nothing else.")


# ----- an operator's note while the gate asks, in the same process

NOTED = [(f, s) for f in ("anthropic.messages", "google.generate", "openai.responses") for s in ("memory", "sqlite")]


@pytest.mark.parametrize("family, kind", NOTED, ids=["-".join(c) for c in NOTED])
def test_an_operators_note_keeps_the_paused_rounds_reasoning(request, tmp_path, family, kind):
    ledger_path = str(tmp_path / "ledger")
    with vendor(family) as server:
        script(server, family, turns(family))
        engine = refund_agent(family, server.url, open_store(request, tmp_path, kind), ledger_path)
        assert engine.run(te.RunConfig(thread_id="t", input=QUESTION)).status == te.RunStatus.Interrupted
        engine.update_state("t", NOTE)
        result = engine.resume("t", "yes")
        bodies = sent(server)
    assert result.status == te.RunStatus.Completed and len(bodies) == 2
    assert ledger(ledger_path) == ["A-1"]
    check_replayed(family, bodies[1])
    assert NOTE["messages"][0]["content"] in json.dumps(bodies[1])


# ----- the thinking gone: another store object over the thread, no archive

def go_on_without_reasoning(engine, how):
    if how == "new turn":  # over the round the gate left open
        follow = {"messages": [{"role": "user", "content": "Actually, refund order B-2 instead."}]}
        return engine.run(te.RunConfig(thread_id="t", input=follow, resume_if_exists=True))
    engine.update_state("t", NOTE)
    return engine.resume("t", "yes")


GONE = [(k, h) for k in ("sqlite", "postgres") for h in ("new turn", "note")]


@pytest.mark.parametrize("kind, how", GONE, ids=["-".join(c) for c in GONE])
def test_a_thinking_loop_whose_thinking_is_gone_is_never_sent(place, kind, how):
    family = "anthropic.messages"
    where, ledger_path, _ = place(kind)
    with vendor(family) as server:
        script(server, family, turns(family))
        first = refund_agent(family, server.url, store_of(kind, where), ledger_path)
        assert first.run(te.RunConfig(thread_id="t", input=QUESTION)).status == te.RunStatus.Interrupted
        other = refund_agent(family, server.url, store_of(kind, where), ledger_path)
        with pytest.raises(te.ProviderOutcomeError) as failed:
            go_on_without_reasoning(other, how)
        bodies = sent(server)
    assert len(bodies) == 1
    assert "ReplayIneligible" in str(failed.value) and "native history archive" in str(failed.value)
