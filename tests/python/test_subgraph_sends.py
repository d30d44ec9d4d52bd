"""Send fan-out to a `subgraph` node: every task's child runs on a thread of
its own, and the parent receives the writes of each child's nodes through its
own reducers, with one engine worker and with several."""

import threading
import time

import pytest

import tarnel_engine as te
from test_graph_runs import FnNode, W

WORKERS = [1, 4]
ASK = {"role": "user", "content": "do three things"}


def said(text):
    return {"role": "assistant", "content": text}


def task_of(inp):
    return inp.state.get("task") or "edge"


def note(inp):
    return [W("messages", [said(f"on {task_of(inp)}")])]


# Channels whose reducers combine a write with the value (the test's own):
# a child receives their values and hands back each of its writes once.
TALLIES = {
    "work": {"reducer": "sum", "default": 0},
    "count": {"reducer": "count", "default": 0},
    "log": {"reducer": "join", "default": ""},
}


def tally_reducers(registry):
    registry.register_reducer("sum", lambda current, incoming: current + incoming)
    registry.register_reducer("count", lambda current, incoming: current + 1)
    registry.register_reducer("join", lambda current, incoming: f"{current};{incoming}" if current else incoming)


class Worker:
    """The child graph's last node: one result and one reply per task. The
    task `ask` names asks for approval first. With `tally` it also adds 1 to
    `work`, counts twice and logs its task."""

    def __init__(self, ask=None, tally=False):
        self.ask = ask
        self.tally = tally
        self.calls = []
        self.lock = threading.Lock()

    def __call__(self, inp):
        task = task_of(inp)
        with self.lock:
            self.calls.append((inp.ctx.thread_id, task, inp.ctx.resume_value))
        if task == self.ask and inp.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {"task": task})
        time.sleep(0.05)  # the children of a step overlap on the pool
        done = f"done:{task}" + (f"={inp.ctx.resume_value}" if inp.ctx.resume_value else "")
        tally = [W("work", 1), W("count", "x"), W("count", "y"), W("log", task)] if self.tally else []
        return [W("results", done), *tally, W("messages", [said(f"did {task}")])]


def supervisor(inp):
    """Sends three tasks to the worker until three results are in."""
    results = inp.state.get("results")
    if len(results) < 3:
        return [te.Send("worker", {"task": t}) for t in "abc"]
    return [W("answer", " + ".join(results))]


def fan(inp):
    return [te.Send("worker", {"task": t}) for t in "ab"]


def engine_for(nodes, edges, worker, workers, store=None, parent_task=True):
    """A parent of Python nodes `nodes` and the subgraph node "worker", whose
    child notes its task, then works on it. Without `parent_task` only the
    Send's input carries the task. Both graphs declare the TALLIES."""
    child = {
        "schema_version": 1,
        "channels": {
            "messages": {"reducer": "append", "default": []},
            "results": {"reducer": "append", "default": []},
            "task": {},
            **TALLIES,
        },
        "nodes": {"note": {"type": "note"}, "work": {"type": "work"}},
        "edges": [{"from": "__start__", "to": "note"}, {"from": "note", "to": "work"}],
    }
    registry = te.GraphRegistry()
    tally_reducers(registry)
    registry.register_type("note", lambda name, config, ctx: FnNode(name, note))
    registry.register_type("work", lambda name, config, ctx: FnNode(name, worker))
    registry.register_type("fn", lambda name, config, ctx: FnNode(name, nodes[name]))
    definition = {
        "schema_version": 1,
        "channels": {
            "messages": {"reducer": "append", "default": []},
            "results": {"reducer": "append", "default": []},
            "answer": {},
            **({"task": {}} if parent_task else {}),
            **TALLIES,
        },
        "nodes": {"worker": {"type": "subgraph", "config": {"graph": child}}, **{n: {"type": "fn"} for n in nodes}},
        "edges": [{"from": f, "to": t} for f, t in edges],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store, registry)
    engine.set_worker_count(workers)
    return engine


def channels(result, omit=tuple(TALLIES)):
    return {name: c["value"] for name, c in result.output["channels"].items() if name not in omit}


def supervised(worker, workers, store=None):
    edges = [("__start__", "supervisor"), ("worker", "supervisor")]
    return engine_for({"supervisor": supervisor}, edges, worker, workers, store)


