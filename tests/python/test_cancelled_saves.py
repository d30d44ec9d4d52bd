"""What a cancelled run keeps. The step whose tasks completed before the
cancel is saved even when another connection or session holds the lock its
save needs: that save waits as any save does, within the store's bound, so
a resume never pays for the step again. What records nothing done (a load,
a call queued behind another's wait) still ends at the cancel. A cancelled
run's last store work ends within the bound, also on PostgreSQL under a
table lock, and the hold it could not let go of is let go of once the lock
comes free, not a hold period later."""

import asyncio
import sqlite3
import threading
import time

import pytest
import tarnel_engine as te
from checkpoint_helpers import pg_database
from test_async_store_waits import PostgresSession, SqliteWriter, run_ended
from test_postgres_cancels import counting_engine

BOUND = 5.0  # a cancelled run's save of what it did waits at most this long
SLACK = 3.0  # what a loaded machine may add to it
AT_ONCE = 1.0  # what "at once" may take on a loaded machine
DROP_RETRY = 1.0  # how often the store's hold keeper tries a failed release again

PAYING = {"schema_version": 1, "channels": {"n": {"default": 0}, "who": {"default": ""}},
          "nodes": {"pay": {"type": "pay"}, "b": {"type": "pay"}},
          "edges": [{"from": "__start__", "to": "pay"}],
          "conditional_edges": [{"from": "pay", "condition": "settle", "routes": {"on": "b"}}]}


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_cancelled_saves")


class TableLock:
    """Another session holding `LOCK TABLE tarnel_checkpoints`: every
    statement of the store on that table waits for it."""

    def __init__(self, dsn):
        import psycopg

        self.conn = psycopg.connect(dsn)

    def take(self, thread_id=None):
        self.conn.execute("LOCK TABLE tarnel_checkpoints IN ACCESS EXCLUSIVE MODE")

    def let_go(self):
        self.conn.commit()
        self.conn.close()


class Paying:
    """An engine whose node `pay` records each time it runs, and whose route
    out of `pay` (run as the step commits, before its save) calls `at_commit`
    with the run's channel `who`: the moment to take a lock and cancel the
    run. `once` makes a callable that does its work the first time only."""

    def __init__(self, store):
        self.store = store
        self.paid = []
        self.at_commit = None
        registry = te.GraphRegistry()
        registry.register_type("pay", lambda name, config, ctx: self.node(name))
        registry.register_condition("settle", self.settle)
        self.engine = te.GraphEngine.compile(PAYING, te.NodeContext(), store, registry)

    def node(self, name):
        paying = self

        class Pay(te.GraphNode):
            def run(self, inp):
                paying.paid.append(name)
                return [te.ChannelWrite("n", inp.state.get("n") + 1)]

        return Pay(name)

    def settle(self, state):
        if self.at_commit:
            self.at_commit(state.get("who"))
        return "on"

    @staticmethod
    def once(work):
        done = []
        return lambda who: done or done.append(work())


def open_lock(request, tmp_path, kind):
    """A store of `kind`, and a maker of another connection or session that
    holds the lock its saves of a thread need."""
    if kind == "sqlite":
        path = str(tmp_path / "cp.db")
        return te.SqliteCheckpointStore(path), lambda: SqliteWriter(path)
    dsn = request.getfixturevalue("pg_dsn")
    return te.PostgresCheckpointStore(dsn, 4), lambda: PostgresSession(dsn)


def whole_store_lock(request, tmp_path, kind):
    """(file or DSN, store, another connection or session) where the other
    one's lock stops every statement of the store: SQLite's write lock, a
    PostgreSQL table lock."""
    if kind == "sqlite":
        where = str(tmp_path / "cp.db")
        return where, te.SqliteCheckpointStore(where), SqliteWriter(where)
    where = request.getfixturevalue("pg_dsn")
    return where, te.PostgresCheckpointStore(where, 4), TableLock(where)


def hold_for(other, thread_id, seconds):
    """Takes the lock now and lets go of it `seconds` later; returns the timer."""
    other.take(thread_id)
    timer = threading.Timer(seconds, other.let_go)
    timer.start()
    return timer


def wait_until(done, limit):
    started = time.monotonic()
    while not done() and time.monotonic() - started < limit:
        time.sleep(0.02)
    return done()


# How the run is cancelled: as its step commits, before the save starts
# (through its token, or by cancelling its future), or through its token a
# moment into the save's wait.
MODES = ["sync-token", "sync-token-while-saving", "awaitable-token", "awaitable-task"]


