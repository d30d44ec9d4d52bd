"""How far a run's hold on its thread reaches, in one process with a second
store object on the same file or database standing for another worker:
`delete_thread` of a held thread is refused and deletes nothing; a
subgraph's child thread is written only under its parent's hold, whichever
side starts first; and the refusal names the run that holds the thread.
Thread ids a user chose, with "::" or without, are threads of their own:
a helper run from a node on "<thread>::helper", tenants' "acme::a" and
"acme::b" beside a thread "acme"."""

import os
import re
import sqlite3
import subprocess
import sys
import threading

import pytest

import tarnel_engine as te
from checkpoint_helpers import DictStore, open_store_pair, pg_database
from test_graph_runs import FnNode, W

HELD = "already has a run in progress"
KINDS = ["memory", "sqlite", "postgres"]
# Threads of their own the tests use beside "t" (whose delete takes its
# subgraph children's threads): deleted first on the shared database.
OWN_THREADS = ["t", "t::own", "a::1", "a::2", "acme", "acme::a", "acme::b", "conv1", "conv1::helper"]


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_hold_reach")


@pytest.fixture
def stores(request, tmp_path):
    """Two store objects of one kind on one file or database: the in-memory
    store and a Python store ("python", or "docs": the one
    checkpoint-stores.md shows) are the same object twice."""
    return open_store_pair(request, tmp_path, request.param, threads=OWN_THREADS)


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


@pytest.mark.parametrize("stores", [*KINDS, "python", "docs"], indirect=True)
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
    """update_state on the child's thread waits for the parent; a fork out
    of it makes a thread of its own, which nothing holds but its writers."""
    mine, other = stores
    pay = Pay(asks=False)
    parent = compile_with(PARENT, mine, pay)
    child = compile_with(CHILD, other, Pay(asks=False))
    worker, out = paying(pay, lambda: parent.run(te.RunConfig(thread_id="t")))
    with pytest.raises(RuntimeError, match=f"thread 't' {HELD}"):
        child.update_state("t::outer", {"log": ["note"]})
    child.fork("t::outer", "t::copy")
    child.update_state("t::copy", {"log": ["copied"]})
    finish(pay, worker, out)
    child.update_state("t::outer", {"log": ["note"]})
    assert child.get_state("t::outer")["channels"]["log"]["value"] == ["paid", "note"]
    assert child.get_state("t::copy")["channels"]["log"]["value"] == ["copied"]
    # The edit keeps the child's thread its parent's; the copy is no child.
    assert other.list("t::outer", 1)[0].metadata["subgraph_of"] == "t"
    assert "subgraph_of" not in other.list("t::copy", 1)[0].metadata


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("ids, beside", [(("a::1", "a::2"), None), (("acme::a", "acme::b"), "acme")],
                         ids=["no-thread-above", "beside-a-thread"])
def test_threads_named_with_colons_are_threads_of_their_own(stores, ids, beside):
    """Ids a user chose ("a::1" and "a::2"; tenants' "acme::a" and "acme::b"
    beside a thread "acme") run at once, whatever other threads exist, and
    so does a run of "acme" meanwhile."""
    mine, other = stores
    quick = compile_with(CHILD, other, lambda inp: [W("log", inp.ctx.thread_id)])
    if beside:
        assert quick.run(te.RunConfig(thread_id=beside)).status == te.RunStatus.Completed
    pay = Pay(asks=False)
    engine = compile_with(CHILD, mine, pay)
    worker, out = paying(pay, lambda: engine.run(te.RunConfig(thread_id=ids[0])))
    for thread in ids[1:] + ((beside,) if beside else ()):
        assert quick.run(te.RunConfig(thread_id=thread)).status == te.RunStatus.Completed
    finish(pay, worker, out)


class Helper:
    """A node that runs a helper graph as a sub-agent, on a thread of its own
    beside the node's ("<thread>::helper"), on the same store."""

    def __init__(self, store):
        self.helper = compile_with(CHILD, store, lambda inp: [W("log", "helped")])

    def __call__(self, inp):
        result = self.helper.run(te.RunConfig(thread_id=inp.ctx.thread_id + "::helper", resume_if_exists=True))
        return [W("log", result.output["channels"]["log"]["value"][-1])]


