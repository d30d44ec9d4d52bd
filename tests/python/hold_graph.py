"""The refund service of the hold tests, and a worker process that acts on
one of its conversations.

A turn runs `model` (a scripted model: the user's latest message "refund"
asks for the refund tool, "email" for the e-mail tool), `tools` (the refund
is gated: the gate asks before it is paid; the e-mail is not) and `reply`
(the model's answer after the tool round). Every side effect is a line
appended to the `effects` file, whichever process causes it; each tool
takes TOOL_SECONDS and the reply REPLY_SECONDS, so a second writer arriving
meanwhile meets the first one under way.

    hold_graph.py <sqlite | postgres> <path | DSN> <effects> <thread> <action> <value> [start_at]

`action` is one of: resume (answer `value`; "-" for none), resume_first
(resume_from the thread's first question with `value`), turn (a new turn
saying `value`), note (update_state adding an operator's note), delete
(delete_thread; `value` unused). It starts
once the clock reaches `start_at` (with HOLD_AFTER_EFFECT=1: once another
worker's tool has written its effect and runs) and prints its outcome
(`act`). With HOLD_DIE=1 the process kills
itself (SIGKILL) while its tool runs, once the effect is written; with
HOLD_PERIOD the store's hold period is set (seconds)."""

import json
import os
import signal
import sys
import time

import tarnel_engine as te

HELD = "already has a run in progress"
ADVANCED = "another writer advanced thread"
STALE = "no question waits"
FINISHED = "the run has completed"
TOOL_SECONDS = 1.0
REPLY_SECONDS = 1.0


def effects_of(path):
    try:
        with open(path) as f:
            return f.read().split("\n")[:-1]
    except FileNotFoundError:
        return []


class Model(te.GraphNode):
    def run(self, inp):
        said = inp.state.get("messages")[-1]["content"]
        name = "issue_refund" if "refund" in said else "send_email"
        call = {"id": f"call-{len(inp.state.get('messages'))}", "name": name,
                "arguments": json.dumps({"order_id": "A-1"})}
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "", "tool_calls": [call]}])]


class Reply(te.GraphNode):
    def __init__(self, name, fail):
        super().__init__(name)
        self.fail = fail

    def run(self, inp):
        time.sleep(REPLY_SECONDS)
        if self.fail:
            raise RuntimeError("the model is down")
        last = inp.state.get("messages")[-1]
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "done: " + str(last["content"])}])]


class Effect(te.Tool):
    def __init__(self, name, effects, die):
        super().__init__(name, name, {"type": "object"})
        self.effects = effects
        self.die = die

    def execute(self, arguments):
        with open(self.effects, "a") as f:
            f.write(f"{self.get_name()} {arguments['order_id']}\n")
        if self.die:
            os.kill(os.getpid(), signal.SIGKILL)
        time.sleep(TOOL_SECONDS)
        return f"{self.get_name()} ran"


def build(store, effects, die=False, fail_reply=False):
    registry = te.GraphRegistry()
    registry.register_type("scripted_model", lambda name, config, c: Model(name))
    registry.register_type("reply", lambda name, config, c: Reply(name, fail_reply))
    ctx = te.NodeContext()
    ctx._pytools = [Effect("issue_refund", effects, die), Effect("send_email", effects, die)]
    definition = {
        "schema_version": 1,
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"model": {"type": "scripted_model"}, "tools": {"type": "tool_dispatch"},
                  "reply": {"type": "reply"}},
        "edges": [{"from": "__start__", "to": "model"}, {"from": "model", "to": "tools"},
                  {"from": "tools", "to": "reply"}],
    }
    engine = te.GraphEngine.compile(definition, ctx, store, registry)

    def gate(call, gctx):
        if call.name != "issue_refund":
            return te.ToolDecision.allow()
        if gctx.resume_value is None:
            return te.ToolDecision.interrupt("approve refund?", json.loads(call.arguments))
        return te.ToolDecision.allow() if gctx.resume_value == "yes" else te.ToolDecision.deny("a human said no")

    engine.set_tool_gate(gate)
    return engine


def first_question(engine, thread):
    """The id of the thread's oldest checkpoint that asked a question."""
    asked = [h for h in engine.get_state_history(thread, 1000) if h.interrupt_phase == te.CheckpointPhase.NodeInterrupt
             and h.metadata.get("source") != "resume"]
    return asked[-1].id


def act(engine, thread, action, value):
    """Does `action`: "ok"; else how it was refused, having run nothing:
    "held" (another writer holds the thread), "advanced" (another writer saved
    first), "stale" (an answer when no question waits) or "finished" (an
    answer after the other run ended)."""
    try:
        if action == "resume":
            engine.resume(thread, None if value == "-" else value)
        elif action == "resume_first":
            engine.resume_from(te.RunConfig(thread_id=thread), first_question(engine, thread), value)
        elif action == "turn":
            engine.run(te.RunConfig(thread_id=thread, resume_if_exists=True,
                                    input={"messages": [{"role": "user", "content": value}]}))
        elif action == "note":
            engine.update_state(thread, {"messages": [{"role": "user", "content": "operator: " + value}]})
        elif action == "delete":
            engine._pycheckpointstore.delete_thread(thread)
        else:
            raise ValueError(action)
    except RuntimeError as e:
        if HELD in str(e):
            return "held"
        if ADVANCED in str(e):
            return "advanced"
        if STALE in str(e):
            return "stale"
        if FINISHED in str(e):
            return "finished"
        raise
    return "ok"


def open_store(kind, where):
    period = float(os.environ.get("HOLD_PERIOD", "30"))
    if kind == "postgres":
        return te.PostgresCheckpointStore(where, 2, hold_period=period)
    return te.SqliteCheckpointStore(where, hold_period=period)


def main(kind, where, effects, thread, action, value, start_at=None):
    engine = build(open_store(kind, where), effects, die=os.environ.get("HOLD_DIE") == "1")
    if start_at is not None:
        time.sleep(max(0.0, start_at - time.time()))
    if os.environ.get("HOLD_AFTER_EFFECT") == "1":
        end = time.monotonic() + 60
        while not effects_of(effects) and time.monotonic() < end:
            time.sleep(0.01)
    print(act(engine, thread, action, value), flush=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    main(*args[:6], float(args[6]) if len(args) > 6 else None)