@pytest.mark.parametrize("hold", [0.3, 2.0])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_step_done_before_the_cancel_is_saved_and_never_paid_again(request, tmp_path, kind, mode, hold):
    store, other = open_lock(request, tmp_path, kind)
    paying = Paying(store)
    thread_id = f"paid-{mode}-{hold}"
    config = te.RunConfig(thread_id=thread_id)
    config.cancel_token = te.CancelToken()
    timers = []
    future = {}

    def cancel_as_the_step_commits():
        timers.append(hold_for(other(), thread_id, hold))
        if mode == "awaitable-task":
            future["loop"].call_soon_threadsafe(future["run"].cancel)
            assert wait_until(config.cancel_token.is_cancelled, AT_ONCE * 5)
        elif mode == "sync-token-while-saving":
            threading.Timer(hold / 2, config.cancel_token.cancel).start()
        else:
            config.cancel_token.cancel()

    paying.at_commit = Paying.once(cancel_as_the_step_commits)

    async def awaited():
        future["loop"] = asyncio.get_running_loop()
        future["run"] = asyncio.ensure_future(paying.engine.run_async(config))
        try:
            await future["run"]
        finally:
            future["ended"] = time.monotonic()
        return None

    try:
        if mode.startswith("sync"):
            with pytest.raises(RuntimeError, match="run cancelled"):
                paying.engine.run(config)
        elif mode == "awaitable-token":
            with pytest.raises(RuntimeError, match="run cancelled"):
                asyncio.run(awaited())
        else:
            with pytest.raises(asyncio.CancelledError):
                asyncio.run(awaited())
            if hold > AT_ONCE:  # the future ended at its cancel, while the save still waited
                assert timers[0].is_alive(), "the cancelled future waited for the run's save"
        assert wait_until(lambda: run_ended(paying.engine), BOUND + SLACK)
    finally:
        for timer in timers:
            timer.join()
    assert paying.paid == ["pay"]
    assert list(paying.engine.get_state(thread_id)["next_nodes"]) == ["b"]

    async def resumed():
        return await paying.engine.resume_async(thread_id)

    result = paying.engine.resume(thread_id) if mode.startswith("sync") else asyncio.run(resumed())
    assert result.output["channels"]["n"]["value"] == 2
    assert paying.paid == ["pay", "b"]


def newest_hold(kind, where, thread_id):
    sql = "SELECT hold_token FROM tarnel_checkpoints WHERE thread_id = {p} ORDER BY seq DESC LIMIT 1"
    if kind == "sqlite":
        with sqlite3.connect(where) as db:
            return db.execute(sql.format(p="?"), (thread_id,)).fetchone()[0]
    import psycopg

    with psycopg.connect(where, autocommit=True) as conn:
        return conn.execute(sql.format(p="%s"), (thread_id,)).fetchone()[0]


# (store kind, the lock another connection or session holds, how long)
PAST_THE_BOUND = {"sqlite file lock": ("sqlite", 8.0), "postgres table lock": ("postgres", 20.0)}


@pytest.mark.parametrize("case", sorted(PAST_THE_BOUND))
def test_a_lock_held_past_the_bound_ends_the_cancelled_run_within_it(request, tmp_path, case):
    """The save gives up at the bound (the step is paid again on resume, as
    after a kill), the run's release of its hold is handed to the store's
    hold keeper, which lets go of it once the lock comes free, and the
    thread then runs on."""
    kind, hold = PAST_THE_BOUND[case]
    where, store, other = whole_store_lock(request, tmp_path, kind)
    paying = Paying(store)
    thread_id = f"past-{case}"
    config = te.RunConfig(thread_id=thread_id)
    config.cancel_token = te.CancelToken()
    timers, cancelled_at = [], []

    def cancel_as_the_step_commits():
        timers.append(hold_for(other, thread_id, hold))
        cancelled_at.append(time.monotonic())
        config.cancel_token.cancel()

    paying.at_commit = Paying.once(cancel_as_the_step_commits)
    try:
        with pytest.raises(RuntimeError, match="run cancelled|database is locked"):
            paying.engine.run(config)
        took = time.monotonic() - cancelled_at[0]
        assert took < BOUND + SLACK, f"the cancelled run ended {took:.2f} s after its cancel"
        assert timers[0].is_alive()
    finally:
        timers[0].join()
    let_go_at = time.monotonic()
    assert wait_until(lambda: newest_hold(kind, where, thread_id) is None, 2 * DROP_RETRY + SLACK), \
        "the hold the cancelled run could not let go of was not let go of once the lock came free"
    assert time.monotonic() - let_go_at < 30.0 / 3  # well within the hold period
    assert paying.paid == ["pay"]
    result = paying.engine.resume(thread_id)
    assert result.output["channels"]["n"]["value"] == 2
    assert paying.paid == ["pay", "pay", "b"]  # the step's save gave up: it ran again
    assert paying.engine.run(te.RunConfig(thread_id=f"{thread_id}-after")).output["channels"]["n"]["value"] == 2


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_cancel_still_ends_at_once_what_records_nothing_done(request, tmp_path, kind):
    """A run whose load waits (on PostgreSQL behind a table lock, on SQLite
    queued for the store's connection behind another run's save waiting on
    the file) ends at its cancel, nothing of it saved."""
    where, store, other = whole_store_lock(request, tmp_path, kind)
    paying = Paying(store)
    thread_id = f"at-once-{kind}"
    timer = hold_for(other, thread_id, 4.0)
    blocker = None
    if kind == "sqlite":  # holds the store's connection while its save waits on the file
        blocker = threading.Thread(target=Paying(store).engine.run, args=(te.RunConfig(thread_id="blocker"),))
        blocker.start()
        time.sleep(0.3)
    config = te.RunConfig(thread_id=thread_id, resume_if_exists=True)
    config.cancel_token = te.CancelToken()
    threading.Timer(0.3, config.cancel_token.cancel).start()
    started = time.monotonic()
    try:
        with pytest.raises(RuntimeError, match="run cancelled"):
            paying.engine.run(config)
        took = time.monotonic() - started
        assert timer.is_alive()
    finally:
        timer.join()
        if blocker:
            blocker.join()
    assert took < 0.3 + AT_ONCE, f"the cancelled run's load went on waiting for {took:.2f} s"
    assert paying.paid == [] and store.load_latest(thread_id) is None


