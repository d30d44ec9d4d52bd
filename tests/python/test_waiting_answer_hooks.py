"""A resume answer that has to wait for a tool round meets the MessageAdmitted
hooks when the resume takes it: a refused note runs no tool and leaves the
thread as it was, an admitted one is judged once, whatever stops the run on
the way and whichever entry (or engine over the same database) resumes it."""

import asyncio
import json

import pytest

import tarnel_engine as te

REFUSED = "REFUSE: refund it again"
NOTE = "the customer called back"
CALL = {"id": "call-1", "name": "issue_refund", "arguments": json.dumps({"amount": 250})}
DESK = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"tools": {"type": "tool_dispatch"}}, "edges": [{"from": "__start__", "to": "tools"}],
        "interrupt_before": ["tools"]}


class Refund(te.Tool):
    def __init__(self, calls):
        super().__init__("issue_refund", "Refund an order", {"type": "object"})
        self.calls = calls

    def execute(self, arguments):
        self.calls.append(arguments)
        return f"refunded ${arguments['amount']}"


class Desk:
    """Engines over one SQLite file, sharing the refunds issued and the notes
    the review hook judged; `fresh()` compiles another engine, as another
    process would."""

    def __init__(self, path, gated):
        self.path, self.gated = path, gated
        self.refunds, self.judged = [], []
        self.engine = self.fresh()

    def review(self, message, event_type, data):
        self.judged.append(message["content"])
        if message["content"].startswith("REFUSE"):
            raise PermissionError("the note asks for a second refund")

    def fresh(self):
        ctx = te.NodeContext()
        ctx._pytools = [Refund(self.refunds)]
        engine = te.GraphEngine.compile(DESK, ctx, te.SqliteCheckpointStore(self.path))
        d = te.HookDefinitionData()
        d.definition_id, d.target_id, d.phase = "review-notes", "review", te.HookPhase.MessageAdmitted
        d.predicate.kind, d.predicate.field = te.HookPredicateKind.Equals, te.RuntimeEventField.DataPointer
        d.predicate.pointer, d.predicate.value = "/source", "resume"
        d.input_mapper.json_pointer = "/message"
        engine.set_hook_runtime(te.create_hook_runtime([te.HookDefinition.create(d)], {"review": self.review}))
        if self.gated:
            engine.set_tool_gate(lambda call, g: te.ToolDecision.allow() if g.resume_value == "approve"
                                 else te.ToolDecision.interrupt("approve?", json.loads(call.arguments)))
        return engine

    def resume(self, entry, answer):
        engine = self.fresh() if entry == "another_engine" else self.engine
        if entry == "resume_async":
            async def go():
                return await engine.resume_async("t", answer)
            return asyncio.run(go())
        if entry == "resume_from":
            return engine.resume_from(te.RunConfig(thread_id="t"), engine.get_state("t")["checkpoint_id"], answer)
        return engine.resume("t", answer)

    def saved(self):
        return [cp.id for cp in self.engine.get_state_history("t", 100)]


@pytest.mark.parametrize("entry", ["resume", "resume_from", "resume_async", "another_engine"])
@pytest.mark.parametrize("gated", [False, True], ids=["interrupt_before", "gate_question"])
def test_a_waiting_note_is_judged_once_before_its_tool_round_runs(tmp_path, gated, entry):
    desk = Desk(str(tmp_path / "cp.db"), gated)
    stopped = desk.engine.run(te.RunConfig(thread_id="t", input={
        "messages": [{"role": "assistant", "tool_calls": [CALL]}]}))
    assert stopped.status == te.RunStatus.Interrupted and desk.engine.get_state("t")["next_nodes"] == ["tools"]
    before = desk.saved()

    # Refused: the resume fails with the hook's error, before any tool or gate.
    for _ in range(2):
        with pytest.raises(te.HookBoundaryBlocked,
                           match="^hook 'review-notes' failed closed at MessageAdmitted: PermissionError"):
            desk.resume(entry, REFUSED)
        assert desk.refunds == [] and desk.saved() == before

    # Admitted: the thread goes on with another note, which waits for the round.
    result = desk.resume(entry, NOTE)
    if gated:
        assert result.status == te.RunStatus.Interrupted and result.interrupt_value["tool_call"]["id"] == "call-1"
        assert desk.refunds == []
        result = desk.resume(entry, "approve")
    assert result.status == te.RunStatus.Completed
    assert desk.refunds == [{"amount": 250}]
    messages = desk.engine.get_state("t")["channels"]["messages"]["value"]
    assert [(m["role"], m.get("content")) for m in messages[1:]] == [
        ("tool", "refunded $250"), ("user", NOTE)]
    assert desk.judged == [REFUSED, REFUSED, NOTE]


def test_an_update_keeps_the_record_that_a_waiting_note_was_admitted(tmp_path):
    desk = Desk(str(tmp_path / "cp.db"), gated=True)
    desk.engine.run(te.RunConfig(thread_id="t", input={"messages": [{"role": "assistant", "tool_calls": [CALL]}]}))
    assert desk.resume("resume", NOTE).status == te.RunStatus.Interrupted
    desk.engine.update_state("t", {"messages": []})

    assert desk.resume("another_engine", "approve").status == te.RunStatus.Completed
    assert desk.refunds == [{"amount": 250}] and desk.judged == [NOTE]
    assert desk.engine.get_state("t")["channels"]["messages"]["value"][-1] == {"role": "user", "content": NOTE}


@pytest.mark.parametrize("note", [NOTE, REFUSED], ids=["admitted", "refused"])
def test_a_note_held_without_hooks_is_judged_by_the_first_hooked_resume(tmp_path, note):
    desk = Desk(str(tmp_path / "cp.db"), gated=True)
    desk.engine.set_hook_runtime(None)
    desk.engine.run(te.RunConfig(thread_id="t", input={"messages": [{"role": "assistant", "tool_calls": [CALL]}]}))
    assert desk.resume("resume", note).status == te.RunStatus.Interrupted
    before = desk.saved()

    if note == REFUSED:
        with pytest.raises(te.HookBoundaryBlocked, match="^hook 'review-notes' failed closed at MessageAdmitted"):
            desk.resume("another_engine", "approve")
        assert desk.refunds == [] and desk.saved() == before
    else:
        assert desk.resume("another_engine", "approve").status == te.RunStatus.Completed
        assert desk.refunds == [{"amount": 250}]
    assert desk.judged == [note]
