"""A run's cancel on a PostgreSQL store reaches the statements of that run
only. The server's cancel request names no statement: it interrupts what
the connection runs when it arrives. Runs cancelled a few milliseconds after
they start share a store's pool with runs nobody cancels; each of those must
end as if no cancel had ever been sent."""

import random
import threading

import pytest
import tarnel_engine as te
from checkpoint_helpers import pg_database

COUNTING = {"schema_version": 1, "channels": {"n": {"default": 0}},
            "nodes": {"a": {"type": "count"}, "b": {"type": "count"}},
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}]}


class Count(te.GraphNode):
    def run(self, inp):
        return [te.ChannelWrite("n", inp.state.get("n") + 1)]


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_cancels")


def counting_engine(store):
    registry = te.GraphRegistry()
    registry.register_type("count", lambda name, config, ctx: Count(name))
    return te.GraphEngine.compile(COUNTING, te.NodeContext(), store, registry)


def in_threads(count, work):
    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


# (pool size, threads of each kind, runs per thread): runs nobody cancels
# on half the threads, cancelled ones on the other half.
CASES = {"one connection": (1, 4, 250), "default pool": (8, 8, 150)}


@pytest.mark.parametrize("case", sorted(CASES))
def test_a_run_cancel_reaches_only_the_statements_of_its_run(pg_dsn, case):
    pool, threads, runs = CASES[case]
    store = te.PostgresCheckpointStore(pg_dsn, pool)
    engine = counting_engine(store)
    failed, wrong, counts = [], [], {"completed": 0, "cancelled": 0}
    lock = threading.Lock()

    def plain(worker):
        for i in range(runs):
            thread = f"{case}-plain-{worker}-{i}"
            try:
                out = engine.run(te.RunConfig(thread_id=thread))
                state = engine.get_state(thread)
                ok = out.output["channels"]["n"]["value"] == 2 and state["channels"]["n"]["value"] == 2
            except Exception as e:  # noqa: BLE001 - any failure of such a run is the fault
                ok = False
                with lock:
                    failed.append(f"{thread}: {e}")
            if not ok:
                with lock:
                    wrong.append(thread)

    def cancelled(worker):
        rng = random.Random(worker)
        for i in range(runs):
            token = te.CancelToken()
            config = te.RunConfig(thread_id=f"{case}-cancelled-{worker}-{i}")
            config.cancel_token = token
            timer = threading.Timer(rng.uniform(0.0005, 0.004), token.cancel)
            timer.start()
            try:
                engine.run(config)
                outcome = "completed"
            except RuntimeError as e:
                outcome = "cancelled" if "run cancelled" in str(e) else f"failed: {e}"
            timer.join()
            with lock:
                if outcome in counts:
                    counts[outcome] += 1
                else:
                    failed.append(outcome)

    in_threads(2 * threads, lambda i: (plain if i % 2 == 0 else cancelled)(i // 2))
    assert failed == [] and wrong == []
    # The cancels did stop runs part-way (else nothing was tried here).
    assert counts["cancelled"] > 0
    # The store's connections are all still in use, none replaced.
    assert store.reconnect_count == 0
