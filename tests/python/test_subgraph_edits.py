"""Edits of a subgraph's child thread (update_state on "<t>::<node>") and
the parent's answers: an edit of the child's question leaves the question
waiting, so the parent's answer runs from the edit; only a child that went
past its question refuses the parent's answer, saying what moved it; a
finished child hands back its result whatever wrote its last checkpoint;
and an answer on a child's thread while the parent's run goes on is refused
as held."""

import threading

import pytest

import tarnel_engine as te
from checkpoint_helpers import pg_database
from test_graph_runs import FnNode, W
from test_subgraph_answers import KINDS, Steps, compile_fanned, log, parent_of, subgraph
from test_thread_hold_reach import CHILD, HELD, Pay, compile_with, finish, in_background, paying
# Two store objects on one file or database (`stores`), and every Pay let go
# of as its test ends (`released`).
from test_thread_hold_reach import released, stores  # noqa: F401


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_subgraph_edits")


def graph_of(depth):
    """The graph of the child thread `depth` subgraphs below the top one's."""
    graph = CHILD
    for _ in range(depth - 1):
        graph = dict(CHILD, nodes={"inner": subgraph(graph)}, edges=[{"from": "__start__", "to": "inner"}])
    return graph


def nested(depth, sent):
    """The parent graph whose question is asked `depth` subgraphs deep, the
    child threads from the top one down, and how the parent is compiled.
    With `sent`, the top child is a Send's."""
    graph = graph_of(depth)
    top = "t::outer#0" if sent else "t::outer"
    threads = [top + "::inner" * level for level in range(depth)]
    if not sent:
        return parent_of(graph), threads, compile_with
    definition = dict(CHILD, nodes={"fan": {"type": "fan"}, "outer": subgraph(graph)},
                      edges=[{"from": "__start__", "to": "fan"}])
    return definition, threads, compile_fanned


def asked(store, depth, sent):
    definition, threads, compiler = nested(depth, sent)
    pay = Pay(asks=True)
    pay.release.set()
    parent = compiler(definition, store, pay)
    assert parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    return parent, threads, pay


def lineage(store, thread):
    """The ids of the thread's newest checkpoint and those it follows."""
    ids = []
    cp = store.list(thread, 1)[0]
    while cp is not None:
        ids.append(cp.id)
        cp = store.load_by_id(cp.parent_id) if cp.parent_id else None
    return ids


# (depth, a Send's child on top, which child thread is edited: the one that
# asks, or the top one over it)
EDITS = {
    "edge-1": (1, False, "asking"),
    "edge-2": (2, False, "asking"),
    "edge-3-top": (3, False, "top"),
    "edge-5": (5, False, "asking"),
    "send-1": (1, True, "asking"),
    "send-3": (3, True, "asking"),
}


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("case", list(EDITS))
def test_an_edit_of_the_childs_question_is_not_an_answer(stores, case):
    """update_state on a child thread whose question waits answers nothing:
    the parent's answer runs from the edit, which it keeps, and the child's
    step pays once."""
    depth, sent, edited = EDITS[case]
    mine, other = stores
    parent, threads, pay = asked(mine, depth, sent)
    level = len(threads) - 1 if edited == "asking" else 0
    editor = compile_with(graph_of(depth - level), other, pay)
    editor.update_state(threads[level], {"log": ["edited"]})
    edit = mine.list(threads[level], 1)[0].id
    done = parent.resume("t", "yes")
    assert done.status == te.RunStatus.Completed
    assert pay.paid == [threads[-1]]
    assert edit in lineage(mine, threads[level])
    assert "paid" in log(done)


# How the child's thread went past its question before the parent's answer
# came, and what the refusal says moved it.
MOVES = {
    "answered": ("was answered on thread 't::outer', which went on from it"),
    "failed": ("was answered on thread 't::outer', whose run went on from it and failed"),
    "edited": ("was moved past on thread 't::outer' by an edit"),
}


