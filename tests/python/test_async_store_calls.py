"""What the checkpoint store of awaitable runs can count on. A store written
in Python is called one call at a time, every call on one OS thread, however
many runs are in flight. A run's cancel ends at once its store wait that
records nothing it did and gives its store thread back, so runs on another
store never wait for it; a wait that nobody cancels ends at the store's
timeout, time spent queueing behind other runs' waits included."""

import asyncio
import collections
import contextvars
import sqlite3
import threading
import time

import pytest
import tarnel_engine as te
from test_async_store_waits import PostgresSession, SqliteWriter, pg_dsn, run_ended  # noqa: F401 - pg_dsn: fixture
from test_postgres_cancels import counting_engine

RUNS = 40
HOLD = 4.0  # how long a lock is held at most, should the test's own let-go not come
BOUND = 1.0  # what an unrelated run, or the end of a cancelled one, may take meanwhile


class JournalingStore(te.CheckpointStore):
    """A store as a user would write one: one sqlite3 connection, each save
    its own transaction, and checkpoints kept in memory for the loads. It
    records how many of its calls overlap and which OS threads call it for
    each graph thread."""

    def __init__(self, path):
        super().__init__()
        self.db = sqlite3.connect(path, isolation_level=None, check_same_thread=False)
        self.db.execute("CREATE TABLE saves (thread_id TEXT, checkpoint_id TEXT)")
        self.by_id, self.latest = {}, {}
        self.gate = threading.Lock()
        self.inside = self.most_inside = 0
        self.os_threads = collections.defaultdict(set)

    def call(self, thread_id, work):
        with self.gate:
            self.inside += 1
            self.most_inside = max(self.most_inside, self.inside)
            self.os_threads[thread_id].add(threading.get_ident())
        try:
            time.sleep(0.001)  # lets another thread in, were it let
            return work()
        finally:
            with self.gate:
                self.inside -= 1

    def save(self, cp):
        def journal():
            self.db.execute("BEGIN IMMEDIATE")
            self.db.execute("INSERT INTO saves VALUES (?, ?)", (cp.thread_id, cp.id))
            time.sleep(0.001)
            self.db.execute("COMMIT")
            self.by_id[cp.id] = self.latest[cp.thread_id] = cp

        self.call(cp.thread_id, journal)

    def load_latest(self, thread_id):
        return self.call(thread_id, lambda: self.latest.get(thread_id))

    def load_by_id(self, checkpoint_id):
        return self.by_id.get(checkpoint_id)

    def list(self, thread_id, limit):
        return [cp for cp in self.by_id.values() if cp.thread_id == thread_id][:limit]

    def delete_thread(self, thread_id):
        self.latest.pop(thread_id, None)


def test_calls_into_a_python_store_never_overlap(tmp_path):
    store = JournalingStore(str(tmp_path / "journal.db"))
    engine = counting_engine(store)

    async def main():
        return await asyncio.gather(*(engine.run_async(te.RunConfig(thread_id=f"t{i}")) for i in range(RUNS)),
                                    return_exceptions=True)

    results = asyncio.run(main())
    failed = [r for r in results if isinstance(r, BaseException)]
    assert failed == [], f"{len(failed)} of {RUNS} runs failed, the first: {failed[0]!r}"
    assert store.most_inside == 1
    assert {len(threads) for threads in store.os_threads.values()} == {1}
    journal = collections.Counter(t for (t,) in store.db.execute("SELECT thread_id FROM saves"))
    for i, result in enumerate(results):
        assert result.output["channels"]["n"]["value"] == 2
        assert store.latest[f"t{i}"].id == result.checkpoint_id
        assert journal[f"t{i}"] == sum(cp.thread_id == f"t{i}" for cp in store.by_id.values()) >= 3


class Lock:
    """Another connection or session holding the lock that a store of `kind`
    waits for, let go of once (by the test, or after HOLD at the latest)."""

    def __init__(self, request, tmp_path, kind, thread_ids, hold):
        if kind == "sqlite":
            self.path = path = str(tmp_path / "locked.db")
            self.store, self.other = te.SqliteCheckpointStore(path), SqliteWriter(path)
            self.unrelated = te.SqliteCheckpointStore(str(tmp_path / "unrelated.db"))
        else:
            dsn = request.getfixturevalue("pg_dsn")
            self.store, self.other = te.PostgresCheckpointStore(dsn, 8), PostgresSession(dsn)
            self.unrelated = te.PostgresCheckpointStore(dsn, 2)
        # SQLite's lock is the file's: one transaction holds it for all.
        for thread_id in thread_ids[:1] if kind == "sqlite" else thread_ids:
            self.other.take(thread_id)
        self.taken = bool(thread_ids)
        self.once = threading.Lock()
        self.let_go_at = time.monotonic() + hold
        self.timer = threading.Timer(hold, self.let_go)
        self.timer.start()

    def let_go(self):
        if self.once.acquire(blocking=False):
            self.other.let_go() if self.taken else self.other.conn.close()

    def close(self):
        self.timer.cancel()
        self.let_go()


