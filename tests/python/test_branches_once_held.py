"""A branch (resume_from of an older question) works from its thread as it
stands once it holds it: raced by another process's writers of the thread,
it either runs and its payment is in the thread's history, or it is refused
having paid nothing. A branch of a parent is a branch at every level of its
subgraphs: each child goes on from the checkpoint the branch's records name,
however its own thread went on since."""

import json
import os
import subprocess
import sys

import pytest

import tarnel_engine as te
from checkpoint_helpers import open_store_pair, pg_database
from test_subgraph_answers_in_depth import compile_level, log, nest
from test_thread_hold_reach import Pay
from test_thread_hold_reach import released  # noqa: F401 - every Pay let go of as its test ends
from test_thread_holds import needs_namespaces

KINDS = ["memory", "sqlite", "postgres", "docs"]  # "docs": the Python store checkpoint-stores.md shows
LEVELS = {
    "1-edge": ["edge"],
    "1-send": ["send"],
    "2-edge-send": ["edge", "send"],
    "2-send-edge": ["send", "edge"],
    "3-edge": ["edge", "edge", "edge"],
    "3-send-edge-send": ["send", "edge", "send"],
}


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_branches_once_held")


@pytest.fixture
def stores(request, tmp_path):
    """Two store objects of one kind on one file or database; the in-memory
    store and the Python store are one object twice. The threads the tests
    write, and their children, are deleted first."""
    return open_store_pair(request, tmp_path, request.param, threads=["t"])


def question_of(store):
    """The id of "t"'s newest checkpoint, the question its run stopped at."""
    return store.list("t", 1)[0].id


@pytest.mark.parametrize("stores", KINDS, indirect=True)
@pytest.mark.parametrize("levels", list(LEVELS))
@pytest.mark.parametrize("then", ["answered through the parent",
                                  "answered on the child's thread, the parent edited",
                                  "answered on the child's thread, the parent resumed"])
def test_a_branch_of_the_parent_is_a_branch_at_every_level(stores, levels, then):
    """Once the thread went on past its question `q`, resume_from(t, q, v)
    answers the deepest child again, on purpose, and pays once more."""
    mine, other = stores
    pay = Pay(asks=True)
    pay.release.set()
    graphs, threads = nest(LEVELS[levels])
    parent = compile_level(graphs[0], mine, pay)
    assert parent.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    q = question_of(mine)
    if then == "answered through the parent":
        assert parent.resume("t", "yes").status == te.RunStatus.Completed
    else:
        child = compile_level(graphs[-1], other, pay).resume(threads[-1], "yes")
        assert child.status == te.RunStatus.Completed
        if then.endswith("edited"):
            parent.update_state("t", {"log": ["edited"]})
        else:
            assert parent.resume("t").status == te.RunStatus.Completed
    assert pay.paid == [threads[-1]]
    branch = parent.resume_from(te.RunConfig(thread_id="t"), q, "again")
    assert branch.status == te.RunStatus.Completed and log(branch) == ["paid"]
    assert pay.paid == [threads[-1], threads[-1]]


# A worker process: for `seconds`, either branches from "t"'s question
# `at` again and again, or writes "t" (an edit, or a new turn and its
# answer, in turn). Prints every attempt that paid and then failed.
WORKER = """
import json, sys, time
import tarnel_engine as te
from test_subgraph_answers_in_depth import compile_level, nest
kind, where, shape, role, at, seconds = sys.argv[1:]
store = te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 1)
paid = []
def pay(inp):
    if inp.ctx.resume_value is None:
        raise te.NodeInterrupt("pay?", {})
    paid.append(inp.ctx.thread_id)
    return [te.ChannelWrite("log", "paid")]
engine = compile_level(nest(["edge"] if shape == "subgraph" else [])[0][0], store, pay)
lost, ran, refused = [], 0, 0
print("ready", flush=True)
sys.stdin.readline()
end = time.monotonic() + float(seconds)
turn = 0
while time.monotonic() < end:
    turn += 1
    before = len(paid)
    try:
        if role == "branch":
            engine.resume_from(te.RunConfig(thread_id="t"), at, "again")
        elif turn % 2:
            engine.update_state("t", {"log": ["edit"]})
        else:
            engine.run(te.RunConfig(thread_id="t", resume_if_exists=True))
            before = len(paid)
            engine.resume("t", "yes")
        ran += 1
    except RuntimeError as e:
        refused += 1
        if len(paid) > before:
            lost.append(str(e))
print(json.dumps({"lost": lost, "ran": ran, "refused": refused}), flush=True)
"""


def worker(kind, where, shape, role, at, seconds, own_namespace):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    argv = [sys.executable, "-c", WORKER, kind, where, shape, role, at, str(seconds)]
    if own_namespace:
        argv = ["unshare", "--pid", "--fork", "--mount-proc", *argv]
    proc = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    assert proc.stdout.readline().strip() == "ready", proc.stderr.read()
    return proc


def results_of(procs):
    """Lets the ready worker processes go at once; what each printed last."""
    for p in procs:
        p.stdin.write("go\n")
        p.stdin.flush()
    results = []
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err
        results.append(json.loads(out))
    return results


@pytest.mark.parametrize("stores", ["sqlite", "postgres"], indirect=True)
@pytest.mark.parametrize("shape,pids", [("plain", "shared"), ("subgraph", "shared"),
                                        pytest.param("subgraph", "own", marks=needs_namespaces)])
def test_a_branch_raced_by_the_threads_writers_pays_only_what_it_saves(stores, shape, pids, tmp_path, request):
    """No attempt of either process pays and then fails: a writer that comes
    between a branch's read and its hold is seen once the branch holds."""
    mine, _ = stores
    kind = "sqlite" if isinstance(mine, te.SqliteCheckpointStore) else "postgres"
    where = str(tmp_path / "cp.db") if kind == "sqlite" else request.getfixturevalue("pg_dsn")
    pay = Pay(asks=True)
    pay.release.set()
    engine = compile_level(nest(["edge"] if shape == "subgraph" else [])[0][0], mine, pay)
    assert engine.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    q = question_of(mine)
    assert engine.resume("t", "yes").status == te.RunStatus.Completed
    own = pids == "own"
    procs = [worker(kind, where, shape, role, q, 8, own) for role in ("branch", "writer")]
    results = results_of(procs)
    branch, writer = results
    assert branch["lost"] == [] and writer["lost"] == [], results
    assert branch["ran"] > 0, results
