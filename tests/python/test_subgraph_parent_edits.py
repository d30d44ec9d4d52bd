"""Edits of a parent's state (update_state without as_node) made while a
question asked inside one of its subgraphs waits: the child's remaining
steps read the edited channels it takes from the parent, and the parent
keeps the edit under the child's result, at every depth, for edge-routed and
Send children; runs without an edit end as they always did."""

import pytest

import tarnel_engine as te
from checkpoint_helpers import pg_database
from test_graph_runs import FnNode, W
from test_subgraph_answers import KINDS, subgraph
# Two store objects on one file or database (`stores`), and every Pay let go
# of as its test ends (`released`).
from test_thread_hold_reach import released, stores  # noqa: F401


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_subgraph_parent_edits")


ASKS = {
    "schema_version": 1,
    "channels": {"k": {}, "log": {"reducer": "append", "default": []}},
    "nodes": {"ask": {"type": "ask"}, "pay": {"type": "pay"}},
    "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "pay"}],
}
EDIT = {"k": 5, "log": ["pedit"]}


def graph_of(depth):
    """A graph whose question is asked `depth` - 1 subgraphs below it."""
    graph = ASKS
    for _ in range(depth - 1):
        graph = dict(ASKS, nodes={"inner": subgraph(graph)}, edges=[{"from": "__start__", "to": "inner"}])
    return graph


class Shop:
    """A parent whose node `sub` runs a child that asks, then pays with the
    `k` it reads (`seen`), the question `depth` subgraphs deep; `sub` is a
    Send's with `sent`, and `after` follows it. With `writes_k` the asking
    step writes `k` as well as `log`."""

    def __init__(self, store, depth, sent, writes_k=False):
        self.depth = depth
        self.writes_k = writes_k
        self.seen = []
        self.registry = te.GraphRegistry()
        nodes = {"ask": self.ask, "pay": self.pay, "after": lambda inp: [W("log", "paid:after")],
                 "fan": lambda inp: [te.Send("sub", {})]}
        for kind, fn in nodes.items():
            self.registry.register_type(kind, lambda name, config, ctx, fn=fn: FnNode(name, fn))
        parent = {"sub": subgraph(graph_of(depth)), "after": {"type": "after"}}
        edges = [{"from": "sub", "to": "after"}]
        if sent:
            parent["fan"] = {"type": "fan"}
        edges.append({"from": "__start__", "to": "fan" if sent else "sub"})
        self.parent = self.compiled(dict(ASKS, nodes=parent, edges=edges), store)
        top = "t::sub#0" if sent else "t::sub"
        self.threads = [top + "::inner" * level for level in range(depth)]
        assert self.parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted

    def compiled(self, definition, store):
        return te.GraphEngine.compile(definition, te.NodeContext(), store, self.registry)

    def child(self, level, store):
        """An engine of the graph whose thread is threads[level]."""
        return self.compiled(graph_of(self.depth - level), store)

    def ask(self, inp):
        answer = inp.ctx.resume_value
        if answer is None:
            raise te.NodeInterrupt("approve?", {})
        writes = [W("log", f"ans:{answer}")]
        if self.writes_k:
            writes.append(W("k", f"k:{answer}"))
        return writes

    def pay(self, inp):
        self.seen.append(inp.state.get("k"))
        return [W("log", "paid:pay")]


def state(result):
    assert result.status == te.RunStatus.Completed
    return {c: result.output["channels"][c]["value"] for c in ("k", "log")}


# (depth, a Send's child, the asking step writes `k` too, the thread edited:
# None for the parent's, else the level of the child thread whose own
# subgraph node's question waits)
THROUGH = {
    "edge-1": (1, False, False, None),
    "edge-2": (2, False, False, None),
    "edge-3": (3, False, False, None),
    "send-1": (1, True, False, None),
    "send-2": (2, True, False, None),
    "send-3": (3, True, False, None),
    "edge-1-both-write-k": (1, False, True, None),
    "send-2-both-write-k": (2, True, True, None),
    "edge-2-middle": (2, False, False, 0),
    "edge-3-middle-top": (3, False, False, 0),
    "edge-3-middle": (3, False, False, 1),
}


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("case", list(THROUGH))
def test_an_edit_at_a_childs_question_reaches_the_child_and_is_kept(stores, case):
    """The edit is made where the question waits, then the parent answers:
    the child's paying step reads the edited `k`; the parent keeps the edit,
    a channel the child also wrote getting the child's writes on top of it
    (after it, for `log`)."""
    depth, sent, writes_k, level = THROUGH[case]
    mine, other = stores
    shop = Shop(mine, depth, sent, writes_k)
    if level is None:
        shop.parent.update_state("t", EDIT)
    else:
        shop.child(level, other).update_state(shop.threads[level], EDIT)
    k = "k:yes" if writes_k else 5
    assert state(shop.parent.resume("t", "yes")) == {"k": k, "log": ["pedit", "ans:yes", "paid:pay", "paid:after"]}
    assert shop.seen == [k]


