"""What a resume's claim costs: the median time of one `resume` of a node
interrupt, on a thread whose conversation holds 0 or 200 messages, with the
in-memory store, a SQLite file (in /dev/shm when it is writable) and, with
TARNEL_BENCH_PG_DSN set, PostgreSQL. Beside it, the time of one save of a
copy of the stopped checkpoint, which is the write a claim adds.

    python benchmarks/resume_claim.py [--resumes N]

Run it against two builds (PYTHONPATH) to compare a resume with and without
the claim."""

import argparse
import os
import statistics
import tempfile
import time

import tarnel_engine as te

DEFINITION = {
    "schema_version": 1,
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"approve": {"type": "approve"}},
    "edges": [{"from": "__start__", "to": "approve"}, {"from": "approve", "to": "__end__"}],
}
MESSAGE = {"role": "user", "content": "x" * 200}


class Approve(te.GraphNode):
    def run(self, inp):
        if inp.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", None)
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "done"}])]


def engine_over(store):
    registry = te.GraphRegistry()
    registry.register_type("approve", lambda name, config, ctx: Approve(name))
    return te.GraphEngine.compile(DEFINITION, te.NodeContext(), store, registry)


def measure(store, resumes, messages):
    engine = engine_over(store)
    resume_s, save_s = [], []
    for i in range(resumes):
        thread = f"t{messages}-{i}"
        stopped = engine.run(te.RunConfig(thread_id=thread, input={"messages": [MESSAGE] * messages}))
        assert stopped.status == te.RunStatus.Interrupted
        begin = time.perf_counter()
        engine.resume(thread, "yes")
        resume_s.append(time.perf_counter() - begin)
        copy = store.load_by_id(stopped.checkpoint_id)
        copy.id, copy.thread_id, copy.parent_id = te.Checkpoint.generate_id(), thread + "-copy", copy.id
        begin = time.perf_counter()
        store.save(copy)
        save_s.append(time.perf_counter() - begin)
    return statistics.median(resume_s), statistics.median(save_s)


def stores(pg_pool=2):
    yield "memory", te.InMemoryCheckpointStore()
    folder = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=folder) as d:
        yield "sqlite", te.SqliteCheckpointStore(os.path.join(d, "claims.db"))
    if os.environ.get("TARNEL_BENCH_PG_DSN"):
        yield "postgres", te.PostgresCheckpointStore(os.environ["TARNEL_BENCH_PG_DSN"], pg_pool)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--resumes", type=int, default=300)
    args = parser.parse_args()
    print(f"{'store':<10}{'messages':>9}{'resume (us)':>13}{'one save (us)':>15}")
    for name, store in stores():
        for messages in (0, 200):
            resume_s, save_s = measure(store, args.resumes, messages)
            print(f"{name:<10}{messages:>9}{resume_s * 1e6:>13.0f}{save_s * 1e6:>15.0f}")


if __name__ == "__main__":
    main()
