"""A three-step graph (a -> b -> c) whose nodes note every call in an effects
file, for recovery tests. Run as a script, it starts a run on a SQLite store
and kills its own process inside `b`, as a crash would.

    python recovery_graph.py <db> <effects file> <thread id>
"""

import os
import sys

import tarnel_engine as te


class Noting(te.GraphNode):
    def __init__(self, name, effects, crash):
        super().__init__(name)
        self.effects, self.crash = effects, crash

    def run(self, input):  # noqa: A002
        with open(self.effects, "a") as f:
            f.write(self.name + "\n")
        if self.crash(self.name):
            os._exit(3)  # no cleanup, no exception: the process is gone
        return te.ChannelWrite("log", self.name)


def build(db, effects, crash=lambda name: False):
    registry = te.GraphRegistry()
    registry.register_type("noting", lambda name, config, ctx: Noting(name, effects, crash))
    definition = {"schema_version": 1, "channels": {"log": {"reducer": "append", "default": []}},
                  "nodes": {n: {"type": "noting"} for n in "abc"},
                  "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "c"}]}
    return te.GraphEngine.compile(definition, te.NodeContext(), te.SqliteCheckpointStore(db), registry)


def effects_of(path):
    with open(path) as f:
        return f.read().split()


if __name__ == "__main__":
    db, effects, thread = sys.argv[1:4]
    build(db, effects, crash=lambda name: name == "b").run(te.RunConfig(thread_id=thread))
    sys.exit("the run was meant to crash inside b")
