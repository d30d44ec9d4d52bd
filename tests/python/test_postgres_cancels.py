"""A run's cancel on a PostgreSQL store reaches the statements of that run
only. The server's cancel request names no statement: it interrupts what
the connection runs when it arrives. Runs cancelled a few milliseconds after
they start share a store's pool with runs nobody cancels; each of those must
end as if no cancel had ever been sent."""

import asyncio
import random
import socket
import subprocess
import sys
import threading
import time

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


class DroppingProxy:
    """A loopback proxy in front of the server, in a process of its own (a
    store's constructor connects holding the interpreter lock), that makes
    the server drop the first cancel request of a wait: it holds back the
    client's first pipeline holding `marker`, lets the cancel request that
    comes meanwhile reach the server (whose backend, waiting for that
    pipeline, runs nothing and so drops it), and only then passes the
    pipeline on. It says "holding" and "delivered" on its stdout."""

    CANCEL_REQUEST = (16).to_bytes(4, "big") + (80877102).to_bytes(4, "big")

    def __init__(self, dsn, marker):
        from psycopg.conninfo import conninfo_to_dict, make_conninfo

        params = conninfo_to_dict(dsn)
        server = [params.get("host", "127.0.0.1"), str(params.get("port", 5432))]
        self.process = subprocess.Popen([sys.executable, __file__, "proxy", *server, marker],
                                        stdout=subprocess.PIPE, text=True)
        port = self.process.stdout.readline().split()[1]
        self.dsn = make_conninfo(dsn, host="127.0.0.1", port=port)

    def said(self, line):
        return self.process.stdout.readline().strip() == line

    def close(self):
        self.process.kill()
        self.process.wait()

    @classmethod
    def serve(cls, server, marker):
        listener = socket.create_server(("127.0.0.1", 0))
        print("listening", listener.getsockname()[1], flush=True)
        delivered, once = threading.Event(), threading.Lock()

        def pass_on(source, sink, from_client):
            first = True
            try:
                while data := source.recv(65536):
                    if from_client and first and data.startswith(cls.CANCEL_REQUEST):
                        sink.sendall(data)
                        # The server ends a cancel request's connection once
                        # it has signalled the backend; give the backend a
                        # moment to take the signal while it waits for input.
                        sink.recv(1)
                        time.sleep(0.2)
                        if not delivered.is_set():
                            print("delivered", flush=True)
                        delivered.set()
                        return
                    first = False
                    if from_client and marker in data and once.acquire(blocking=False):
                        print("holding", flush=True)
                        delivered.wait(30)
                    sink.sendall(data)
            except OSError:
                pass
            finally:
                source.close()
                sink.close()

        while True:
            client, _ = listener.accept()
            upstream = socket.create_connection(server)
            threading.Thread(target=pass_on, args=(client, upstream, True), daemon=True).start()
            threading.Thread(target=pass_on, args=(upstream, client, False), daemon=True).start()


def test_a_cancel_the_server_drops_is_asked_for_again(pg_dsn):
    """The server drops a cancel request that finds the backend running no
    statement (here: before it has read the pipeline the wait watches); the
    wait asks again while no results come, so it still ends at the cancel,
    not when the lock it waits for comes free."""
    from test_async_store_waits import PostgresSession, run_ended

    thread_id = "dropped-cancel"
    proxy = DroppingProxy(pg_dsn, "hashtext($1)")
    store = te.PostgresCheckpointStore(proxy.dsn, 1)
    engine = counting_engine(store)
    other = PostgresSession(pg_dsn)
    other.take(thread_id)  # let go of once the run has ended, or at the deadline

    async def main():
        run = asyncio.ensure_future(engine.run_async(te.RunConfig(thread_id=thread_id)))
        assert await asyncio.to_thread(proxy.said, "holding")
        run.cancel()
        assert await asyncio.to_thread(proxy.said, "delivered")
        started = time.monotonic()
        while not run_ended(engine) and time.monotonic() - started < 10.0:
            await asyncio.sleep(0.01)
        return time.monotonic() - started

    try:
        took = asyncio.run(main())
    finally:
        other.let_go()
        proxy.close()
    assert took < 5.0, f"the cancelled run went on waiting for {took:.2f} s"
    assert te.PostgresCheckpointStore(pg_dsn, 1).load_latest(thread_id) is None


if __name__ == "__main__" and sys.argv[1] == "proxy":
    DroppingProxy.serve((sys.argv[2], int(sys.argv[3])), sys.argv[4].encode())
