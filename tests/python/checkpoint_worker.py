"""A worker process of the multi-process checkpoint tests.

    checkpoint_worker.py <sqlite PATH | postgres DSN> <name> <runs> <thread> [start_at]

Waits until the wall clock reaches `start_at` (so that every worker opens
the store at the same moment), opens the store, compiles a graph whose one
node appends the run's input item to the "log" channel, and runs it `runs`
times on `thread`, continuing the thread's newest checkpoint each time. A
run that loses a race with another writer is run again. Prints the number
of such conflicts."""

import sys
import time

import tarnel_engine as te

CONFLICT = "another writer advanced thread"
HELD = "already has a run in progress"  # another worker's run holds the thread

DEFINITION = {
    "schema_version": 1,
    "name": "append",
    "channels": {"item": {"default": ""}, "log": {"reducer": "append", "default": []}},
    "nodes": {"append": {"type": "append"}},
    "edges": [{"from": "__start__", "to": "append"}, {"from": "append", "to": "__end__"}],
}


class AppendNode(te.GraphNode):
    def run(self, input):  # noqa: A002
        return [te.ChannelWrite("log", input.state.get("item"))]


def main(kind, where, name, runs, thread, start_at=None):
    if start_at is not None:
        time.sleep(max(0.0, start_at - time.time()))
    if kind == "sqlite":
        store = te.SqliteCheckpointStore(where)
    else:
        store = te.PostgresCheckpointStore(where, 1)
    registry = te.GraphRegistry()
    registry.register_type("append", lambda node, config, ctx: AppendNode(node))
    engine = te.GraphEngine.compile(DEFINITION, te.NodeContext(), store, registry)
    conflicts = 0
    for i in range(runs):
        config = te.RunConfig(thread_id=thread, resume_if_exists=True, input={"item": f"{name}-{i}"})
        while True:
            try:
                engine.run(config)
                break
            except RuntimeError as e:
                if CONFLICT not in str(e) and HELD not in str(e):
                    raise
                conflicts += 1
    print(conflicts)


if __name__ == "__main__":
    args = sys.argv[1:]
    main(args[0], args[1], args[2], int(args[3]), args[4], float(args[5]) if len(args) > 5 else None)
