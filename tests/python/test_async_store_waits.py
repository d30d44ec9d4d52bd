"""An awaitable run whose checkpoint store waits for the database (another
connection holds SQLite's write lock, another session holds the thread's
PostgreSQL save lock) holds only itself: the other awaitable runs of the
process go on meanwhile, the waiting run saves once the lock is let go, and
its cancel ends its wait."""

import asyncio
import sqlite3
import threading
import time

import pytest
import tarnel_engine as te
from checkpoint_helpers import pg_database
from test_postgres_cancels import counting_engine

HOLD = 2.0  # how long the lock is held, well within SQLite's 5 s busy timeout
BOUND = HOLD / 4  # what the unrelated run may take meanwhile


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_store_waits")


class SqliteWriter:
    """Another connection to the store's file, holding its write lock."""

    def __init__(self, path):
        self.conn = sqlite3.connect(path, isolation_level=None, check_same_thread=False)

    def take(self, thread_id):
        self.conn.execute("BEGIN IMMEDIATE")

    def let_go(self):
        self.conn.execute("COMMIT")
        self.conn.close()


class PostgresSession:
    """Another session holding a thread's save lock: the transaction-scoped
    advisory lock the store's saves of that thread queue on."""

    def __init__(self, dsn):
        import psycopg

        self.conn = psycopg.connect(dsn)

    def take(self, thread_id):
        self.conn.execute("SELECT pg_advisory_xact_lock(1952543342, hashtext(%s))", (thread_id,))

    def let_go(self):
        self.conn.commit()
        self.conn.close()


def locked_store(request, tmp_path, kind):
    """A store of `kind`, and another connection that can hold its lock."""
    if kind == "sqlite":
        path = str(tmp_path / "cp.db")
        return te.SqliteCheckpointStore(path), SqliteWriter(path)
    dsn = request.getfixturevalue("pg_dsn")
    return te.PostgresCheckpointStore(dsn, 2), PostgresSession(dsn)


def run_ended(engine):
    """Whether the engine has no run in progress (resizing its pool is
    refused while one is)."""
    try:
        engine.set_worker_count(1)
        return True
    except RuntimeError:
        return False


async def until_waiting(run):
    """Gives the run time to reach its first save, which waits on the lock."""
    await asyncio.sleep(0.3)
    assert not run.done()


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_store_wait_holds_only_its_own_run(request, tmp_path, kind):
    store, other = locked_store(request, tmp_path, kind)
    waiting = counting_engine(store)
    unrelated = counting_engine(te.InMemoryCheckpointStore())
    other.take("waits")
    timer = threading.Timer(HOLD, other.let_go)
    timer.start()

    async def main():
        blocked = asyncio.ensure_future(waiting.run_async(te.RunConfig(thread_id="waits")))
        await until_waiting(blocked)
        started = time.monotonic()
        result = await unrelated.run_async(te.RunConfig(thread_id="goes on"))
        took = time.monotonic() - started
        assert result.output["channels"]["n"]["value"] == 2
        return took, blocked.done(), await blocked

    try:
        took, saved_meanwhile, result = asyncio.run(main())
    finally:
        timer.join()
    assert took < BOUND, f"the unrelated run took {took:.2f} s while another run's save waited {HOLD} s"
    assert not saved_meanwhile
    assert result.output["channels"]["n"]["value"] == 2
    latest = store.load_latest("waits")
    assert latest is not None and latest.id == result.checkpoint_id and not latest.next_nodes


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_cancel_ends_the_run_s_store_wait(request, tmp_path, kind):
    store, other = locked_store(request, tmp_path, kind)
    engine = counting_engine(store)
    other.take("cancelled")

    async def main():
        blocked = asyncio.ensure_future(engine.run_async(te.RunConfig(thread_id="cancelled")))
        await until_waiting(blocked)
        blocked.cancel()
        started = time.monotonic()
        while not run_ended(engine) and time.monotonic() - started < 2 * HOLD:
            await asyncio.sleep(0.02)
        return time.monotonic() - started

    try:
        took = asyncio.run(main())
        assert took < BOUND, f"the cancelled run went on waiting for {took:.2f} s"
    finally:
        other.let_go()
    assert store.load_latest("cancelled") is None
