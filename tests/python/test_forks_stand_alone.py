"""A fork of a thread stopped at a question asked inside a subgraph stands
on its own: `fork` copies the children it goes on from into the fork's own
child threads, so its runs hold and read nothing of the source. Forks of one
source, the source's own answers and a delete of the source run beside it;
a fork whose source is gone (deleted before or after its first resume, that
resume failed or killed) goes on from its copies and pays once. A fork an
earlier release made, whose records still name the source's threads, gets
its copies on its first resume, or is refused, saying why, when the source
is gone."""

import json
import os
import signal
import subprocess
import sys
import time

import pytest

import tarnel_engine as te
from checkpoint_helpers import open_store_pair, pg_database
from test_branches_once_held import results_of
from test_subgraph_answers_in_depth import KINDS, compile_level, log, nest
from test_subgraph_answers_in_depth import LEVELS as ALL_LEVELS
from test_thread_hold_reach import Pay, in_background
from test_thread_hold_reach import released  # noqa: F401 - every Pay let go of as its test ends
from test_thread_holds import needs_namespaces

LEVELS = {name: ALL_LEVELS[name] for name in ["1-edge", "1-send", "2-edge-send", "3-send-edge-send"]}
SOURCE_GONE = "which was deleted (delete_thread) with its thread"


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_forks_stand_alone")


@pytest.fixture
def stores(request, tmp_path):
    """Two store objects of one kind on one file or database; the in-memory
    store and the Python store are one object twice. The threads the tests
    write, and their children, are deleted first."""
    return open_store_pair(request, tmp_path, request.param, threads=["t", "q", "q2"])


def on(thread, threads):
    """`threads` (the source's, "t" first) as the fork `thread` has them."""
    return [thread + t[1:] for t in threads]


def fails_once(pay):
    """`pay`, failing the first time it is answered (before it pays)."""
    failed = []

    def node(inp):
        if inp.ctx.resume_value is not None and not failed:
            failed.append(inp.ctx.thread_id)
            raise RuntimeError("the card was declined")
        return pay(inp)

    return node


def stopped(store, levels, pay=None, fails=False):
    """The source "t" stopped at the deepest level's question; the Pay is
    held (not released) unless given; with `fails`, its first answered call
    fails."""
    graphs, threads = nest(levels)
    pay = pay or Pay(asks=True)
    parent = compile_level(graphs[0], store, fails_once(pay) if fails else pay)
    assert parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    return parent, graphs, threads, pay


def released_pay():
    pay = Pay(asks=True)
    pay.release.set()
    return pay


def wait_for(condition, what):
    deadline = time.monotonic() + 60
    while not condition():
        assert time.monotonic() < deadline, what
        time.sleep(0.01)


def completed(worker, out):
    worker.join(60)
    assert "error" not in out, out.get("error")
    assert out["result"].status == te.RunStatus.Completed
    return out["result"]


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("levels", list(LEVELS))
@pytest.mark.parametrize("beside", ["another fork", "the source's answer", "an answer on its child", "its delete"])
def test_a_running_fork_holds_nothing_of_its_source(stores, levels, beside):
    """The fork's first resume pays (and waits, paying) while the other
    writer of the source's family acts; both run, and each pays once."""
    mine, other = stores
    parent, graphs, threads, pay = stopped(mine, LEVELS[levels])
    parent.fork("t", "q")
    if beside == "another fork":
        parent.fork("t", "q2")
    fork = in_background(lambda: parent.resume("q", "yes"))
    wait_for(lambda: len(pay.paid) == 1, fork[1])
    second = None
    if beside == "another fork":
        second = in_background(lambda: compile_level(graphs[0], other, pay).resume("q2", "yes"))
    elif beside == "the source's answer":
        second = in_background(lambda: compile_level(graphs[0], other, pay).resume("t", "yes"))
    elif beside == "an answer on its child":
        second = in_background(lambda: compile_level(graphs[-1], other, pay).resume(threads[-1], "yes"))
    else:
        other.delete_thread("t")
        assert other.list("t", 1) == [] and other.list(threads[-1], 1) == []
    if second:
        wait_for(lambda: len(pay.paid) == 2, second[1])
    pay.release.set()
    assert log(completed(*fork)) == ["paid"]
    if second:
        completed(*second)
    expected = {"another fork": "q2", "the source's answer": "t", "an answer on its child": "t"}
    assert sorted(pay.paid) == sorted([on("q", threads)[-1]] + ([on(expected[beside], threads)[-1]] if second else []))


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("levels", list(LEVELS))
@pytest.mark.parametrize("first", ["never resumed", "failed"])
def test_a_fork_goes_on_from_its_own_copies_once_its_source_is_deleted(stores, levels, first):
    mine, other = stores
    parent, _, threads, pay = stopped(mine, LEVELS[levels], released_pay(), fails=first == "failed")
    parent.fork("t", "q")
    if first == "failed":
        with pytest.raises(RuntimeError, match="declined"):
            parent.resume("q", "yes")
    other.delete_thread("t")
    pays_once(parent, pay, threads)