@pytest.fixture
def locked(request, tmp_path):
    made = []

    def make(kind, thread_ids, hold=HOLD):
        made.append(Lock(request, tmp_path, kind, thread_ids, hold))
        return made[-1]

    yield make
    for lock in made:
        lock.close()


async def until_waiting(runs):
    """Gives the runs time to reach their first save, which waits on the lock."""
    await asyncio.sleep(0.5)
    assert not any(run.done() for run in runs)


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_cancelled_store_waits_hold_up_no_other_store(locked, kind):
    threads = [f"{kind}-{i}" for i in range(RUNS)]
    lock = locked(kind, threads)
    engine = counting_engine(lock.store)
    unrelated = counting_engine(lock.unrelated)

    async def main():
        runs = [asyncio.ensure_future(engine.run_async(te.RunConfig(thread_id=t))) for t in threads]
        await until_waiting(runs)
        for run in runs:
            run.cancel()
        started = time.monotonic()
        result = await unrelated.run_async(te.RunConfig(thread_id="unrelated"))
        took = time.monotonic() - started
        assert result.output["channels"]["n"]["value"] == 2
        while not run_ended(engine) and time.monotonic() - started < HOLD:
            await asyncio.sleep(0.01)
        return took, time.monotonic() - started

    took, ended = asyncio.run(main())
    still_locked = time.monotonic() < lock.let_go_at
    lock.close()
    assert took < BOUND, f"the unrelated run took {took:.2f} s while cancelled runs waited on another store"
    assert ended < BOUND and still_locked, f"the cancelled runs went on waiting for {ended:.2f} s"
    assert all(lock.store.load_latest(t) is None for t in threads)

    async def again():
        return await asyncio.gather(*(engine.run_async(te.RunConfig(thread_id=t)) for t in threads))

    for thread_id, result in zip(threads, asyncio.run(again())):
        assert result.output["channels"]["n"]["value"] == 2
        assert lock.store.load_latest(thread_id).id == result.checkpoint_id


