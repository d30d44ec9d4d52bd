"""What many awaitable runs over one checkpoint store cost: the median wall
time of a batch of concurrent `run_async` calls (200 by default) of a chain
of 3 Python nodes, a new thread id per run, with the in-memory store, a
SQLite file (in /dev/shm when it is writable) and, with TARNEL_BENCH_PG_DSN
set, PostgreSQL. Beside it, the median time of one synchronous `run` of the
same chain on the same store.

    python benchmarks/async_store_runs.py [--runs N] [--rounds R]

Run it against two builds (PYTHONPATH) to compare them."""

import argparse
import asyncio
import itertools
import statistics
import time

import tarnel_engine as te
from resume_claim import stores

NODES = ("a", "b", "c")
THREADS = itertools.count()


def chain_over(store):
    """The chain, each node adding one to `n`."""

    class Inc(te.GraphNode):
        def run(self, inp):
            return [te.ChannelWrite("n", inp.state.get("n") + 1)]

    registry = te.GraphRegistry()
    registry.register_type("inc", lambda name, config, ctx: Inc(name))
    path = ["__start__", *NODES]
    definition = {"schema_version": 1, "channels": {"n": {"default": 0}},
                  "nodes": {name: {"type": "inc"} for name in NODES},
                  "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])]}
    return te.GraphEngine.compile(definition, te.NodeContext(), store, registry)


def batch_s(engine, runs):
    async def batch():
        configs = [te.RunConfig(thread_id=f"a{next(THREADS)}") for _ in range(runs)]
        begin = time.perf_counter()
        results = await asyncio.gather(*(engine.run_async(c) for c in configs))
        took = time.perf_counter() - begin
        assert all(r.output["channels"]["n"]["value"] == len(NODES) for r in results)
        return took

    return asyncio.run(batch())


def sync_s(engine, runs):
    times = []
    for _ in range(runs):
        config = te.RunConfig(thread_id=f"s{next(THREADS)}")
        begin = time.perf_counter()
        engine.run(config)
        times.append(time.perf_counter() - begin)
    return statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    print(f"{'store':<10}{'batch of ' + str(args.runs) + ' (ms)':>18}{'per run (us)':>14}{'sync run (us)':>15}")
    for name, store in stores(pg_pool=8):
        engine = chain_over(store)
        batch_s(engine, args.runs)  # warm-up: the worker, the pools, the connections
        sync_s(engine, 50)
        batch = statistics.median(batch_s(engine, args.runs) for _ in range(args.rounds))
        one = sync_s(engine, 300)
        print(f"{name:<10}{batch * 1e3:>18.1f}{batch / args.runs * 1e6:>14.0f}{one * 1e6:>15.0f}")


if __name__ == "__main__":
    main()