def pays_once(parent, pay, threads):
    """The fork "q" answered: it completes, its deepest child paying once."""
    done = parent.resume("q", "yes")
    assert done.status == te.RunStatus.Completed and log(done) == ["paid"]
    assert pay.paid == [on("q", threads)[-1]]
    return done


def legacy_fork(store, source="t", target="q"):
    """A fork as an earlier release saved it: the source's newest checkpoint
    copied into `target` alone, its records naming the source's threads."""
    src = store.load_latest(source)
    cp = store.load_by_id(src.id)
    cp.id = te.Checkpoint.generate_id()
    cp.thread_id = target
    cp.parent_id = src.id
    meta = dict(cp.metadata)
    meta["source"] = "fork"
    meta.pop("claim", None)
    meta.pop("subgraph_of", None)
    cp.metadata = meta
    store.save(cp)


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("levels", list(LEVELS))
@pytest.mark.parametrize("then", ["resumed", "failed, then its source deleted", "its source deleted first"])
def test_a_fork_an_earlier_release_made(stores, levels, then):
    """Resumed while its source stands, it copies the children and pays once;
    it keeps its copies for a resume after a failure, whatever became of the
    source. One whose source went first is refused, naming what went and
    what to do, with nothing run or saved."""
    mine, other = stores
    parent, _, threads, pay = stopped(mine, LEVELS[levels], released_pay(), fails=then.startswith("failed"))
    legacy_fork(mine)
    if then == "its source deleted first":
        other.delete_thread("t")
        before = {t: [cp.id for cp in mine.list(t, 10)] for t in on("q", threads)}
        with pytest.raises(RuntimeError) as refused:
            parent.resume("q", "yes")
        said = str(refused.value)
        assert SOURCE_GONE in said and f"thread '{threads[1]}'" in said, said
        assert "nothing was run or saved" in said and "update_state" in said, said
        assert {t: [cp.id for cp in mine.list(t, 10)] for t in on("q", threads)} == before
        assert pay.paid == []
        return
    if then.startswith("failed"):
        with pytest.raises(RuntimeError, match="declined"):
            parent.resume("q", "yes")
        other.delete_thread("t")
    pays_once(parent, pay, threads)


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("levels", ["1-send", "2-edge-send"])
def test_a_fork_without_its_childs_copy_is_refused_not_started_over(stores, levels):
    """As a fork whose process stopped between saving the fork's checkpoint
    and its copies leaves it: the resume names the missing child thread and
    runs nothing; deleted and forked again, the fork pays once."""
    mine, _ = stores
    parent, _, threads, pay = stopped(mine, LEVELS[levels], released_pay())
    parent.fork("t", "q")
    for t in on("q", threads)[1:]:
        mine.delete_thread(t)
    newest = mine.list("q", 1)[0].id
    with pytest.raises(RuntimeError) as refused:
        parent.resume("q", "yes")
    said = str(refused.value)
    assert f"thread '{on('q', threads)[1]}', which has no checkpoints" in said, said
    assert "nothing was run or saved" in said and "fork again" in said, said
    assert mine.list("q", 1)[0].id == newest and pay.paid == []
    mine.delete_thread("q")
    parent.fork("t", "q")
    pays_once(parent, pay, threads)


