"""What a reducer or condition that blocks holds up in awaitable runs with
a SQLite file (in /dev/shm when it is writable) and, with
TARNEL_BENCH_PG_DSN set, PostgreSQL (pool of 8), each case on one store
object:

- quick: the wall time of 20 `run_async` of the 3-node chain of
  async_store_runs.py while N runs of another graph block 3 s in their
  condition (N = 12, and the store threads' base size + 4), started once
  every blocking condition is reached or 0.5 s have gone by;
- reducers: the wall time of a batch of 96 runs whose reducer blocks
  500 ms (time.sleep, as a synchronous lookup would);
- meeting: the wall time of base size + 4 runs whose conditions wait for
  one another (a threading.Barrier, 10 s at most), or "broken".

    python benchmarks/blocking_callbacks.py [--rounds R]

Run it against two builds (PYTHONPATH) to compare them."""

import argparse
import asyncio
import itertools
import os
import statistics
import threading
import time

import tarnel_engine as te
from async_store_runs import chain_over
from resume_claim import stores

BASE = min(32, (os.cpu_count() or 1) + 4)  # the store threads' base size
THREADS = itertools.count()


def gated(store, reducer=None, condition=None):
    """One node writing `n` through the reducer and routing through the
    condition (each a plain one when not given)."""

    class Write(te.GraphNode):
        def run(self, inp):
            return [te.ChannelWrite("n", 1)]

    registry = te.GraphRegistry()
    registry.register_type("write", lambda name, config, ctx: Write(name))
    registry.register_reducer("gate", reducer or (lambda current, incoming: incoming))
    registry.register_condition("gate", condition or (lambda state: "end"))
    graph = {"schema_version": 1, "channels": {"n": {"reducer": "gate", "default": 0}},
             "nodes": {"a": {"type": "write"}}, "edges": [{"from": "__start__", "to": "a"}],
             "conditional_edges": [{"from": "a", "condition": "gate", "routes": {"end": "__end__"}}]}
    return te.GraphEngine.compile(graph, te.NodeContext(), store, registry)


def runs(engine, count):
    return [engine.run_async(te.RunConfig(thread_id=f"b{next(THREADS)}")) for _ in range(count)]


def quick_beside_blocking_s(store, blocking):
    entered = threading.Semaphore(0)

    def condition(state):
        entered.release()
        time.sleep(3.0)
        return "end"

    held, quick = gated(store, condition=condition), chain_over(store)

    async def main():
        blockers = runs(held, blocking)
        # Every blocking condition is reached (or 0.5 s went by).
        until = time.monotonic() + 0.5
        await asyncio.to_thread(lambda: [entered.acquire(timeout=max(0.0, until - time.monotonic()))
                                         for _ in range(blocking)])
        begin = time.perf_counter()
        await asyncio.gather(*runs(quick, 20))
        took = time.perf_counter() - begin
        await asyncio.gather(*blockers)
        return took

    return asyncio.run(main())


def batch_s(engine, count):
    async def main():
        begin = time.perf_counter()
        results = await asyncio.gather(*runs(engine, count), return_exceptions=True)
        took = time.perf_counter() - begin
        return None if any(isinstance(r, BaseException) for r in results) else took

    return asyncio.run(main())


def slow_reducers_s(store):
    def reducer(current, incoming):
        time.sleep(0.5)
        return incoming

    return batch_s(gated(store, reducer=reducer), 96)


def meeting_s(store):
    meeting = threading.Barrier(BASE + 4, timeout=10.0)

    def condition(state):
        meeting.wait()
        return "end"

    return batch_s(gated(store, condition=condition), BASE + 4)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    print(f"{'store':<10}{'20 quick, 12 block (s)':>24}{f'20 quick, {BASE + 4} block (s)':>24}"
          f"{'96 slow reducers (s)':>22}{f'{BASE + 4} meet (s)':>14}")
    for name, store in stores(pg_pool=8):
        if name == "memory":
            continue
        figures = [[quick_beside_blocking_s(store, 12), quick_beside_blocking_s(store, BASE + 4),
                    slow_reducers_s(store), meeting_s(store)] for _ in range(args.rounds)]
        cells = []
        for column in zip(*figures):
            done = [f for f in column if f is not None]
            cells.append(f"{statistics.median(done):.2f}" if len(done) == len(column) else "broken")
        print(f"{name:<10}{cells[0]:>24}{cells[1]:>24}{cells[2]:>22}{cells[3]:>14}")


if __name__ == "__main__":
    main()