# (depth, a Send's child, what the asking child's own thread did after the
# parent's edit: answered its question, or was edited too before the
# parent's answer) -> the parent's k and log at the end, and the k the
# child's paying step read
OWN_THREAD = {
    "edge-1-answered": (1, False, "answered", 5, ["ans:yes", "paid:pay", "paid:after"], [None]),
    "edge-2-answered": (2, False, "answered", 5, ["ans:yes", "paid:pay", "paid:after"], [None]),
    "send-1-answered": (1, True, "answered", 5, ["pedit", "ans:yes", "paid:pay", "paid:after"], [None]),
    "send-2-answered": (2, True, "answered", 5, ["ans:yes", "paid:pay", "paid:after"], [None]),
    "edge-1-edited": (1, False, "edited", 5, ["cedit", "pedit", "ans:yes", "paid:pay", "paid:after"], [5]),
    "edge-2-edited": (2, False, "edited", 5, ["cedit", "pedit", "ans:yes", "paid:pay", "paid:after"], [5]),
    "send-1-edited": (1, True, "edited", 5, ["pedit", "ans:yes", "paid:pay", "paid:after"], [5]),
}


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("case", list(OWN_THREAD))
def test_a_child_answered_or_edited_on_its_own_thread_after_the_parents_edit(stores, case):
    """A channel the child's own thread left as it was keeps the parent's
    edit (`k`). One it wrote: a child answered on its own thread never saw
    the edit, and an edge-routed child's value replaces the parent's (a
    Send's child's writes land on top of it); a child edited there too goes
    on with both edits."""
    depth, sent, how, k, log, seen = OWN_THREAD[case]
    mine, other = stores
    shop = Shop(mine, depth, sent)
    shop.parent.update_state("t", EDIT)
    asking = shop.child(depth - 1, other)
    if how == "answered":
        assert asking.resume(shop.threads[-1], "yes").status == te.RunStatus.Completed
        done = shop.parent.resume("t")
    else:
        asking.update_state(shop.threads[-1], {"log": ["cedit"]})
        done = shop.parent.resume("t", "yes")
    assert state(done) == {"k": k, "log": log}
    assert shop.seen == seen


@pytest.mark.parametrize("stores", ["memory", "sqlite"], indirect=True)
@pytest.mark.parametrize("depth", [1, 2, 3])
@pytest.mark.parametrize("sent", [False, True], ids=["edge", "send"])
@pytest.mark.parametrize("writes_k", [False, True], ids=["log", "log-and-k"])
def test_without_an_edit_a_child_hands_back_what_it_always_did(stores, depth, sent, writes_k):
    """The final state, and what a Send's child records for its parent
    (metadata node_writes), as a run answered without any edit ends."""
    mine, _ = stores
    shop = Shop(mine, depth, sent, writes_k)
    k = "k:yes" if writes_k else None
    assert state(shop.parent.resume("t", "yes")) == {"k": k, "log": ["ans:yes", "paid:pay", "paid:after"]}
    assert shop.seen == [k]
    if not sent:
        return
    kept = [(w["channel"], w["value"]) for w in mine.list(shop.threads[0], 1)[0].metadata["node_writes"]]
    if depth == 1:
        assert kept == [("log", "ans:yes")] + [("k", "k:yes")] * writes_k + [("log", "paid:pay")]
    else:
        assert kept == [("k", "k:yes")] * writes_k + [("log", ["ans:yes", "paid:pay"])]


@pytest.mark.parametrize("stores", ["memory", "sqlite", "docs"], indirect=True)
@pytest.mark.parametrize("sent", [False, True], ids=["edge", "send"])
@pytest.mark.parametrize("forked", [False, True], ids=["same-thread", "fork"])
def test_two_edits_add_up_and_go_with_a_fork(stores, sent, forked):
    """Two edits before the answer reach the child in order, the second's
    `k` last; a fork of the edited parent answers its own copy of the child
    with them, leaving the original's question waiting."""
    mine, _ = stores
    shop = Shop(mine, 2, sent)
    shop.parent.update_state("t", {"k": 4, "log": ["pedit"]})
    shop.parent.update_state("t", {"k": 5})
    if forked:
        shop.parent.fork("t", "q")
    done = shop.parent.resume("q" if forked else "t", "yes")
    assert state(done) == {"k": 5, "log": ["pedit", "ans:yes", "paid:pay", "paid:after"]}
    assert shop.seen == [5]
    if forked:
        assert mine.list(shop.threads[-1], 1)[0].interrupt_phase == te.CheckpointPhase.NodeInterrupt


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("depth", [2, 3])
def test_an_edit_of_a_middle_child_is_kept_when_that_child_is_answered_itself(stores, depth):
    """The child thread whose own subgraph node waits is edited, then
    answered on that thread: the children below it read the edit, the
    middle child keeps it under their result, and the parent takes that."""
    mine, other = stores
    shop = Shop(mine, depth, False)
    middle = shop.child(0, other)
    middle.update_state(shop.threads[0], EDIT)
    assert middle.resume(shop.threads[0], "yes").status == te.RunStatus.Completed
    assert state(shop.parent.resume("t")) == {"k": 5, "log": ["pedit", "ans:yes", "paid:pay", "paid:after"]}
    assert shop.seen == [5]
