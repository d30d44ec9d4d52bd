"""A branch of a thread (resume_from of an older question) that a
delete_thread overtakes before the branch holds its thread is refused before
any node runs: it pays nothing, writes no child thread and does not bring the
deleted thread back. Raced from two processes, at one instant or a few
milliseconds apart, whichever wins leaves either the branch's whole run or
nothing of the thread. A fork of the question has its own copies of the
children: a delete of its source takes nothing it needs."""

import json
import os
import subprocess
import sys
import threading

import pytest

import tarnel_engine as te
from checkpoint_helpers import open_store_pair, pg_database
from test_graph_runs import FnNode, W
from test_thread_hold_reach import in_background
from test_thread_holds import needs_namespaces

GONE = "before this run held the thread: nothing was run or saved"
HELD = "already has a run in progress"
# The parent's thread and the child threads its subgraphs write.
FAMILY = ["t", "t::outer", "t::outer::inner", "q", "q::outer", "q::outer::inner"]


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_branch_after_delete")


@pytest.fixture
def stores(request, tmp_path):
    """Two store objects of one kind on one file or database; the in-memory
    store and the Python store checkpoint-stores.md shows are one object."""
    return open_store_pair(request, tmp_path, request.param, threads=FAMILY)


def subgraph(graph):
    return {"type": "subgraph", "config": {"graph": graph}}


LOG = {"log": {"reducer": "append", "default": []}}
# The parent reviews (asks), then its child charges (pays before anything
# asks) and its grandchild asks and pays once answered.
LEAF = {"schema_version": 1, "channels": LOG, "nodes": {"pay": {"type": "pay"}},
        "edges": [{"from": "__start__", "to": "pay"}]}
MID = {"schema_version": 1, "channels": LOG, "nodes": {"charge": {"type": "charge"}, "inner": subgraph(LEAF)},
       "edges": [{"from": "__start__", "to": "charge"}, {"from": "charge", "to": "inner"}]}
PARENT = {"schema_version": 1, "channels": dict(LOG, messages={"reducer": "append", "default": []}),
          "nodes": {"review": {"type": "review"}, "outer": subgraph(MID)},
          "edges": [{"from": "__start__", "to": "review"}, {"from": "review", "to": "outer"}]}


def build(store, paid):
    """The parent graph on `store`; every payment appends its thread to `paid`."""

    def asks(inp):
        return inp.ctx.resume_value is None

    def review(inp):
        if asks(inp):
            raise te.NodeInterrupt("review?", {})
        return [W("log", "reviewed")]

    def charge(inp):
        paid.append(inp.ctx.thread_id)
        return [W("log", "charged")]

    def pay(inp):
        if asks(inp):
            raise te.NodeInterrupt("pay?", {})
        paid.append(inp.ctx.thread_id)
        return [W("log", "paid")]

    registry = te.GraphRegistry()
    for name, fn in (("review", review), ("charge", charge), ("pay", pay)):
        registry.register_type(name, lambda n, config, ctx, fn=fn: FnNode(n, fn))
    return te.GraphEngine.compile(PARENT, te.NodeContext(), store, registry)


def answered(engine):
    """Runs "t" through both of its questions, answering each: the ids of
    the parent's question checkpoints, oldest first (the review's, then the
    grandchild's)."""
    assert engine.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    assert engine.resume("t", "yes").status == te.RunStatus.Interrupted
    assert engine.resume("t", "yes").status == te.RunStatus.Completed
    asked = [h.id for h in engine.get_state_history("t", 100)
             if h.interrupt_phase == te.CheckpointPhase.NodeInterrupt and h.metadata.get("source") != "resume"]
    return dict(zip(["review", "grandchild"], reversed(asked)))


def family(store):
    return {t: [cp.id for cp in store.list(t, 100)] for t in FAMILY}


def branch_of(engine, base, questions):
    """The branch a case runs, and the checkpoint it goes on from: a
    resume_from of one of the parent's older questions."""
    return lambda: engine.resume_from(te.RunConfig(thread_id="t"), questions[base], "yes"), questions[base]


def pause_at_admission(engine):
    """Makes the engine's resumes wait, once their answer is read and before
    they hold their thread, until the returned `go_on` is set; `admitted` is
    set as one starts waiting."""
    admitted, go_on = threading.Event(), threading.Event()

    def admit(message, event_type, data):
        admitted.set()
        assert go_on.wait(60)

    d = te.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = "admit", "admit", te.HookPhase.MessageAdmitted
    engine.set_hook_runtime(te.create_hook_runtime([te.HookDefinition.create(d)], {"admit": admit}))
    return admitted, go_on


@pytest.mark.parametrize("stores", ["memory", "sqlite", "postgres", "docs"], indirect=True)
@pytest.mark.parametrize("base", ["review", "grandchild"])
def test_a_branch_a_delete_overtook_is_refused_and_writes_nothing(stores, base):
    """The delete comes while the branch waits between reading its
    checkpoint and holding its thread: the branch is refused, naming its
    thread and checkpoint; nothing paid, nothing written after the delete."""
    mine, other = stores
    paid = []
    engine = build(mine, paid)
    branch, at = branch_of(engine, base, answered(engine))
    del paid[:]
    admitted, go_on = pause_at_admission(engine)
    worker, out = in_background(branch)
    assert admitted.wait(60), out
    other.delete_thread("t")
    after_delete = family(other)
    go_on.set()
    worker.join(60)
    error = str(out.get("error"))
    assert GONE in error and f"'{at}'" in error, out
    assert paid == []
    assert family(other) == after_delete
    assert after_delete["t"] == [] and after_delete["t::outer"] == []