@pytest.mark.parametrize("workers", WORKERS)
def test_send_tasks_each_hand_back_their_changes_through_the_reducers(workers):
    worker = Worker()
    store = te.InMemoryCheckpointStore()
    engine = supervised(worker, workers, store)
    r = engine.run(te.RunConfig(thread_id="p", input={"messages": [ASK]}))
    assert r.status == te.RunStatus.Completed
    assert channels(r) == {
        "results": ["done:a", "done:b", "done:c"],
        "messages": [ASK, said("on a"), said("did a"), said("on b"), said("did b"), said("on c"), said("did c")],
        "answer": "done:a + done:b + done:c",
        "task": None,
    }
    assert r.execution_trace == ["supervisor", "worker", "worker", "worker", "supervisor"]
    assert sorted((t, task) for t, task, _ in worker.calls) == [("p::worker#0", "a"), ("p::worker#1", "b"), ("p::worker#2", "c")]
    assert [engine.get_state(f"p::worker#{i}")["channels"]["results"]["value"] for i in range(3)] == [
        ["done:a"], ["done:b"], ["done:c"]]


@pytest.mark.parametrize("workers", WORKERS)
def test_an_interrupted_child_resumes_on_its_own_thread(workers):
    worker = Worker(ask="b")
    engine = supervised(worker, workers, te.InMemoryCheckpointStore())
    r = engine.run(te.RunConfig(thread_id="p", input={"messages": [ASK]}))
    assert (r.status, r.interrupt_node, r.interrupt_value) == (
        te.RunStatus.Interrupted, "worker", {"reason": "approve?", "value": {"task": "b"}})
    r = engine.resume("p", "yes")
    assert r.status == te.RunStatus.Completed
    assert channels(r) == {
        "results": ["done:a", "done:b=yes", "done:c"],
        "messages": [ASK, {"role": "user", "content": "yes"}, said("on a"), said("did a"), said("on b"), said("did b"),
                     said("on c"), said("did c")],
        "answer": "done:a + done:b=yes + done:c",
        "task": None,
    }
    # Only the interrupted child ran again, and where it had stopped.
    assert sorted(worker.calls, key=str) == sorted(
        [("p::worker#0", "a", None), ("p::worker#1", "b", None), ("p::worker#1", "b", "yes"), ("p::worker#2", "c", None)],
        key=str)
    assert engine.get_state("p::worker#1")["next_nodes"] == []


@pytest.mark.parametrize("workers", WORKERS)
def test_an_edge_routed_child_beside_send_tasks_keeps_replacing_what_it_changed(workers):
    # "fan" reaches the worker by its edge and by two Sends in the same step.
    worker = Worker()
    engine = engine_for({"fan": fan}, [("__start__", "fan"), ("fan", "worker")], worker, workers, parent_task=False)
    r = engine.run(te.RunConfig(thread_id="p", input={"results": ["in"]}))
    assert r.status == te.RunStatus.Completed
    assert channels(r) == {
        "results": ["in", "done:edge", "done:a", "done:b"],
        "messages": [said("on edge"), said("did edge"), said("on a"), said("did a"), said("on b"), said("did b")],
        "answer": None,
    }
    assert sorted(t for t, _, _ in worker.calls) == ["p::worker", "p::worker#1", "p::worker#2"]


@pytest.mark.parametrize("workers", WORKERS)
@pytest.mark.parametrize("ask", [False, True], ids=["straight", "resumed"])
def test_every_reducer_gets_each_childs_writes_once(workers, ask):
    # The children are given work 10, the count and the log; each adds 1,
    # counts twice, logs its task, adds a result and two messages (task "b"
    # across a resume when `ask` is set).
    engine = supervised(Worker(ask="b" if ask else None, tally=True), workers, te.InMemoryCheckpointStore())
    r = engine.run(te.RunConfig(thread_id="p", input={"work": 10, "count": "in", "log": "start", "messages": [ASK]}))
    if ask:
        assert r.status == te.RunStatus.Interrupted
        r = engine.resume("p", "yes")
    assert r.status == te.RunStatus.Completed
    b = "done:b=yes" if ask else "done:b"
    assert channels(r, omit=()) == {
        "work": 13,
        "count": 7,
        "log": "start;a;b;c",
        "results": ["done:a", b, "done:c"],
        "messages": [ASK, *([{"role": "user", "content": "yes"}] if ask else []), said("on a"), said("did a"),
                     said("on b"), said("did b"), said("on c"), said("did c")],
        "answer": f"done:a + {b} + done:c",
        "task": None,
    }