@pytest.mark.parametrize("stores", ["memory", "sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("move", list(MOVES))
def test_an_answer_to_a_child_that_went_past_its_question_says_what_moved_it(stores, move):
    mine, other = stores
    tries = []

    def pay(inp):
        tries.append(inp.ctx.thread_id)
        if move == "failed" and len(tries) == 1:
            raise ConnectionError("bank down")
        return [W("log", "paid")]

    here, there = Steps(mine, pay=pay), Steps(other, pay=pay)
    assert here.parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    if move == "answered":
        assert there.child.resume("t::outer", "yes").status == te.RunStatus.Completed
    elif move == "failed":
        with pytest.raises(ConnectionError):
            there.child.resume("t::outer", "yes")
    else:
        there.child.update_state("t::outer", {"log": ["asked"]}, "ask")
    before = [cp.id for cp in mine.list("t", 20)]
    with pytest.raises(RuntimeError, match=MOVES[move] + ".*nothing was run or saved"):
        here.parent.resume("t", "yes")
    assert [cp.id for cp in mine.list("t", 20)] == before
    done = here.parent.resume("t")
    assert done.status == te.RunStatus.Completed
    assert log(done) == ["asked", "paid"]
    assert tries == ["t::outer"] * (2 if move == "failed" else 1)


# (depth, a Send's child on top, how the child finished after the edit: an
# answer on its own thread, or a second edit made as its asking node)
FINISHED = {
    "edge": (1, False, "answer"),
    "nested": (2, False, "answer"),
    "send": (1, True, "answer"),
    "send-nested": (2, True, "answer"),
    "edge-as-node": (1, False, "as-node"),
    "send-as-node": (1, True, "as-node"),
    "send-nested-as-node": (2, True, "as-node"),
}


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("shape", list(FINISHED))
def test_a_child_finished_after_an_edit_hands_back_its_result(stores, shape):
    """The child's thread was edited while it asked, then finished on its
    own thread: the parent's resume without a value takes what the child
    did, and its paying step does not run again."""
    depth, sent, how = FINISHED[shape]
    mine, other = stores
    parent, threads, pay = asked(mine, depth, sent)
    child = compile_with(graph_of(depth), other, pay)
    child.update_state(threads[0], {"log": ["edited"]})
    finished_and_taken_back(child, parent, threads, how, pay)


def finished_and_taken_back(child, parent, threads, how, pay):
    """The child whose question was edited finishes on its own thread (an
    answer there, or an edit made as its asking node); the parent's resume
    without a value takes what it did, and its paying step does not run
    again."""
    if how == "answer":
        assert child.resume(threads[0], "yes").status == te.RunStatus.Completed
    else:
        child.update_state(threads[0], {"log": ["by hand"]}, "pay" if len(threads) == 1 else "inner")
    done = parent.resume("t")
    assert done.status == te.RunStatus.Completed
    assert ("paid" if how == "answer" else "by hand") in log(done)
    assert pay.paid == ([threads[-1]] if how == "answer" else [])


@pytest.mark.parametrize("stores", ["memory", "sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("sent", [False, True], ids=["edge", "send"])
def test_of_two_answers_at_once_after_an_edit_one_runs(stores, sent):
    """The parent's answer and the child's, given at one instant after an
    edit of the child's question: one of them runs, the other is refused
    and runs nothing."""
    mine, other = stores
    parent, threads, pay = asked(mine, 1, sent)
    child = compile_with(CHILD, other, pay)
    child.update_state(threads[0], {"log": ["edited"]})
    start = threading.Barrier(2)

    def answer(engine, thread):
        start.wait(10)
        return engine.resume(thread, "yes")

    calls = [in_background(lambda: answer(parent, "t")), in_background(lambda: answer(child, threads[0]))]
    for worker, _ in calls:
        worker.join(60)
    outs = [out for _, out in calls]
    ran = [out["result"] for out in outs if "result" in out]
    assert len(ran) == 1, outs
    assert ran[0].status == te.RunStatus.Completed
    assert pay.paid == [threads[0]]
    refused = next(out["error"] for out in outs if "error" in out)
    assert isinstance(refused, RuntimeError), refused


class After:
    """A parent whose child asks and pays, and whose next node pays too,
    blocking: the parent's run is past its child while that node pays."""

    def __init__(self, store, sent):
        self.child_pay = Pay(asks=True)
        self.child_pay.release.set()
        self.after = Pay(asks=False)
        registry = te.GraphRegistry()
        registry.register_type("pay", lambda name, config, ctx: FnNode(name, self.child_pay))
        registry.register_type("after", lambda name, config, ctx: FnNode(name, self.after))
        registry.register_type("fan", lambda name, config, ctx: FnNode(name, lambda inp: [te.Send("outer", {})]))
        start = "fan" if sent else "outer"
        nodes = {"outer": subgraph(CHILD), "after": {"type": "after"}}
        if sent:
            nodes["fan"] = {"type": "fan"}
        definition = dict(CHILD, nodes=nodes,
                          edges=[{"from": "__start__", "to": start}, {"from": "outer", "to": "after"}])
        self.parent = te.GraphEngine.compile(definition, te.NodeContext(), store, registry)
        self.thread = "t::outer#0" if sent else "t::outer"


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("sent", [False, True], ids=["edge", "send"])
def test_an_answer_on_a_finished_child_while_the_parent_goes_on_is_held(stores, sent):
    mine, other = stores
    here = After(mine, sent)
    assert here.parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    worker, out = paying(here.after, lambda: here.parent.resume("t", "yes"))
    late = compile_with(CHILD, other, here.child_pay)
    with pytest.raises(RuntimeError, match=f"thread 't' {HELD}"):
        late.resume(here.thread, "yes")
    finish(here.after, worker, out)
    assert here.child_pay.paid == [here.thread]
    with pytest.raises(RuntimeError, match="nothing to resume .*completed"):
        late.resume(here.thread, "yes")


# A child whose first step runs two tasks: one notes and finishes, the
# other asks.
BESIDE = dict(CHILD, nodes={"note": {"type": "note"}, "pay": {"type": "pay"}},
              edges=[{"from": "__start__", "to": "note"}, {"from": "__start__", "to": "pay"}])


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("sent", [False, True], ids=["edge", "send"])
def test_an_edit_that_completes_a_childs_step_hands_back_the_steps_other_writes(stores, sent):
    """update_state as the asking node completes the child's stopped step:
    the parent gets what the step's finished task wrote as well as the
    edit's writes."""
    mine, other = stores
    pay = Pay(asks=True)
    pay.release.set()
    registry = te.GraphRegistry()
    registry.register_type("pay", lambda name, config, ctx: FnNode(name, pay))
    registry.register_type("note", lambda name, config, ctx: FnNode(name, lambda inp: [W("log", "noted")]))
    registry.register_type("fan", lambda name, config, ctx: FnNode(name, lambda inp: [te.Send("outer", {})]))
    if sent:
        definition = dict(CHILD, nodes={"fan": {"type": "fan"}, "outer": subgraph(BESIDE)},
                          edges=[{"from": "__start__", "to": "fan"}])
    else:
        definition = parent_of(BESIDE)
    parent = te.GraphEngine.compile(definition, te.NodeContext(), mine, registry)
    assert parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    child = te.GraphEngine.compile(BESIDE, te.NodeContext(), other, registry)
    thread = "t::outer#0" if sent else "t::outer"
    child.update_state(thread, {"log": ["by hand"]}, "pay")
    done = parent.resume("t")
    assert done.status == te.RunStatus.Completed
    assert sorted(log(done)) == ["by hand", "noted"]
    assert pay.paid == []
