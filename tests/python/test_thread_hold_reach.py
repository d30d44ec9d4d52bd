"""How far a run's hold on its thread reaches, in one process with a second
store object on the same file or database standing for another worker:
`delete_thread` of a held thread is refused and deletes nothing; a
subgraph's child thread is written only under its parent's hold, whichever
side starts first; and the refusal names the run that holds the thread."""

import re
import threading

import pytest

import tarnel_engine as te
from checkpoint_helpers import DictStore, open_store, pg_database
from test_graph_runs import FnNode, W

HELD = "already has a run in progress"
KINDS = ["memory", "sqlite", "postgres"]


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_hold_reach")


@pytest.fixture
def stores(request, tmp_path):
    """Two store objects of one kind on one file or database: the in-memory
    store and a Python store are the same object twice."""
    kind = request.param
    first = open_store(request, tmp_path, kind, threads=["t"])
    return first, first if kind in ("memory", "python") else open_store(request, tmp_path, kind)


@pytest.fixture(autouse=True)
def released():
    yield
    for pay in Pay.made:
        pay.release.set()
    Pay.made.clear()


class Pay:
    """A node that pays once it has an answer (asking first when `asks`), and
    then waits, still paying, until `release` is set."""

    made = []  # released as each test ends, whatever happened

    def __init__(self, asks):
        self.asks = asks
        self.paid = []
        self.paying = threading.Event()
        self.release = threading.Event()
        Pay.made.append(self)

    def __call__(self, inp):
        if self.asks and inp.ctx.resume_value is None:
            raise te.NodeInterrupt("pay?", {})
        self.paid.append(inp.ctx.thread_id)
        self.paying.set()
        assert self.release.wait(60)
        return [W("log", "paid")]


CHILD = {
    "schema_version": 1,
    "channels": {"log": {"reducer": "append", "default": []}},
    "nodes": {"pay": {"type": "pay"}},
    "edges": [{"from": "__start__", "to": "pay"}],
}
PARENT = dict(CHILD, nodes={"outer": {"type": "subgraph", "config": {"graph": CHILD}}},
              edges=[{"from": "__start__", "to": "outer"}])


def compile_with(definition, store, pay):
    registry = te.GraphRegistry()
    registry.register_type("pay", lambda name, config, ctx: FnNode(name, pay))
    return te.GraphEngine.compile(definition, te.NodeContext(), store, registry)


def in_background(call):
    """Runs `call` on a thread of its own: (thread, what it returned or raised)."""
    out = {}

    def body():
        try:
            out["result"] = call()
        except Exception as e:  # noqa: BLE001 - handed to the test
            out["error"] = e

    worker = threading.Thread(target=body, daemon=True)
    worker.start()
    return worker, out


def paying(pay, call):
    worker, out = in_background(call)
    assert pay.paying.wait(60), out
    return worker, out


def finish(pay, worker, out):
    pay.release.set()
    worker.join(60)
    assert "error" not in out, out.get("error")
    assert out["result"].status == te.RunStatus.Completed


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("named", [False, True], ids=["engine-named", "caller-named"])
def test_deleting_a_held_thread_is_refused_and_deletes_nothing(stores, named):
    mine, other = stores
    pay = Pay(asks=False)
    engine = compile_with(CHILD, mine, pay)
    meta = te.RunMetadata(run_id="order-7") if named else None
    worker, out = paying(pay, lambda: engine.run(te.RunConfig(thread_id="t"), meta))
    with pytest.raises(RuntimeError, match=HELD) as refused:
        other.delete_thread("t")
    message = str(refused.value)
    assert "nothing was deleted" in message
    # The refusal names the run: the caller's name, else the engine's.
    run = re.search(r"run '([^']*)'\)", message).group(1)
    assert run == "order-7" if named else re.fullmatch("run-[0-9a-f]{16}", run), message
    assert other.list("t", 10)
    finish(pay, worker, out)
    assert pay.paid == ["t"]
    other.delete_thread("t")  # nobody holds it now
    assert other.list("t", 10) == []


def test_a_python_store_deletes_as_its_own_method_does():
    """The engine does not stand between a Python store and its callers:
    its delete_thread runs as written, held thread or not."""
    store = DictStore()
    pay = Pay(asks=False)
    engine = compile_with(CHILD, store, pay)
    worker, out = paying(pay, lambda: engine.run(te.RunConfig(thread_id="t")))
    store.delete_thread("t")
    assert store.list("t", 10) == []
    pay.release.set()
    worker.join(60)


@pytest.mark.parametrize("stores", [*KINDS, "python"], indirect=True)
@pytest.mark.parametrize("first", ["parent", "child"])
def test_a_childs_thread_is_written_only_under_its_parents_hold(stores, first):
    """A question asked inside a subgraph, answered twice at once: through
    the parent's thread (the child resumed as its nested run) and directly on
    the child's thread by an engine of the child graph. Whichever starts
    first pays; the other is refused before anything runs."""
    mine, other = stores
    pay = Pay(asks=True)
    parent = compile_with(PARENT, mine, pay)
    assert parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    child = compile_with(CHILD, other, pay)
    answers = {"parent": lambda: parent.resume("t", "yes"), "child": lambda: child.resume("t::outer", "yes")}
    second = "child" if first == "parent" else "parent"
    worker, out = paying(pay, answers[first])
    with pytest.raises(RuntimeError, match=f"thread 't' {HELD}"):
        answers[second]()
    finish(pay, worker, out)
    assert pay.paid == ["t::outer"]


@pytest.mark.parametrize("stores", ["memory", "sqlite"], indirect=True)
def test_state_operations_on_a_child_thread_wait_for_the_parent(stores):
    mine, other = stores
    pay = Pay(asks=False)
    parent = compile_with(PARENT, mine, pay)
    child = compile_with(CHILD, other, Pay(asks=False))
    worker, out = paying(pay, lambda: parent.run(te.RunConfig(thread_id="t")))
    for operation in (lambda: child.update_state("t::outer", {"log": ["note"]}),
                      lambda: child.fork("t::outer", "t::copy")):
        with pytest.raises(RuntimeError, match=f"thread 't' {HELD}"):
            operation()
    finish(pay, worker, out)
    child.update_state("t::outer", {"log": ["note"]})
    assert child.get_state("t::outer")["channels"]["log"]["value"] == ["paid", "note"]


@pytest.mark.parametrize("stores", ["memory", "sqlite"], indirect=True)
def test_threads_named_with_colons_under_no_thread_are_threads_of_their_own(stores):
    """"a::1" and "a::2" with no thread "a" (a user's own naming) run at once."""
    mine, other = stores
    pay = Pay(asks=False)
    engine = compile_with(CHILD, mine, pay)
    worker, out = paying(pay, lambda: engine.run(te.RunConfig(thread_id="a::1")))
    second = compile_with(CHILD, other, lambda inp: [W("log", "second")])
    assert second.run(te.RunConfig(thread_id="a::2")).status == te.RunStatus.Completed
    finish(pay, worker, out)
