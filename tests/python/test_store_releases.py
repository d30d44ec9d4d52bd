"""Two releases on one database. Engines of earlier releases know neither
the holds nor the marks of subgraphs' child threads: one running beside a
worker of this release would run a thread that worker holds (both would
pay), delete a user's own `<t>::x` with `<t>`, or rewrite a child thread
without its mark. So a store of this release raises the stored version when
it opens a database, and earlier engines, which refuse a database whose
version is newer than theirs, stay out of it from then on. A database an
earlier release wrote opens and goes on, its threads held."""

import sqlite3

import pytest

import tarnel_engine as te
from checkpoint_helpers import pg_database
from hold_graph import build
from test_thread_holds import another_writer_is_refused, ask

# The checkpoint store version this release writes, and those earlier
# releases wrote: 1 before delta blobs, 2 before the holds, 3 before the
# marks of subgraphs' child threads. Each earlier engine refuses a database
# holding a version newer than the one it writes.
THIS_RELEASE = 4
EARLIER_RELEASES = [1, 2, 3]
HOLD_COLUMNS = ("hold_token", "hold_holder", "hold_run", "hold_until")
VERSION_SQL = "SELECT value FROM tarnel_meta WHERE key = 'checkpoint_store_version'"


def stored_as(version):
    """SQL making a database this release wrote into one at `version` (the
    holds' columns came with 3)."""
    dropped = [f"ALTER TABLE tarnel_checkpoints DROP COLUMN {c}" for c in HOLD_COLUMNS] if version < 3 else []
    return [*dropped, f"UPDATE tarnel_meta SET value = '{version}' WHERE key = 'checkpoint_store_version'"]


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
    assert int(stored) == THIS_RELEASE and all(int(stored) > v for v in EARLIER_RELEASES)


@pytest.mark.parametrize("version", EARLIER_RELEASES)
def test_a_database_an_earlier_release_wrote_opens_and_its_threads_are_held(database, tmp_path, version):
    kind, where, run = database
    effects = str(tmp_path / "effects")
    ask(kind, where, effects)  # a refund waiting for approval
    for sql in stored_as(version):
        run(sql)
    engine = build(open_store(kind, where), effects)
    assert run(VERSION_SQL) == [(str(THIS_RELEASE),)]
    another_writer_is_refused(engine, kind, where, effects)


# What the store of each kind says of a version newer than its engine's; an
# earlier release says the same of this release's, with its own number.
NEWER = {
    "sqlite": "SqliteCheckpointStore: the database holds schema version {v}, newer than this engine supports ({ours})",
    "postgres": "PostgresCheckpointStore: the database holds checkpoint schema version {v}, newer than this engine "
                "supports ({ours})",
}


def test_a_database_of_a_later_release_is_refused_and_left_as_it_is(database):
    kind, where, run = database
    open_store(kind, where)
    newer = THIS_RELEASE + 1
    run(f"UPDATE tarnel_meta SET value = '{newer}' WHERE key = 'checkpoint_store_version'")
    with pytest.raises(RuntimeError) as refused:
        open_store(kind, where)
    assert str(refused.value) == NEWER[kind].format(v=newer, ours=THIS_RELEASE)
    assert run(VERSION_SQL) == [(str(newer),)]
