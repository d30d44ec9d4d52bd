"""The user's next message while a tool round waits: a thread of the desk
agent stops inside a round (the gate asks about a refund, the run stops
before the tool node, or at its step limit) and the user writes again
(`resume_if_exists`) instead of answering. In every family, every request the
thread then sends is one the vendor accepts (the scripted model refuses what
the vendor refuses), the waiting call never runs, and the conversation keeps
a result for it saying it was not run, before the new user turn, in the JSON
and the typed history alike."""

import asyncio
import json

import pytest

import provider_wire as wire
import sdk_wire
import tarnel_engine as te
import vendor_rules
from scripted_turns import Turn
from test_vendor_conversations import DESK, KEY, MockServer, Orders, ScriptedModel, answered, provider

REFUND = ("call_r", "issue_refund", {"order_id": "A-1001"})
NOT_RUN = "tool 'issue_refund' was not run: the conversation went on without its result"
TURNS = [Turn("Refunding A-1001.", [REFUND]), Turn("Sure: A-1002 costs 39."), Turn("You're welcome.")]


def ask_the_gate(call, gctx):
    if call.name == "issue_refund" and gctx.resume_value is None:
        return te.ToolDecision.interrupt("approve?", json.loads(call.arguments))
    return te.ToolDecision.allow()


class Refunds(Orders):
    """The refund tool, noting every call it runs."""

    def __init__(self):
        super().__init__("issue_refund")
        self.calls = []

    def execute(self, arguments):
        self.calls.append(arguments)
        return super().execute(arguments)


# How the thread stops inside the round: (definition changes, max_steps, status).
STOPS = {
    "gate question": ({}, 50, te.RunStatus.Interrupted),
    "interrupt_before": ({"interrupt_before": ["tools"]}, 50, te.RunStatus.Interrupted),
    "step limit": ({}, 1, te.RunStatus.StepLimit),
}


def go(engine, entry, config):
    """Runs `config` through the entry a caller uses."""
    if entry == "run":
        return engine.run(config)
    if entry == "run_stream":
        return engine.run_stream(config, lambda event: None)

    async def awaited():
        if entry == "run_async":
            return await engine.run_async(config)
        return await engine.run_stream_async(config, lambda event: None)

    return asyncio.run(awaited())


def thread(family, server, stop, store):
    changes, _, _ = STOPS[stop]
    ctx = te.NodeContext(provider=provider(family, server), model=wire.MODELS[family])
    refunds = Refunds()
    ctx._pytools = [Orders("lookup_order"), refunds]
    engine = te.GraphEngine.compile({**DESK, **changes}, ctx, store)
    engine.set_tool_gate(ask_the_gate)
    return engine, refunds


def message(text):
    return {"messages": [{"role": "user", "content": text}]}


# (entry, store) pairs; every stop and family runs with each.
ENTRIES = [("run", "memory"), ("run", "sqlite"), ("run_stream", "memory"), ("run_async", "sqlite"),
           ("run_stream_async", "memory")]
CASES = [pytest.param(family, stop, entry, store, id=f"{family}-{stop}-{entry}-{store}")
         for family in wire.FAMILIES for stop in STOPS for entry, store in ENTRIES]


@pytest.mark.parametrize("family, stop, entry, store", CASES)
def test_a_new_message_closes_the_round_it_interrupts(family, stop, entry, store, tmp_path):
    _, max_steps, status = STOPS[stop]
    checkpoints = te.InMemoryCheckpointStore() if store == "memory" else te.SqliteCheckpointStore(
        str(tmp_path / "cp.db"))
    with MockServer(check=sdk_wire.vendor_check(family, KEY)) as server:
        model = ScriptedModel(family, TURNS)
        for streamed in (False, True):
            server.script(wire.path(family, streamed), model)
        engine, refunds = thread(family, server, stop, checkpoints)
        stopped = engine.run(te.RunConfig(thread_id="t", input=message("Refund A-1001"), max_steps=max_steps))
        assert stopped.status == status and engine.get_state("t")["next_nodes"] == ["tools"]

        results = []
        for text in ("Never mind. What does A-1002 cost?", "Thanks."):
            results.append(go(engine, entry, te.RunConfig(thread_id="t", input=message(text), resume_if_exists=True)))
        bodies = [json.loads(r["body"]) for r in server.requests]

    assert [r.status for r in results] == [te.RunStatus.Completed] * 2
    assert model.turns == [] and refunds.calls == []
    assert all(vendor_rules.conversation_errors(family, b) == [] for b in bodies)
    assert [answered(family, b) for b in bodies] == [[], ["call_r"], ["call_r"]]
    stored = results[-1].output["channels"]["messages"]["value"]
    assert [(m["role"], m.get("tool_status", "")) for m in stored] == [
        ("user", ""), ("assistant", ""), ("tool", "skipped"), ("user", ""), ("assistant", ""), ("user", ""),
        ("assistant", "")]
    assert (stored[2]["tool_call_id"], stored[2]["tool_name"], stored[2]["content"]) == (
        "call_r", "issue_refund", NOT_RUN)
    if store == "memory":  # the typed history has the result in the same place
        R = te.ProviderRole
        native = results[-1].native_messages
        assert [m.role for m in native] == [R.User, R.Assistant, R.Tool, R.User, R.Assistant, R.User, R.Assistant]


def test_tool_results_the_new_turn_brings_continue_the_round():
    # A caller that ran the call itself hands its result in with the next
    # message: that result answers the call, and nothing is closed for it.
    family = "openai.chat"
    with MockServer(check=sdk_wire.vendor_check(family, KEY)) as server:
        model = ScriptedModel(family, TURNS[:2])
        server.script(wire.path(family, False), model)
        engine, refunds = thread(family, server, "interrupt_before", te.InMemoryCheckpointStore())
        engine.run(te.RunConfig(thread_id="t", input=message("Refund A-1001")))
        brought = {"messages": [{"role": "tool", "tool_call_id": "call_r", "tool_name": "issue_refund",
                                 "content": "refunded elsewhere", "tool_status": "succeeded"}]}
        result = engine.run(te.RunConfig(thread_id="t", input=brought, resume_if_exists=True))
        bodies = [json.loads(r["body"]) for r in server.requests]
    assert refunds.calls == [] and vendor_rules.conversation_errors(family, bodies[-1]) == []
    stored = result.output["channels"]["messages"]["value"]
    assert [(m["role"], m.get("content")) for m in stored][2:] == [("tool", "refunded elsewhere"),
                                                                   ("assistant", "Sure: A-1002 costs 39.")]
