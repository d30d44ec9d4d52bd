"""Two releases on one database. Engines of earlier releases know no holds:
one running beside a worker of this release would run a thread that worker
holds, and both would pay. So a store of this release raises the stored
version when it opens a database, and earlier engines, which refuse a
database whose version is newer than theirs, stay out of it from then on.
A database an earlier release wrote opens and goes on, its threads held."""

import sqlite3

import pytest

import tarnel_engine as te
from checkpoint_helpers import pg_database
from hold_graph import build
from test_thread_holds import another_writer_is_refused, ask

# The newest checkpoint store version engines of earlier releases open: they
# refuse a database holding a newer one when they open it.
EARLIER_RELEASE = 2
VERSION_SQL = "SELECT value FROM tarnel_meta WHERE key = 'checkpoint_store_version'"
# Makes a database this release wrote into one an earlier release left.
AS_EARLIER_RELEASE = [
    *(f"ALTER TABLE tarnel_checkpoints DROP COLUMN {c}" for c in ("hold_token", "hold_holder", "hold_run", "hold_until")),
    f"UPDATE tarnel_meta SET value = '{EARLIER_RELEASE}' WHERE key = 'checkpoint_store_version'",
]


@pytest.fixture(params=["sqlite", "postgres"])
def database(request, tmp_path):
    """(store kind, its file or DSN, a function that runs SQL on it)."""
    if request.param == "sqlite":
        path = str(tmp_path / "cp.db")

        def run(sql):
            with sqlite3.connect(path) as db:
                return db.execute(sql).fetchall()

        yield "sqlite", path, run
        return
    import psycopg

    for dsn in pg_database("tarnel_py_releases"):

        def run(sql):
            with psycopg.connect(dsn, autocommit=True) as conn:
                cur = conn.execute(sql)
                return cur.fetchall() if cur.description else []

        yield "postgres", dsn, run


def open_store(kind, where):
    return te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 1)


def test_earlier_releases_refuse_a_database_this_release_opened(database):
    kind, where, run = database
    open_store(kind, where)
    (stored,), = run(VERSION_SQL)
    assert stored == "3" and int(stored) > EARLIER_RELEASE


def test_a_database_an_earlier_release_wrote_opens_and_its_threads_are_held(database, tmp_path):
    kind, where, run = database
    effects = str(tmp_path / "effects")
    ask(kind, where, effects)  # a refund waiting for approval
    for sql in AS_EARLIER_RELEASE:
        run(sql)
    engine = build(open_store(kind, where), effects)
    assert run(VERSION_SQL) == [("3",)]
    another_writer_is_refused(engine, kind, where, effects)
