"""A question asked one to five subgraphs deep, through edge-routed and
Send children mixed: answered on the parent's thread it runs once; answered
first on the thread of any level between, the parent's answer is refused,
naming that thread, with nothing run or saved, and the parent then goes on
without a value from where the children stand, paying once."""

import re

import pytest

import tarnel_engine as te
from checkpoint_helpers import pg_database
from test_graph_runs import FnNode, W
from test_thread_hold_reach import CHILD, Pay
# Two store objects on one file or database (`stores`), and every Pay let go
# of as its test ends (`released`).
from test_thread_hold_reach import released, stores  # noqa: F401

KINDS = ["memory", "sqlite", "postgres", "docs"]  # "docs": the Python store checkpoint-stores.md shows

# How each level, outermost first, reaches the next: "edge" routes to a
# subgraph node, "send" fans out one Send to it.
LEVELS = {
    "1-edge": ["edge"],
    "1-send": ["send"],
    "2-edge-send": ["edge", "send"],
    "3-edge": ["edge", "edge", "edge"],
    "3-send-edge-send": ["send", "edge", "send"],
    "4-edge-send-edge-send": ["edge", "send", "edge", "send"],
    "5-send-edge-edge-send-edge": ["send", "edge", "edge", "send", "edge"],
}


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_deep_answers")


def nest(levels):
    """The graph each level's thread runs, outermost ("t") first, and each
    level's thread id: the last graph is CHILD, whose step asks and pays."""
    graphs = [CHILD]
    for depth, how in reversed(list(enumerate(levels, 1))):
        name = f"l{depth}"
        inner = {"type": "subgraph", "config": {"graph": graphs[0]}}
        if how == "edge":
            graphs.insert(0, dict(CHILD, nodes={name: inner}, edges=[{"from": "__start__", "to": name}]))
        else:
            fan = {"type": "fan", "config": {"to": name}}
            graphs.insert(0, dict(CHILD, nodes={"fan": fan, name: inner}, edges=[{"from": "__start__", "to": "fan"}]))
    threads = ["t"]
    for depth, how in enumerate(levels, 1):
        threads.append(f"{threads[-1]}::l{depth}" + ("#0" if how == "send" else ""))
    return graphs, threads


def compile_level(graph, store, pay):
    registry = te.GraphRegistry()
    registry.register_type("pay", lambda name, config, ctx: FnNode(name, pay))
    registry.register_type(
        "fan", lambda name, config, ctx: FnNode(name, lambda inp: [te.Send(config["to"], {})]))
    return te.GraphEngine.compile(graph, te.NodeContext(), store, registry)


def asked(store, levels):
    graphs, threads = nest(levels)
    pay = Pay(asks=True)
    pay.release.set()
    parent = compile_level(graphs[0], store, pay)
    assert parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    return parent, graphs, threads, pay


def log(result):
    return result.output["channels"]["log"]["value"]


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("levels", list(LEVELS))
def test_the_parents_answer_runs_once_at_any_depth(stores, levels):
    mine, other = stores
    parent, graphs, threads, pay = asked(mine, LEVELS[levels])
    assert log(parent.resume("t", "yes")) == ["paid"]
    assert pay.paid == [threads[-1]]
    for graph, thread in zip(graphs[1:], threads[1:]):
        with pytest.raises(RuntimeError, match="nothing to resume .*completed"):
            compile_level(graph, other, pay).resume(thread, "yes")
    assert pay.paid == [threads[-1]]


# Each shape with each level a child-first answer can be given at.
ANSWERED_AT = [(name, at) for name, how in LEVELS.items() for at in range(1, len(how) + 1)]


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("levels,at", ANSWERED_AT)
def test_an_answer_given_first_at_any_level_refuses_the_parents(stores, levels, at):
    """Answered first on the thread `at` levels down: every level below it
    ran there, so the parent's answer has nothing to answer."""
    mine, other = stores
    parent, graphs, threads, pay = asked(mine, LEVELS[levels])
    answered = compile_level(graphs[at], other, pay).resume(threads[at], "yes")
    assert answered.status == te.RunStatus.Completed
    assert pay.paid == [threads[-1]]
    before = [cp.id for cp in mine.list("t", 20)]
    with pytest.raises(RuntimeError, match=f"was answered on thread '{re.escape(threads[at])}'.*nothing was run"):
        parent.resume("t", "yes")
    assert [cp.id for cp in mine.list("t", 20)] == before
    done = parent.resume("t")
    assert done.status == te.RunStatus.Completed
    assert log(done) == ["paid"]
    assert pay.paid == [threads[-1]]
