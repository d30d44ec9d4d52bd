"""A SQLite store written by a forked child (or grandchild) while its parent drops its own
store, writes through short-lived ones, or exits; run as a script by
test_forked_sqlite_files.py, each role in a fresh interpreter.

    forked_sqlite_writers.py write DB KIND PARENT CHILD_STORE OUT
    forked_sqlite_writers.py read DB KIND SAVED

`write` prints the parent's saved keys as JSON and leaves the child's in OUT;
`read` prints the keys of SAVED (a JSON file of key -> token) that DB lacks.
"""

import gc
import json
import os
import sqlite3
import sys

import tarnel_engine as te
from tarnel_engine import _tarnel as t

CHILD_WRITES, PARENT_ACTS_AT = 20, 5


class Store:
    """One store of KIND on DB: `write(key)` returns the saved item's token,
    `has(key, token)` tells whether the file holds it."""

    def __init__(self, db, kind):
        if kind == "checkpoint":
            from test_graph_runs import compile_graph, log

            self.engine = compile_graph({"a": log("a")}, [("__start__", "a")], store=te.SqliteCheckpointStore(db))
        elif kind == "context":
            self.store = t.SQLiteContextStore(db)
        else:
            self.store = t.SQLiteProviderDispatchReceiptStore(db)
        self.kind = kind

    def write(self, key):
        if self.kind == "checkpoint":
            result = self.engine.run(te.RunConfig(thread_id=key, input={"log": key}))
            assert result.status == te.RunStatus.Completed, result.status
            return result.checkpoint_id
        if self.kind == "context":
            from context_helpers import artifact

            item = artifact(key)
            assert self.store.put_artifact("owner", item) == t.ContextArtifactPutResult.Stored
            return item.id
        from test_context_receipt_stores import receipt

        item = receipt(key)
        assert self.store.persist(item) == t.ProviderDispatchReceiptPutResult.Stored
        return item.id

    def has(self, key, token):
        if self.kind == "checkpoint":
            state = self.engine.get_state(key)
            return state is not None and state["checkpoint_id"] == token
        if self.kind == "context":
            return self.store.get_artifact("owner", token) is not None
        return self.store.state(key) == t.ProviderDispatchState.AdmittedPending


def child(db, kind, store, to_parent, from_parent, out):
    saved = {}
    try:
        for i in range(CHILD_WRITES):
            if i == PARENT_ACTS_AT:
                os.write(to_parent, b"!")
                os.read(from_parent, 1)  # the parent has acted (or exited: end of file)
            saved[f"child-{i}"] = store.write(f"child-{i}")
    except Exception as e:  # reported, so the test shows what failed
        saved["error"] = repr(e)
    with open(out + ".part", "w") as f:
        json.dump(saved, f)
    os.rename(out + ".part", out)
    os._exit(0)


def write(db, kind, parent_action, child_store, out):
    store = Store(db, kind)
    saved = {"parent-warm": store.write("parent-warm")}
    foreign = None
    if child_store == "own-beside-sqlite3":
        # At the fork the parent has the file open only through Python's
        # sqlite3 module, which shares the system SQLite with the engine.
        foreign = sqlite3.connect(db)
        foreign.execute("SELECT count(*) FROM tarnel_meta").fetchall()
        del store
        gc.collect()
        store = None
    down, down_w = os.pipe()
    up, up_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(down_w)
        os.close(up)
        if child_store.startswith("own"):
            store = Store(db, kind)
        elif child_store == "grandchild":
            # The child writes, forks the writer and exits at once.
            store.write("middle")
            if os.fork() != 0:
                del store
                gc.collect()
                os._exit(0)
        child(db, kind, store, up_w, down, out)
    os.close(down)
    os.close(up_w)
    os.read(up, 1)
    if parent_action == "exit":
        # The interpreter's exit drops the store while the child goes on.
        print(json.dumps(saved), flush=True)
        sys.exit(0)
    del store
    if foreign is not None:
        foreign.close()
    gc.collect()
    os.write(down_w, b"!")
    if parent_action == "write":
        for i in range(CHILD_WRITES):
            short_lived = Store(db, kind)
            saved[f"parent-{i}"] = short_lived.write(f"parent-{i}")
            del short_lived
            gc.collect()
    os.waitpid(pid, 0)
    print(json.dumps(saved), flush=True)


def read(db, kind, saved_path):
    with open(saved_path) as f:
        saved = json.load(f)
    store = Store(db, kind)
    print(json.dumps(sorted(key for key, token in saved.items() if not store.has(key, token))))


if __name__ == "__main__":
    {"write": write, "read": read}[sys.argv[1]](*sys.argv[2:])
