"""A refund that asks before it is paid, for the tests of two resumes of one
question, and a worker process that resumes it.

Two forms of the question: `gate`, a tool gate asking about the model's
refund call (the tool_dispatch node pays it when the answer is "yes"), and
`node`, a node raising NodeInterrupt that pays it itself. Every payment is a
line appended to the `paid` file, whichever process pays.

    claim_graph.py <sqlite | postgres> <path | DSN> <paid> <form> <thread> <answer> <entry> [start_at]

resumes `thread` with `answer` through `entry` (resume, resume_async,
resume_from) once the clock reaches `start_at`, and prints what `resume`
returns. The answer "die" makes the payment end the process at once
(exit 3) after the refund is paid. With CLAIM_MARK set, the worker creates
that file once its resume has returned; with CLAIM_HOLD_UNTIL set, a run that
has its answer waits for that file (the other worker's mark) before it acts
on it, so two workers meet while both are under way however slowly either
starts."""

import asyncio
import json
import os
import sys
import time

import tarnel_engine as te

CONFLICT = "another writer advanced thread"
HELD = "already has a run in progress"  # another engine's or process's run holds the thread
FINISHED = "the run has completed"  # the other resume had already finished
# How long a payment takes: an answer arriving meanwhile meets it under way.
PAYING = 0.2
# The longest a run holds for the other resume: only a fault makes both wait.
HOLD_LIMIT = 30.0
ORDER = "A-1"


def paid_lines(path):
    try:
        with open(path) as f:
            return f.read().split()
    except FileNotFoundError:
        return []


class Refunds:
    """Pays refunds into the `paid` file; `during` runs while a payment is
    under way (another resume arriving meanwhile)."""

    def __init__(self, paid, during=None):
        self.paid = paid
        self.during = during

    def pay(self, order, answer):
        with open(self.paid, "a") as f:
            f.write(order + "\n")
        if answer == "die":
            os._exit(3)
        if self.during:
            self.during()
        else:
            time.sleep(PAYING)


def wait_for(path, limit=HOLD_LIMIT):
    """Waits until `path` exists, at most `limit` seconds."""
    end = time.monotonic() + limit
    while not os.path.exists(path) and time.monotonic() < end:
        time.sleep(0.01)


class AskForRefund(te.GraphNode):
    def run(self, inp):
        call = {"id": "call-1", "name": "issue_refund", "arguments": json.dumps({"order_id": ORDER})}
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "", "tool_calls": [call]}])]


class IssueRefund(te.Tool):
    def __init__(self, refunds):
        super().__init__("issue_refund", "Refund an order", {"type": "object"})
        self.refunds = refunds
        self.answer = None

    def execute(self, arguments):
        self.refunds.pay(arguments["order_id"], self.answer)
        return "refunded " + arguments["order_id"]


class ApproveNode(te.GraphNode):
    """Asks, then pays on "yes" (or "die") and records the decision."""

    def __init__(self, name, refunds, hold):
        super().__init__(name)
        self.refunds = refunds
        self.hold = hold

    def run(self, inp):
        answer = inp.ctx.resume_value
        if answer is None:
            raise te.NodeInterrupt("approve refund?", {"order_id": ORDER})
        self.hold()
        if answer in ("yes", "die"):
            self.refunds.pay(ORDER, answer)
            return [te.ChannelWrite("messages", [{"role": "assistant", "content": "refunded " + ORDER}])]
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "refund denied"}])]


def build(store, paid, form, during=None, hold=None):
    """The engine of `form` over `store`; run it on a thread to ask. `hold`
    runs once a resumed run has its answer, before it pays or denies."""
    refunds = Refunds(paid, during)
    hold = hold or (lambda: None)
    registry = te.GraphRegistry()
    ctx = te.NodeContext()
    if form == "gate":
        tool = IssueRefund(refunds)
        registry.register_type("ask_for_refund", lambda name, config, c: AskForRefund(name))
        ctx._pytools = [tool]
        nodes = {"model": {"type": "ask_for_refund"}, "tools": {"type": "tool_dispatch"}}
        edges = [{"from": "__start__", "to": "model"}, {"from": "model", "to": "tools"}]
    else:
        registry.register_type("approve", lambda name, config, c: ApproveNode(name, refunds, hold))
        nodes = {"approve": {"type": "approve"}}
        edges = [{"from": "__start__", "to": "approve"}]
    definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": nodes, "edges": edges}
    engine = te.GraphEngine.compile(definition, ctx, store, registry)
    if form == "gate":
        def gate(call, gctx):
            answer = gctx.resume_value
            if answer is None:
                return te.ToolDecision.interrupt("approve refund?", json.loads(call.arguments))
            hold()
            tool.answer = answer
            return te.ToolDecision.allow() if answer in ("yes", "die") else te.ToolDecision.deny("a human said no")
        engine.set_tool_gate(gate)
    return engine


def resume(engine, thread, answer, entry, checkpoint_id=""):
    """Resumes through `entry`: "ok", or "conflict" when another resume has
    the question."""
    try:
        if entry == "resume":
            engine.resume(thread, answer)
        elif entry == "resume_async":
            async def go():
                return await engine.resume_async(thread, answer)
            asyncio.run(go())
        else:
            engine.resume_from(te.RunConfig(thread_id=thread), checkpoint_id, answer)
    except RuntimeError as e:
        if FINISHED in str(e):
            return "finished"
        if CONFLICT not in str(e) and HELD not in str(e):
            raise
        return "conflict"
    return "ok"


def open_store(kind, where):
    return te.PostgresCheckpointStore(where, 2) if kind == "postgres" else te.SqliteCheckpointStore(where)


def main(kind, where, paid, form, thread, answer, entry, start_at=None):
    store = open_store(kind, where)
    other = os.environ.get("CLAIM_HOLD_UNTIL")
    engine = build(store, paid, form, hold=(lambda: wait_for(other)) if other else None)
    checkpoint_id = store.load_latest(thread).id if entry == "resume_from" else ""
    if start_at is not None:
        time.sleep(max(0.0, start_at - time.time()))
    try:
        said = resume(engine, thread, answer, entry, checkpoint_id)
    finally:
        if os.environ.get("CLAIM_MARK"):
            open(os.environ["CLAIM_MARK"], "w").close()
    print(said, flush=True)


if __name__ == "__main__":
    args = sys.argv[1:]
    main(*args[:7], float(args[7]) if len(args) > 7 else None)
