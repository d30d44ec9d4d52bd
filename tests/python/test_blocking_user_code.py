"""A reducer or condition of an awaitable run with a SQLite or PostgreSQL
store runs on a store thread, and one that blocks holds only its own run,
however many block at once: more of them than the store threads one store
object's work may take (min(32, CPUs + 4)) leave the other runs of that
store object going, and runs that wait for one another there meet."""

import asyncio
import pathlib
import sys
import threading
import time

import pytest
import tarnel_engine as te
from checkpoint_helpers import pg_database
from test_postgres_cancels import counting_engine

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "benchmarks"))
from blocking_callbacks import BASE, gated  # noqa: E402

BLOCKING = BASE + 4  # more blocking runs than one store object's share of the store threads
HOLD = 20.0  # how long user code blocks at most, should the test's own release not come


def blocking_engine(store, where, block):
    """The benchmark's graph of one node writing `n` through a reducer and
    routing through a condition; `block()` is called in the one `where`
    names."""

    def reducer(current, incoming):
        block()
        return incoming

    def condition(state):
        block()
        return "end"

    return gated(store, **{where: {"reducer": reducer, "condition": condition}[where]})


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_user_code")


@pytest.fixture(params=["sqlite", "postgres"])
def store(request, tmp_path):
    if request.param == "sqlite":
        return te.SqliteCheckpointStore(str(tmp_path / "cp.db"))
    return te.PostgresCheckpointStore(request.getfixturevalue("pg_dsn"), 8)


@pytest.mark.parametrize("where", ["condition", "reducer"])
def test_blocking_user_code_holds_up_no_other_run_of_its_store(store, where):
    entered, released = threading.Semaphore(0), threading.Event()
    let_go_in_time = []

    def block():
        entered.release()
        let_go_in_time.append(released.wait(HOLD))

    blocking, quick = blocking_engine(store, where, block), counting_engine(store)

    async def main():
        held = [asyncio.ensure_future(blocking.run_async(te.RunConfig(thread_id=f"{where}-blocks-{i}")))
                for i in range(BLOCKING)]
        until = time.monotonic() + HOLD / 2
        reached = await asyncio.to_thread(
            lambda: sum(entered.acquire(timeout=max(0.0, until - time.monotonic())) for _ in range(BLOCKING)))
        quick_runs = await asyncio.gather(*(quick.run_async(te.RunConfig(thread_id=f"{where}-quick-{i}"))
                                            for i in range(20)))
        released.set()
        return reached, quick_runs, await asyncio.gather(*held)

    reached, quick_runs, held = asyncio.run(main())
    assert reached == BLOCKING, f"{reached} of {BLOCKING} blocking {where}s were reached while the others blocked"
    assert let_go_in_time == [True] * BLOCKING, "the quick runs waited for the blocking ones"
    assert all(r.output["channels"]["n"]["value"] == 2 for r in quick_runs)
    assert all(r.output["channels"]["n"]["value"] == 1 for r in held)


@pytest.mark.parametrize("where", ["condition", "reducer"])
def test_runs_that_wait_for_one_another_in_user_code_meet(store, where):
    meeting = threading.Barrier(BLOCKING, timeout=HOLD)

    engine = blocking_engine(store, where, meeting.wait)

    async def main():
        return await asyncio.gather(*(engine.run_async(te.RunConfig(thread_id=f"{where}-meets-{i}"))
                                      for i in range(BLOCKING)), return_exceptions=True)

    results = asyncio.run(main())
    failed = [r for r in results if isinstance(r, BaseException)]
    assert not failed, f"{len(failed)} of {BLOCKING} runs failed, the first: {failed[0]!r}"
    assert not meeting.broken
