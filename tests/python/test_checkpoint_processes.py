"""Several processes on one durable store: no update is lost when they run
the same thread, and any number of them can open one SQLite file or one new
PostgreSQL database at once, whatever the server's default isolation."""

import os
import pathlib
import subprocess
import sys
import time

import pytest
from checkpoint_helpers import pg_database, with_isolation

import tarnel_engine as te

WORKER = pathlib.Path(__file__).with_name("checkpoint_worker.py")


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_processes")


# Session defaults a server, role or database may set; the store's checks
# must hold under each.
ISOLATIONS = ["repeatable read", "serializable"]


@pytest.fixture
def fresh_pg_dsn():
    yield from pg_database("tarnel_py_fresh")


@pytest.fixture(params=["sqlite", "postgres", *(f"postgres, {level}" for level in ISOLATIONS)])
def durable(request, tmp_path):
    """(kind, where, a store of the test's own on the same database)."""
    if request.param == "sqlite":
        path = str(tmp_path / "shared.db")
        return "sqlite", path, te.SqliteCheckpointStore(path)
    dsn = request.getfixturevalue("pg_dsn")
    if ", " in request.param:
        dsn = with_isolation(dsn, request.param.split(", ")[1])
    store = te.PostgresCheckpointStore(dsn, 1)
    for t in ("shared", "w0", "w1", "w2"):
        store.delete_thread(t)
    return "postgres", dsn, store


def start_workers(kind, where, threads, runs, start_at=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    procs = []
    for i, thread in enumerate(threads):
        argv = [sys.executable, str(WORKER), kind, where, f"w{i}", str(runs), thread]
        if start_at is not None:
            argv.append(repr(start_at))
        procs.append(subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
    outcomes = []
    for p in procs:
        out, err = p.communicate(timeout=110)
        assert p.returncode == 0, err
        outcomes.append(int(out))
    return outcomes


def test_processes_on_one_thread_lose_no_update(durable):
    kind, where, store = durable
    workers, runs = 3, 25
    start_workers(kind, where, ["shared"] * workers, runs, start_at=time.time() + 1.0)
    log = store.load_latest("shared").channel_values["log"]
    expected = sorted(f"w{w}-{i}" for w in range(workers) for i in range(runs))
    assert sorted(log) == expected
    history = store.list("shared", 100000)
    for newer, older in zip(history, history[1:]):
        assert newer.parent_id == older.id


def test_processes_on_their_own_threads_never_conflict(durable):
    kind, where, store = durable
    conflicts = start_workers(kind, where, ["w0", "w1", "w2"], 10, start_at=time.time() + 1.0)
    assert conflicts == [0, 0, 0]
    for w in range(3):
        assert store.load_latest(f"w{w}").channel_values["log"] == [f"w{w}-{i}" for i in range(10)]


# Another process holding a write transaction on a file still in rollback
# mode: SQLite refuses the switch to WAL at once, without the busy handler.
HOLDER = """
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("CREATE TABLE IF NOT EXISTS other (x)")
db.execute("BEGIN IMMEDIATE")
db.execute("INSERT INTO other VALUES (1)")
print("held", flush=True)
time.sleep(0.5)
db.execute("COMMIT")
"""


def test_opening_waits_for_another_process_writing_the_file(tmp_path):
    path = str(tmp_path / "busy.db")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        store = te.SqliteCheckpointStore(path)
    finally:
        holder.communicate(timeout=60)
    assert holder.returncode == 0
    cp = te.Checkpoint()
    cp.id, cp.thread_id = te.Checkpoint.generate_id(), "t"
    store.save(cp)
    assert store.load_latest("t").id == cp.id


# Another process holding the file's write lock until told to let go (a
# line on its stdin): on a file in rollback mode, or on a store's file (WAL).
HOLDS_ON = """
import sqlite3, sys
db = sqlite3.connect(sys.argv[1], isolation_level=None)
if sys.argv[2] == "wal":
    db.execute("PRAGMA journal_mode=WAL")
db.execute("CREATE TABLE IF NOT EXISTS other (x)")
db.execute("BEGIN IMMEDIATE")
db.execute("INSERT INTO other VALUES (1)")
print("held", flush=True)
sys.stdin.readline()
db.execute("COMMIT")
"""


@pytest.mark.parametrize("mode", ["rollback", "wal"])
def test_opening_a_file_locked_past_the_bound_names_the_file_and_what_to_do(tmp_path, mode):
    path = str(tmp_path / "locked.db")
    if mode == "wal":
        te.SqliteCheckpointStore(path)
    holder = subprocess.Popen([sys.executable, "-c", HOLDS_ON, path, mode], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        started = time.monotonic()
        with pytest.raises(RuntimeError) as refused:
            te.SqliteCheckpointStore(path)
        took = time.monotonic() - started
    finally:
        holder.communicate("go\n", timeout=60)
    assert str(refused.value) == (f"SqliteCheckpointStore: waited 5 s for the lock of '{path}': database is locked "
                                  "(another connection or process holds it; open the store again once it lets go)")
    assert 4.5 < took < 30.0, took
    # Once it lets go, opening again works.
    store = te.SqliteCheckpointStore(path)
    cp = te.Checkpoint()
    cp.id, cp.thread_id = te.Checkpoint.generate_id(), "t"
    store.save(cp)
    assert store.load_latest("t").id == cp.id


@pytest.mark.parametrize("round_", range(3))
def test_processes_open_one_new_sqlite_file_at_once(tmp_path, round_):
    path = str(tmp_path / "opened-at-once.db")
    threads = [f"w{i}" for i in range(8)]
    start_workers("sqlite", path, threads, 1, start_at=time.time() + 1.5)
    store = te.SqliteCheckpointStore(path)
    for i, thread in enumerate(threads):
        assert store.load_latest(thread).channel_values["log"] == [f"w{i}-0"]


@pytest.mark.parametrize("isolation", ISOLATIONS)
def test_processes_open_one_new_postgres_database_at_once(fresh_pg_dsn, isolation):
    dsn = with_isolation(fresh_pg_dsn, isolation)
    threads = [f"w{i}" for i in range(6)]
    start_workers("postgres", dsn, threads, 1, start_at=time.time() + 1.5)
    store = te.PostgresCheckpointStore(dsn, 1)
    for i, thread in enumerate(threads):
        assert store.load_latest(thread).channel_values["log"] == [f"w{i}-0"]