RUNS = 40
# Runs per store object: all of them wait in the condition together, so they
# stay within the store threads one store object's work may take at once
# (the pool's size, min(32, CPUs + 4)).
PER_STORE = 4


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_cancelled_runs_saving_what_they_did_hold_up_no_other_store(request, tmp_path, kind):
    """Forty awaitable runs cancelled as their steps commit (all at once),
    their saves waiting on a lock held 2 s: their futures end at the cancel,
    the saves go on off the caller's loop, a run on another store goes on at
    once meanwhile, and every step is saved. The runs share one file or
    database through ten store objects."""
    opened = [open_lock(request, tmp_path, kind) for _ in range(RUNS // PER_STORE)]
    other = opened[0][1]
    if kind == "sqlite":
        unrelated = counting_engine(te.SqliteCheckpointStore(str(tmp_path / "unrelated.db")))
    else:
        unrelated = counting_engine(te.PostgresCheckpointStore(request.getfixturevalue("pg_dsn"), 2))
    payings = [Paying(store) for store, _ in opened]
    paid = []
    for paying in payings:
        paying.paid = paid
    threads = [f"many-{kind}-{i}" for i in range(RUNS)]
    engine_of = {t: payings[i // PER_STORE].engine for i, t in enumerate(threads)}
    lock = other()
    timers, runs = [], {}
    configs = {t: te.RunConfig(thread_id=t, input={"who": t}) for t in threads}
    for config in configs.values():
        config.cancel_token = te.CancelToken()

    def take_the_lock():  # once every run's step commits, none of their saves started
        for t in threads if kind == "postgres" else threads[:1]:  # SQLite's lock is the file's
            lock.take(t)
        timers.append(threading.Timer(2.0, lock.let_go))
        timers[0].start()

    all_commit = threading.Barrier(RUNS, action=take_the_lock, timeout=30)

    def cancel_as_the_step_commits(who):
        all_commit.wait()
        runs["loop"].call_soon_threadsafe(runs[who].cancel)
        assert wait_until(configs[who].cancel_token.is_cancelled, AT_ONCE * 5)

    for paying in payings:
        paying.at_commit = cancel_as_the_step_commits

    async def main():
        runs["loop"] = asyncio.get_running_loop()
        for t in threads:
            runs[t] = asyncio.ensure_future(engine_of[t].run_async(configs[t]))
        ended = await asyncio.gather(*(runs[t] for t in threads), return_exceptions=True)
        started = time.monotonic()
        result = await unrelated.run_async(te.RunConfig(thread_id="unrelated"))
        return ended, time.monotonic() - started, result

    try:
        ended, took, result = asyncio.run(main())
        still_locked = bool(timers) and timers[0].is_alive()
    finally:
        for timer in timers:
            timer.join()
    assert all(isinstance(e, asyncio.CancelledError) for e in ended), [e for e in ended if not isinstance(e, asyncio.CancelledError)][:3]
    assert still_locked, "the cancelled futures waited for their runs' saves"
    assert took < AT_ONCE, f"the unrelated run took {took:.2f} s while cancelled runs saved on another store"
    assert result.output["channels"]["n"]["value"] == 2
    assert wait_until(lambda: all(run_ended(p.engine) for p in payings), BOUND + SLACK)
    assert sorted(paid) == ["pay"] * RUNS
    assert all(list(engine_of[t].get_state(t)["next_nodes"]) == ["b"] for t in threads)
