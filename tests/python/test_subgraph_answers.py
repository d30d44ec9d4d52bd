"""Answers to a question asked inside a subgraph, given on the parent's
thread and on the child's (an engine of the child graph resuming
"<t>::<node>"), one after the other however far apart, or while the first
answer's run goes on: one answer runs, the child's paying step never runs
twice, and a refused answer runs and saves nothing."""

import re

import pytest

import tarnel_engine as te
from checkpoint_helpers import pg_database
from test_graph_runs import FnNode, W
from test_thread_hold_reach import CHILD, HELD, Pay, compile_with, finish, paying
# Two store objects on one file or database (`stores`), and every Pay let go
# of as its test ends (`released`).
from test_thread_hold_reach import released, stores  # noqa: F401

KINDS = ["memory", "sqlite", "postgres", "docs"]  # "docs": the Python store checkpoint-stores.md shows


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_subgraph_answers")


def subgraph(graph):
    return {"type": "subgraph", "config": {"graph": graph}}


def parent_of(graph):
    return dict(graph, nodes={"outer": subgraph(graph)}, edges=[{"from": "__start__", "to": "outer"}])


def compile_fanned(definition, store, pay):
    registry = te.GraphRegistry()
    registry.register_type("pay", lambda name, config, ctx: FnNode(name, pay))
    registry.register_type("fan", lambda name, config, ctx: FnNode(name, lambda inp: [te.Send("outer", {})]))
    return te.GraphEngine.compile(definition, te.NodeContext(), store, registry)


# The parent graph, the child thread where the question is asked, and how
# the parent's graph is compiled: an edge-routed child, a child of a child,
# and a Send's child.
SENT = dict(CHILD, nodes={"fan": {"type": "fan"}, "outer": subgraph(CHILD)},
            edges=[{"from": "__start__", "to": "fan"}])
SHAPES = {
    "edge": (parent_of(CHILD), "t::outer", compile_with),
    "nested": (parent_of(dict(CHILD, nodes={"inner": subgraph(CHILD)},
                              edges=[{"from": "__start__", "to": "inner"}])), "t::outer::inner", compile_with),
    "send": (SENT, "t::outer#0", compile_fanned),
}


def asked(store, shape):
    definition, child_thread, compiler = SHAPES[shape]
    pay = Pay(asks=True)
    pay.release.set()
    parent = compiler(definition, store, pay)
    assert parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    return parent, child_thread, pay


def log(result):
    return result.output["channels"]["log"]["value"]


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_the_child_answered_first_refuses_the_parents_answer(stores, shape):
    """Answered on the child's thread first: the parent's answer is refused,
    naming the thread that answered, with nothing run or saved; the parent
    then goes on without a value from where the child's thread stands, and
    the child's step paid once."""
    mine, other = stores
    parent, child_thread, pay = asked(mine, shape)
    child = compile_with(CHILD, other, pay)
    assert child.resume(child_thread, "yes").status == te.RunStatus.Completed
    assert pay.paid == [child_thread]
    before = [cp.id for cp in mine.list("t", 20)]
    with pytest.raises(RuntimeError, match=f"was answered on thread '{re.escape(child_thread)}'.*nothing was run"):
        parent.resume("t", "yes")
    assert [cp.id for cp in mine.list("t", 20)] == before
    assert pay.paid == [child_thread]
    done = parent.resume("t")
    assert done.status == te.RunStatus.Completed
    assert log(done) == ["paid"]
    assert pay.paid == [child_thread]


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_the_parent_answered_first_leaves_the_child_nothing_to_answer(stores, shape):
    mine, other = stores
    parent, child_thread, pay = asked(mine, shape)
    assert log(parent.resume("t", "yes")) == ["paid"]
    with pytest.raises(RuntimeError, match="nothing to resume .*completed"):
        compile_with(CHILD, other, pay).resume(child_thread, "yes")
    assert pay.paid == [child_thread]


@pytest.mark.parametrize("stores", ["memory", "sqlite"], indirect=True)
def test_a_branch_from_the_question_answers_the_child_again(stores):
    """resume_from of the parent's question once its thread went on is a
    branch on purpose: it answers the child's recorded question again."""
    mine, _ = stores
    parent, child_thread, pay = asked(mine, "edge")
    question = parent.get_state_history("t", 1)[0].id
    assert log(parent.resume("t", "yes")) == ["paid"]
    again = parent.resume_from(te.RunConfig(thread_id="t"), question, "yes")
    assert again.status == te.RunStatus.Completed
    assert pay.paid == [child_thread, child_thread]