@pytest.mark.parametrize("stores", KINDS, indirect=True)
def test_a_helper_run_from_a_node_is_a_run_of_its_own_thread(stores):
    mine, _ = stores
    engine = compile_with(CHILD, mine, Helper(mine))
    for turn in (1, 2):
        result = engine.run(te.RunConfig(thread_id="conv1", resume_if_exists=True))
        assert result.status == te.RunStatus.Completed
        assert result.output["channels"]["log"]["value"] == ["helped"] * turn
    helper = engine.get_state("conv1::helper")
    assert helper["channels"]["log"]["value"] == ["helped", "helped"]
    # Nothing records it as a child of "conv1": it stays when "conv1" goes.
    assert all("subgraph_of" not in h.metadata for h in mine.list("conv1::helper", 10))
    mine.delete_thread("conv1")
    assert mine.list("conv1", 1) == [] and mine.list("conv1::helper", 1)


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("held", ["child", "own"])
def test_a_delete_waits_for_subgraph_children_only(stores, held):
    """delete_thread("t") is refused while the child thread a subgraph of
    "t" wrote runs (resumed directly), and takes that thread with "t"; a
    user's own "t::own" neither stops it nor goes with it."""
    mine, other = stores
    pay = Pay(asks=True)
    parent = compile_with(PARENT, mine, pay)
    assert parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    if held == "child":
        child = compile_with(CHILD, mine, pay)
        worker, out = paying(pay, lambda: child.resume("t::outer", "yes"))
        with pytest.raises(RuntimeError, match=HELD):
            other.delete_thread("t")
        assert other.list("t", 1) and other.list("t::outer", 1)
        finish(pay, worker, out)
        other.delete_thread("t")
        assert other.list("t", 1) == [] and other.list("t::outer", 1) == []
    else:
        own = Pay(asks=False)
        worker, out = paying(own, lambda: compile_with(CHILD, mine, own).run(te.RunConfig(thread_id="t::own")))
        other.delete_thread("t")
        assert other.list("t", 1) == [] and other.list("t::outer", 1) == []
        finish(own, worker, out)
        assert other.list("t::own", 1)


RESUME_CHILD = """
import sys
import tarnel_engine as te
import test_thread_hold_reach as reach
kind, where = sys.argv[1:]
store = te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 1)
pay = reach.Pay(asks=True)
pay.release.set()
try:
    reach.compile_with(reach.CHILD, store, pay).resume("t::outer", "yes")
    print("ran", pay.paid)
except RuntimeError as e:
    print(e)
"""


@pytest.mark.parametrize("stores", ["sqlite", "postgres"], indirect=True)
def test_a_child_thread_resumed_from_another_process_waits_for_its_parent(stores, tmp_path, request):
    """While the parent's run answers the child's question, a worker process
    resuming the child's thread directly is refused, having run nothing."""
    mine, _ = stores
    pay = Pay(asks=True)
    parent = compile_with(PARENT, mine, pay)
    assert parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    worker, out = paying(pay, lambda: parent.resume("t", "yes"))
    kind = "sqlite" if isinstance(mine, te.SqliteCheckpointStore) else "postgres"
    where = str(tmp_path / "cp.db") if kind == "sqlite" else request.getfixturevalue("pg_dsn")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", RESUME_CHILD, kind, where], env=env, capture_output=True,
                          text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    assert f"thread 't' {HELD}" in done.stdout, done.stdout
    finish(pay, worker, out)
    assert pay.paid == ["t::outer"]


def test_a_child_thread_an_earlier_release_wrote_goes_on(tmp_path):
    """Child threads written before checkpoints recorded their family are
    threads of their own until the parent's run writes them again: the
    parent resumes its child as before, and from then on the child's thread
    is written under the parent's hold and deleted with it."""
    path = str(tmp_path / "cp.db")
    store = te.SqliteCheckpointStore(path)
    pay = Pay(asks=True)
    pay.release.set()
    parent = compile_with(PARENT, store, pay)
    assert parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    with sqlite3.connect(path) as db:
        db.execute("UPDATE tarnel_checkpoints SET metadata = json_remove(metadata, '$.subgraph_of')")
    assert all("subgraph_of" not in cp.metadata for cp in store.list("t::outer", 10))
    assert parent.resume("t", "yes").status == te.RunStatus.Completed
    assert pay.paid == ["t::outer"]
    assert store.list("t::outer", 1)[0].metadata["subgraph_of"] == "t"
    store.delete_thread("t")
    assert store.list("t::outer", 1) == []
