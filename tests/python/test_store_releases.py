"""Two releases on one database. Engines of earlier releases break the rules
of this one: those before the holds and the marks of subgraphs' child
threads would run a thread a worker of this release holds (both would pay),
delete a user's own `<t>::x` with `<t>`, or rewrite a child thread without
its mark; the previous release takes a parent's answer after an edit of its
child's question for a second one and drops what a Send's child wrote from
the edits it makes. So a store of this release raises the stored version
when it opens a database, and earlier engines, which refuse a database whose
version is newer than theirs, stay out of it from then on. A database an
earlier release wrote opens and goes on, its threads held, and a child the
previous release edited hands its result back once."""

import json
import pathlib
import sqlite3

import pytest

import tarnel_engine as te
from checkpoint_helpers import pg_database
from hold_graph import build
from test_subgraph_edits import FINISHED, asked, finished_and_taken_back, graph_of, nested
from test_thread_hold_reach import compile_with
# Every Pay let go of as its test ends.
from test_thread_hold_reach import released  # noqa: F401
from test_thread_holds import another_writer_is_refused, ask

# The checkpoint store version this release writes, and those earlier
# releases wrote: 1 before delta blobs, 2 before the holds, 3 before the
# marks of subgraphs' child threads, 4 before this release's rules of forks,
# branches and edits of child threads. Each earlier engine refuses a
# database holding a version newer than the one it writes.
THIS_RELEASE = 5
EARLIER_RELEASES = [1, 2, 3, 4]
PREVIOUS_RELEASE = EARLIER_RELEASES[-1]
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


STORES_PAGE = pathlib.Path(__file__).resolve().parents[2] / "docs" / "checkpoint-stores.md"


def test_earlier_releases_refuse_a_database_this_release_opened(database):
    """What a worker of the previous release that starts after the upgrade
    prints: the page tells operators that exact text."""
    kind, where, run = database
    open_store(kind, where)
    (stored,), = run(VERSION_SQL)
    assert int(stored) == THIS_RELEASE and all(int(stored) > v for v in EARLIER_RELEASES)
    refusal = NEWER[kind].format(v=THIS_RELEASE, ours=PREVIOUS_RELEASE)
    assert refusal in " ".join(STORES_PAGE.read_text().split())


def edited_as_the_previous_release_left_it(run, thread):
    """The newest checkpoint of `thread`, an edit, without the writes of a
    Send's child's nodes, which the previous release did not carry into its
    edits; the database at the previous release's version."""
    (checkpoint_id, text), = run("SELECT checkpoint_id, metadata FROM tarnel_checkpoints "
                                 f"WHERE thread_id = '{thread}' ORDER BY seq DESC LIMIT 1")
    metadata = json.loads(text)
    assert metadata["source"] == "update"
    metadata.pop("node_writes", None)
    compact = json.dumps(metadata, separators=(",", ":")).replace("'", "''")
    run(f"UPDATE tarnel_checkpoints SET metadata = '{compact}' WHERE checkpoint_id = '{checkpoint_id}'")
    for sql in stored_as(PREVIOUS_RELEASE):
        run(sql)


# The shapes of test_subgraph_edits's edited children, each edited by the
# previous release.
@pytest.mark.parametrize("shape", list(FINISHED))
def test_a_child_the_previous_release_edited_hands_back_its_result_once(database, shape):
    """The previous release edited the child's question (update_state
    without as_node); after the upgrade the child finishes, and hands its
    result back once."""
    depth, sent, how = FINISHED[shape]
    kind, where, run = database
    definition, threads, compiler = nested(depth, sent)
    _, _, pay = asked(open_store(kind, where), depth, sent)
    compile_with(graph_of(depth), open_store(kind, where), pay).update_state(threads[0], {"log": ["edited"]})
    edited_as_the_previous_release_left_it(run, threads[0])
    upgraded = open_store(kind, where)
    child = compile_with(graph_of(depth), upgraded, pay)
    finished_and_taken_back(child, compiler(definition, upgraded, pay), threads, how, pay)