class Steps:
    """A graph that asks in its first step and pays, blocking, in its
    second: an answer's run is past its first step while it pays."""

    GRAPH = dict(CHILD, nodes={"ask": {"type": "ask"}, "pay": {"type": "pay"}},
                 edges=[{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "pay"}])

    def __init__(self, store, pay=None):
        self.pay = pay or Pay(asks=False)
        registry = te.GraphRegistry()
        registry.register_type("pay", lambda name, config, ctx: FnNode(name, self.pay))
        registry.register_type("ask", lambda name, config, ctx: FnNode(name, self.ask))
        self.child = te.GraphEngine.compile(self.GRAPH, te.NodeContext(), store, registry)
        self.parent = te.GraphEngine.compile(parent_of(self.GRAPH), te.NodeContext(), store, registry)

    @staticmethod
    def ask(inp):
        if inp.ctx.resume_value is None:
            raise te.NodeInterrupt("pay?", {})
        return [W("log", "asked")]


# Which engine runs the question, which answer wins, which comes second,
# and the thread the refusal names.
RACES = {
    "own-thread": ("child", "t", "t", "t"),
    "child-after-parent": ("parent", "t", "t::outer", "t"),
    "parent-after-child": ("parent", "t::outer", "t", "t"),
}


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("race", list(RACES))
def test_a_second_answer_while_the_first_runs_past_its_first_step_is_held(stores, race):
    asker, first, second, named = RACES[race]
    mine, other = stores
    here, there = Steps(mine), Steps(other)
    engine = {"child": here.child, "parent": here.parent}[asker]
    assert engine.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    by_thread = {"t": getattr(here, asker), "t::outer": here.child}
    worker, out = paying(here.pay, lambda: by_thread[first].resume(first, "yes"))
    late = {"t": getattr(there, asker), "t::outer": there.child}[second]
    with pytest.raises(RuntimeError, match=f"thread '{named}' {HELD}"):
        late.resume(second, "yes")
    finish(here.pay, worker, out)
    assert there.pay.paid == [] and len(here.pay.paid) == 1


@pytest.mark.parametrize("stores", ["memory", "sqlite", "postgres"], indirect=True)
def test_an_answer_after_a_run_that_failed_is_told_no_question_waits(stores):
    """Once the run that took the answer ended (it failed), nothing holds
    the thread, and a value is refused as before: no question waits."""
    mine, _ = stores
    steps = Steps(mine, pay=lambda inp: 1 / 0)
    assert steps.child.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    with pytest.raises(ZeroDivisionError):
        steps.child.resume("t", "yes")
    with pytest.raises(RuntimeError, match="no question waits at checkpoint"):
        steps.child.resume("t", "yes")


@pytest.mark.parametrize("stores", ["memory", "sqlite", "postgres"], indirect=True)
def test_a_thread_of_your_own_with_a_childs_id_becomes_that_child(stores):
    """A thread a user named "t::outer" is the child thread of the subgraph
    node "outer" of a run of "t": that run goes on over its history (the
    question it waited at is dropped), marks it as its child, and
    delete_thread("t") deletes it with "t"."""
    mine, _ = stores
    own = Pay(asks=True)
    own.release.set()
    mine_engine = compile_with(CHILD, mine, own)
    assert mine_engine.run(te.RunConfig(thread_id="t::outer")).status == te.RunStatus.Interrupted
    ran = compile_with(parent_of(CHILD), mine, lambda inp: [W("log", "child")]).run(te.RunConfig(thread_id="t"))
    assert log(ran) == ["child"]
    newest = mine.list("t::outer", 1)[0]
    assert newest.metadata["subgraph_of"] == "t" and newest.next_nodes == []
    mine.delete_thread("t")
    assert mine.list("t::outer", 1) == []


@pytest.mark.parametrize("stores", ["memory", "sqlite", "postgres"], indirect=True)
def test_a_failed_answer_that_moved_the_child_is_not_given_again(stores):
    """The parent's run took the answer into its child, which saved its
    first step, and then failed: the thread's newest is the parent's claim.
    The answer given again is refused; without one the child goes on from
    its own step, so the question is not asked or answered twice."""
    mine, _ = stores
    tries = []

    def pay(inp):
        tries.append(inp.ctx.thread_id)
        if len(tries) == 1:
            raise ConnectionError("bank down")
        return [W("log", "paid")]

    steps = Steps(mine, pay=pay)
    assert steps.parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    with pytest.raises(ConnectionError):
        steps.parent.resume("t", "yes")
    assert mine.list("t", 1)[0].metadata["claim"]
    with pytest.raises(RuntimeError, match="was answered on thread 't::outer'"):
        steps.parent.resume("t", "yes")
    done = steps.parent.resume("t")
    assert log(done) == ["asked", "paid"]
    assert tries == ["t::outer", "t::outer"]
