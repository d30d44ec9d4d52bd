"""Shared pieces of the checkpoint tests: a checkpoint store written in
Python, and a PostgreSQL database of a test module's own."""

import json
import os
import threading
import uuid

import pytest

from tarnel_engine._tarnel import (
    Checkpoint,
    CheckpointStore,
    InMemoryCheckpointStore,
    PostgresCheckpointStore,
    SqliteCheckpointStore,
)


class DictStore(CheckpointStore):
    """A checkpoint store written in Python, as users write them."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()
        self.history = {}  # thread -> [Checkpoint], oldest first
        self.writes = {}  # (thread, parent) -> [PendingWrite]

    def save(self, cp):
        with self.lock:
            entries = self.history.setdefault(cp.thread_id, [])
            for i, old in enumerate(entries):
                if old.id == cp.id:
                    entries[i] = cp
                    return
            entries.append(cp)

    def load_latest(self, thread_id):
        entries = self.history.get(thread_id)
        return entries[-1] if entries else None

    def load_by_id(self, checkpoint_id):
        for entries in self.history.values():
            for cp in entries:
                if cp.id == checkpoint_id:
                    return cp
        return None

    def list(self, thread_id, limit):
        if limit <= 0:
            return []
        return list(reversed(self.history.get(thread_id, [])))[:limit]

    def delete_thread(self, thread_id):
        self.history.pop(thread_id, None)
        for key in [k for k in self.writes if k[0] == thread_id]:
            del self.writes[key]

    def put_writes(self, thread_id, parent, write):
        entries = self.writes.setdefault((thread_id, parent), [])
        for i, old in enumerate(entries):
            if old.task_id == write.task_id:
                entries[i] = write
                return
        entries.append(write)

    def get_writes(self, thread_id, parent):
        return tuple(self.writes.get((thread_id, parent), ()))

    def clear_writes(self, thread_id, parent):
        self.writes.pop((thread_id, parent), None)


class JsonStore(DictStore):
    """A checkpoint store written in Python that keeps each checkpoint as
    plain data, as a store over Redis or a document database would: its JSON
    members go through json.dumps and json.loads (numbers come back as
    Python ints, or as floats with `parse_int=float`), and nothing the
    engine keeps beside the JSON form survives."""

    FIELDS = ("id", "thread_id", "parent_id", "current_node", "next_nodes", "interrupt_phase", "barrier_state",
              "step", "timestamp", "schema_version")

    def __init__(self, parse_int=None):
        super().__init__()
        self.parse_int = parse_int

    def save(self, cp):
        kept = Checkpoint()
        for name in self.FIELDS:
            setattr(kept, name, getattr(cp, name))
        for name in ("channel_values", "channel_versions", "metadata"):
            setattr(kept, name, json.loads(json.dumps(getattr(cp, name)), parse_int=self.parse_int))
        super().save(kept)


def pg_database(prefix):
    """Yields the DSN of a new database on the test cluster, dropped after.
    Skips without TARNEL_TEST_PG_DSN, except under CI, where it fails."""
    dsn = os.environ.get("TARNEL_TEST_PG_DSN")
    if not dsn:
        if os.environ.get("CI") == "true":
            pytest.fail("TARNEL_TEST_PG_DSN is required under CI")
        pytest.skip("no TARNEL_TEST_PG_DSN")
    import psycopg
    from psycopg import sql
    from psycopg.conninfo import make_conninfo

    name = f"{prefix}_{uuid.uuid4().hex[:12]}"
    with psycopg.connect(dsn, autocommit=True) as conn:
        conn.execute(sql.SQL("CREATE DATABASE {}").format(sql.Identifier(name)))
    try:
        yield make_conninfo(dsn, dbname=name)
    finally:
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(sql.SQL("DROP DATABASE IF EXISTS {} WITH (FORCE)").format(sql.Identifier(name)))


def with_isolation(dsn, level):
    """The DSN with the session's default transaction isolation set to
    `level` ("repeatable read", "serializable"), as a role, database or
    server default would set it. Checks that the server took it."""
    import psycopg
    from psycopg.conninfo import make_conninfo

    escaped = level.replace(" ", "\\ ")
    out = make_conninfo(dsn, options=f"-c default_transaction_isolation={escaped}")
    with psycopg.connect(out) as conn:
        assert conn.execute("SHOW default_transaction_isolation").fetchone() == (level,)
    return out


def docs_store(path):
    """The store written in Python that checkpoint-stores.md shows, on the
    sqlite3 file `path`."""
    from doc_snippets import python_blocks

    (block,) = [b for b in python_blocks("checkpoint-stores.md") if "class JsonRowsStore" in b]
    namespace = {}
    exec(compile(block, "checkpoint-stores.md", "exec"), namespace)  # noqa: S102
    return namespace["JsonRowsStore"](path)


def open_store(request, tmp_path, kind, threads=()):
    """A new store of `kind`: "memory", "sqlite" (a file in tmp_path),
    "postgres" (on the test module's `pg_dsn` fixture, with `threads`
    deleted first, since the module shares the database), "python" or
    "docs" (the one checkpoint-stores.md shows, on a file in tmp_path)."""
    if kind == "docs":
        return docs_store(str(tmp_path / "rows.db"))
    if kind == "memory":
        return InMemoryCheckpointStore()
    if kind == "sqlite":
        return SqliteCheckpointStore(str(tmp_path / "cp.db"))
    if kind == "postgres":
        store = PostgresCheckpointStore(request.getfixturevalue("pg_dsn"), 2)
        for t in threads:
            store.delete_thread(t)
        return store
    return DictStore()


def open_store_pair(request, tmp_path, kind, threads=()):
    """Two store objects of `kind` on one file or database (open_store, with
    `threads` deleted first): the in-memory store and a Python store have no
    second object, so they are the same object twice."""
    first = open_store(request, tmp_path, kind, threads=threads)
    return first, first if kind in ("memory", "python", "docs") else open_store(request, tmp_path, kind)