def test_queued_store_waits_end_at_the_busy_timeout(locked):
    """Each store call of a run waits 5 s in all, however many calls queue
    for the store's connection: a run's load may wait its 5 s behind
    another's save, its own save 5 s more, never longer."""
    threads = [f"queued-{i}" for i in range(RUNS // 2)]
    lock = locked("sqlite", threads, hold=30.0)  # let go of by the test once every run has ended

    async def one(thread_id):
        started = time.monotonic()
        try:
            await engine.run_async(te.RunConfig(thread_id=thread_id))
            return "saved", time.monotonic() - started
        except RuntimeError as e:
            return str(e), time.monotonic() - started

    async def main():
        return await asyncio.gather(*(one(t) for t in threads))

    engine = counting_engine(lock.store)
    outcomes = asyncio.run(main())
    lock.close()
    expected = f"SqliteCheckpointStore: waited 5 s for the lock of '{lock.path}': database is locked"
    for error, took in outcomes:
        assert error == expected
        assert 4.9 < took < 11.0, f"a run of two store calls waited {took:.2f} s on a store whose timeout is 5 s"
    assert all(lock.store.load_latest(t) is None for t in threads)
    assert all(engine.run(te.RunConfig(thread_id=t)).output["channels"]["n"]["value"] == 2 for t in threads)


def test_cancelled_runs_queued_behind_waiting_runs_end_at_once(locked):
    """Runs queued behind other runs' saves that wait on a locked file (for
    the connection, or for a store thread behind that store's other work)
    end at their cancel, saving nothing; the runs ahead go on waiting and
    save once the lock comes free."""
    ahead = [f"ahead-{i}" for i in range(RUNS // 2)]
    behind = [f"behind-{i}" for i in range(RUNS // 2)]
    lock = locked("sqlite", ahead, hold=30.0)  # let go of by the test
    waiting, cancelled = counting_engine(lock.store), counting_engine(lock.store)

    async def main():
        first = [asyncio.ensure_future(waiting.run_async(te.RunConfig(thread_id=t))) for t in ahead]
        await until_waiting(first)
        queued = [asyncio.ensure_future(cancelled.run_async(te.RunConfig(thread_id=t))) for t in behind]
        await asyncio.sleep(0.3)
        for run in queued:
            run.cancel()
        started = time.monotonic()
        while not run_ended(cancelled) and time.monotonic() - started < HOLD:
            await asyncio.sleep(0.01)
        ended = time.monotonic() - started
        still_waiting = not any(run.done() for run in first)
        lock.let_go()
        return ended, still_waiting, await asyncio.gather(*first)

    ended, still_waiting, results = asyncio.run(main())
    assert ended < BOUND and still_waiting, f"the cancelled runs went on waiting for {ended:.2f} s"
    assert all(lock.store.load_latest(t) is None for t in behind)
    for thread_id, result in zip(ahead, results):
        assert result.output["channels"]["n"]["value"] == 2
        assert lock.store.load_latest(thread_id).id == result.checkpoint_id


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
@pytest.mark.parametrize("awaitable", [False, True], ids=["sync", "awaitable"])
@pytest.mark.parametrize("held", [False, True], ids=["free", "locked"])
def test_a_cancelled_run_saves_what_it_did_only_if_the_lock_comes_at_once(locked, kind, awaitable, held):
    """A run whose token is cancelled before it starts still saves its input
    checkpoint when it can do so at once; when another connection holds the
    lock, that save, which records nothing the run did, gives up at once
    instead of waiting, nothing of it kept, and the thread runs cleanly
    afterwards. (The save of a step the run completed waits: see
    test_cancelled_saves.py.)"""
    thread_id = f"cancelled-{awaitable}-{held}"  # the PostgreSQL database serves the whole module
    lock = locked(kind, [thread_id] if held else [])
    engine = counting_engine(lock.store)
    config = te.RunConfig(thread_id=thread_id)
    config.cancel_token = te.CancelToken()
    config.cancel_token.cancel()

    async def awaited():
        return await engine.run_async(config)

    started = time.monotonic()
    with pytest.raises(RuntimeError, match="run cancelled"):
        asyncio.run(awaited()) if awaitable else engine.run(config)
    took = time.monotonic() - started
    lock.close()
    assert took < BOUND, f"the cancelled run's save waited {took:.2f} s"
    latest = lock.store.load_latest(thread_id)
    if held:
        assert latest is None
    else:
        assert latest is not None and list(latest.next_nodes) == ["a"]
    again = te.RunConfig(thread_id=thread_id, resume_if_exists=True)
    assert engine.run(again).output["channels"]["n"]["value"] == 2


CALLER = contextvars.ContextVar("caller", default="unset")


@pytest.mark.parametrize("kind", ["none", "python", "sqlite"])
def test_the_code_of_an_awaitable_run_sees_no_loop_and_no_caller_context(tmp_path, kind):
    seen = collections.defaultdict(set)

    def note(what):
        try:
            asyncio.get_running_loop()
            loop = "running"
        except RuntimeError:
            loop = "none"
        seen[what].add((loop, CALLER.get()))

    class Note(te.GraphNode):
        def run(self, inp):
            note("node")
            return [te.ChannelWrite("log", self.name)]

    registry = te.GraphRegistry()
    registry.register_type("note", lambda name, config, ctx: Note(name))
    registry.register_reducer("joined", lambda cur, new: (note("reducer"), f"{cur}|{new}" if cur else new)[1])
    registry.register_condition("route", lambda state: (note("condition"), "end")[1])
    graph = {"schema_version": 1, "channels": {"log": {"reducer": "joined", "default": ""}},
             "nodes": {"a": {"type": "note"}, "b": {"type": "note"}},
             "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}],
             "conditional_edges": [{"from": "b", "condition": "route", "routes": {"end": "__end__"}}]}
    store = {"none": lambda: None, "python": lambda: JournalingStore(str(tmp_path / "journal.db")),
             "sqlite": lambda: te.SqliteCheckpointStore(str(tmp_path / "cp.db"))}[kind]()
    engine = te.GraphEngine.compile(graph, te.NodeContext(), store, registry)

    async def main():
        CALLER.set("the caller's")
        return await asyncio.gather(*(engine.run_async(te.RunConfig(thread_id=f"t{i}")) for i in range(4)))

    results = asyncio.run(main())
    assert all(r.output["channels"]["log"]["value"] == "a|b" for r in results)
    assert dict(seen) == {what: {("none", "unset")} for what in ("node", "reducer", "condition")}
