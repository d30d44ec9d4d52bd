"""Threads whose checkpoints share channel-value blobs, and a worker process
that writes and deletes such threads for the delete tests.

    shared_blobs_worker.py <sqlite PATH | postgres DSN> <name> <seconds> <start_at>

Every run of the graph starts from the same input list (one full blob for
all threads), appends the same item (one delta for all) and then one of its
thread's own (a delta of that thread), so a delete collects among blobs
other threads' checkpoints reach at the same moment. The worker runs new
threads until `seconds` have passed from `start_at`, deleting two of every
three right after their run, and going on with every kept thread once more
from its newest checkpoint; it prints the kept threads, each with its
number of runs, as JSON."""

import json
import sys
import time

import tarnel_engine as te

COMMON = [{"role": "system", "content": "shared " * 40}, {"role": "user", "content": "hello"}]
DEFINITION = {
    "schema_version": 1,
    "channels": {"log": {"reducer": "append", "default": []}},
    "nodes": {"common": {"type": "common"}, "mine": {"type": "mine"}},
    "edges": [{"from": "__start__", "to": "common"}, {"from": "common", "to": "mine"},
              {"from": "mine", "to": "__end__"}],
}


class Append(te.GraphNode):
    def __init__(self, name, own):
        super().__init__(name)
        self.own = own

    def run(self, input):  # noqa: A002
        item = {"from": input.ctx.thread_id} if self.own else {"from": "everyone"}
        return [te.ChannelWrite("log", item)]


def engine_over(store):
    registry = te.GraphRegistry()
    registry.register_type("common", lambda name, config, ctx: Append(name, False))
    registry.register_type("mine", lambda name, config, ctx: Append(name, True))
    return te.GraphEngine.compile(DEFINITION, te.NodeContext(), store, registry)


def expected_log(thread, runs=1):
    """What a thread holds after `runs` runs, each going on from the last."""
    out = []
    for _ in range(runs):
        out += COMMON + [{"from": "everyone"}, {"from": thread}]
    return out


def open_store(kind, where):
    return te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 2)


def main(kind, where, name, seconds, start_at):
    time.sleep(max(0.0, start_at - time.time()))
    store = open_store(kind, where)
    engine = engine_over(store)
    kept = {}  # thread: runs
    i = 0
    while time.time() < start_at + seconds:
        thread = f"{name}-{i}"
        engine.run(te.RunConfig(thread_id=thread, input={"log": COMMON}))
        if i % 3:
            store.delete_thread(thread)
        else:
            kept[thread] = 1
        if i % 3 == 2:
            again = f"{name}-{i - 2}"
            engine.run(te.RunConfig(thread_id=again, resume_if_exists=True, input={"log": COMMON}))
            kept[again] += 1
        i += 1
    print(json.dumps(kept))


if __name__ == "__main__":
    a = sys.argv[1:]
    main(a[0], a[1], a[2], float(a[3]), float(a[4]))