# A worker process: resumes the fork "q" with "yes" and is killed while its
# deepest child pays.
WORKER = """
import sys, time
import tarnel_engine as te
from test_subgraph_answers_in_depth import compile_level, nest
import test_forks_stand_alone as case
kind, where, levels = sys.argv[1:]
# A short hold period: seen from another pid namespace, its hold lapses soon.
store = te.SqliteCheckpointStore(where, hold_period=1) if kind == "sqlite" else \
    te.PostgresCheckpointStore(where, 1, hold_period=1)
def pay(inp):
    if inp.ctx.resume_value is None:
        raise te.NodeInterrupt("pay?", {})
    print("paying", flush=True)
    time.sleep(600)
engine = compile_level(nest(case.LEVELS[levels])[0][0], store, pay)
engine.resume("q", "yes")
"""


@pytest.mark.parametrize("stores", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("levels", ["1-edge", "3-send-edge-send"])
@pytest.mark.parametrize("pids", ["shared", pytest.param("own", marks=needs_namespaces)])
def test_a_fork_whose_first_resume_was_killed_recovers_without_its_source(stores, levels, pids, tmp_path, request):
    mine, other = stores
    kind = "sqlite" if isinstance(mine, te.SqliteCheckpointStore) else "postgres"
    where = str(tmp_path / "cp.db") if kind == "sqlite" else request.getfixturevalue("pg_dsn")
    parent, graphs, threads, pay = stopped(mine, LEVELS[levels], released_pay())
    parent.fork("t", "q")
    argv = [sys.executable, "-c", WORKER, kind, where, levels]
    if pids == "own":
        argv = ["unshare", "--pid", "--fork", "--mount-proc", *argv]
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        assert proc.stdout.readline().strip() == "paying", proc.stderr.read()
    finally:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(30)
    other.delete_thread("t")
    # The killed worker's hold is seen gone at once where its pid can be
    # seen; from another pid namespace it lapses with the hold period.
    if pids == "own":
        time.sleep(1.5)
    done = pays_once(parent, pay, threads)
    assert json.dumps(done.output["channels"]["log"]["value"]) == '["paid"]'


# A racing process: for `seconds`, forks "t" into "q", answers the fork and
# deletes it, each step refused or not as the other process's steps fall.
RACER = """
import json, sys, time
import tarnel_engine as te
from test_subgraph_answers_in_depth import compile_level, nest
import test_forks_stand_alone as case
kind, where, levels, seconds = sys.argv[1:]
store = te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 1)
paid = []
def pay(inp):
    if inp.ctx.resume_value is None:
        raise te.NodeInterrupt("pay?", {})
    paid.append(inp.ctx.thread_id)
    return [te.ChannelWrite("log", "paid")]
engine = compile_level(nest(case.LEVELS[levels])[0][0], store, pay)
faults, forked, answered = [], 0, 0
print("ready", flush=True)
sys.stdin.readline()
end = time.monotonic() + float(seconds)
while time.monotonic() < end:
    try:
        engine.fork("t", "q")
        forked += 1
    except RuntimeError:
        pass
    before = len(paid)
    try:
        if engine.resume("q", "yes").status == te.RunStatus.Completed:
            answered += 1
    except RuntimeError as e:
        if len(paid) > before or "was answered on thread" in str(e):
            faults.append(str(e))
    try:
        store.delete_thread("q")
    except RuntimeError:
        pass
print(json.dumps({"faults": faults, "forked": forked, "answered": answered}), flush=True)
"""


@pytest.mark.parametrize("stores", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("levels", ["1-send", "2-edge-send"])
def test_forks_into_one_thread_from_two_processes(stores, levels, tmp_path, request):
    """Of two forks into one thread at once one is refused, leaving nothing
    of it on the thread's children: an answer on the fork that won is never
    refused for the loser's copies, and never pays and then fails."""
    mine, _ = stores
    kind = "sqlite" if isinstance(mine, te.SqliteCheckpointStore) else "postgres"
    where = str(tmp_path / "cp.db") if kind == "sqlite" else request.getfixturevalue("pg_dsn")
    stopped(mine, LEVELS[levels], released_pay())
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = [subprocess.Popen([sys.executable, "-c", RACER, kind, where, levels, "8"], env=env, stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    for p in procs:
        assert p.stdout.readline().strip() == "ready", p.stderr.read()
    results = results_of(procs)
    assert [r["faults"] for r in results] == [[], []], results
    assert sum(r["answered"] for r in results) > 0, results