@pytest.mark.parametrize("stores", ["memory", "sqlite", "postgres"], indirect=True)
def test_a_resume_of_the_newest_a_delete_overtook_says_the_thread_was_deleted(stores):
    """A resume of the newest checkpoint claims it with a conditional save,
    which finds the thread gone: refused before anything runs, saying so."""
    mine, other = stores
    paid = []
    engine = build(mine, paid)
    assert engine.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    admitted, go_on = pause_at_admission(engine)
    worker, out = in_background(lambda: engine.resume("t", "yes"))
    assert admitted.wait(60), out
    other.delete_thread("t")
    go_on.set()
    worker.join(60)
    assert "newest checkpoint is none (the thread was deleted)" in str(out.get("error")), out
    assert "the thread stays deleted" in str(out["error"])
    assert paid == [] and family(other) == {t: [] for t in FAMILY}


# A worker process: opens the store, waits for "go" on stdin, sleeps
# `delay` ms, then does `action` and prints what came of it as JSON.
WORKER = """
import json, sys, time
import tarnel_engine as te
import test_branch_after_delete as case
kind, where, action, at, delay = sys.argv[1:]
store = te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 1)
paid = []
engine = case.build(store, paid)
print("ready", flush=True)
sys.stdin.readline()
time.sleep(int(delay) / 1000)
try:
    if action == "delete":
        store.delete_thread("t")
    elif action == "resume":
        engine.resume(at, "yes")
    else:
        engine.resume_from(te.RunConfig(thread_id="t"), at, "yes")
    said = "ok"
except RuntimeError as e:
    said = str(e)
print(json.dumps({"said": said, "paid": paid}), flush=True)
"""


def worker(kind, where, action, at, delay, own_namespace=False):
    """A worker process; with `own_namespace`, in a pid namespace of its own,
    as container runtimes start workers."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    argv = [sys.executable, "-c", WORKER, kind, where, action, at, str(delay)]
    if own_namespace:
        argv = ["unshare", "--pid", "--fork", "--mount-proc", *argv]
    proc = subprocess.Popen(argv, env=env,
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
    return proc


def outcome(proc):
    out, err = proc.communicate(timeout=90)
    assert proc.returncode == 0, err
    return json.loads(out)


# What a branch that runs pays: the charge its child makes before the
# grandchild asks again, or the grandchild's payment once answered.
PAID_BY = {"review": ["t::outer"], "grandchild": ["t::outer::inner"], "fork": ["q::outer::inner"]}
RACES = {"sqlite": [], "postgres": []}  # who won each race, reported as the module ends


@pytest.fixture(scope="module", autouse=True)
def report_races():
    yield
    for kind, won in RACES.items():
        if won:
            print(f"\n{kind}: branch won {won.count('branch')}, delete won {won.count('delete')} of {len(won)}")


@pytest.mark.parametrize("stores", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("base", ["review", "grandchild", "fork"])
@pytest.mark.parametrize("delay", [0, 3, 6, 9, 12, 15])
@pytest.mark.parametrize("pids", ["shared", pytest.param("own", marks=needs_namespaces)])
def test_a_branch_and_a_delete_from_two_processes(stores, base, delay, pids, tmp_path, request):
    """The branch's worker and the delete's worker are told to go at one
    instant, the delete `delay` ms later. Whichever wins: the branch ran
    whole (the delete refused as held, or deleting all of it afterwards), or
    it was refused having paid and written nothing."""
    mine, _ = stores
    kind = "sqlite" if isinstance(mine, te.SqliteCheckpointStore) else "postgres"
    where = str(tmp_path / "cp.db") if kind == "sqlite" else request.getfixturevalue("pg_dsn")
    engine = build(mine, [])
    questions = answered(engine)
    if base == "fork":
        engine.fork("t", "q", questions["grandchild"])
        action, at = "resume", "q"
    else:
        action, at = "resume_from", questions[base]
    own = pids == "own"
    procs = [worker(kind, where, action, at, 0, own), worker(kind, where, "delete", "", delay, own)]
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    branch, delete = (outcome(p) for p in procs)
    now = family(mine)
    assert delete["said"] == "ok" or HELD in delete["said"], delete
    if base == "fork":
        # The fork's run holds nothing of "t": both run whole.
        assert branch == {"said": "ok", "paid": PAID_BY[base]} and delete["said"] == "ok", (branch, delete)
        assert now["t"] == [] and len(now["q"]) > 1, now
    elif branch["said"] == "ok":
        RACES[kind].append("branch")
        assert branch["paid"] == PAID_BY[base], branch
        # Refused as held, the delete left the branch's run; else it took
        # the whole family after it.
        assert bool(now["t"]) == (delete["said"] != "ok"), now
    else:
        RACES[kind].append("delete")
        # Overtaken after it read its checkpoint, or before.
        assert GONE in branch["said"] or f"no checkpoint to resume for checkpoint '{at}'" in branch["said"], branch
        assert branch["paid"] == [] and delete["said"] == "ok"
    if not now["t"]:
        assert now["t::outer"] == now["t::outer::inner"] == [], now
    if not now["q"]:
        assert now["q::outer"] == now["q::outer::inner"] == [], now
