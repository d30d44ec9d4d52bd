"""PostgreSQL drops a connection's prepared statements (a pooler's reset
query, DEALLOCATE ALL): the store prepares them again and carries on.

The drop runs on the store's own connection, from a trigger on its
checkpoint table: either when a save commits, so that the next operation
on that connection finds its statements gone, or in the middle of each
save, so that the rest of that save finds them gone."""

import pytest
from checkpoint_helpers import pg_database
from checkpoint_worker import DEFINITION, AppendNode

import tarnel_engine as te

DROP_FUNCTION = """
CREATE SEQUENCE drops;
CREATE FUNCTION drop_prepared() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM nextval('drops');
  EXECUTE 'DEALLOCATE ALL';
  RETURN NULL;
END $$;
"""

TRIGGERS = {
    "after each commit": "CREATE CONSTRAINT TRIGGER drop_prepared AFTER INSERT ON tarnel_checkpoints "
    "DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE FUNCTION drop_prepared()",
    "inside each save": "CREATE TRIGGER drop_prepared AFTER INSERT ON tarnel_checkpoints "
    "FOR EACH STATEMENT EXECUTE FUNCTION drop_prepared()",
}


@pytest.fixture(params=list(TRIGGERS))
def dropping(request):
    """(store with one connection, a function returning how many times the
    server dropped its statements) for the trigger named by the param."""
    import psycopg

    for dsn in pg_database("tarnel_py_prepared"):
        store = te.PostgresCheckpointStore(dsn, 1)
        with psycopg.connect(dsn, autocommit=True) as conn:
            conn.execute(DROP_FUNCTION)
            conn.execute(TRIGGERS[request.param])

        def drops():
            with psycopg.connect(dsn) as conn:
                last, called = conn.execute("SELECT last_value, is_called FROM drops").fetchone()
                return last if called else 0

        yield store, drops


def engine_on(store):
    registry = te.GraphRegistry()
    registry.register_type("append", lambda node, config, ctx: AppendNode(node))
    return te.GraphEngine.compile(DEFINITION, te.NodeContext(), store, registry)


def test_runs_and_reads_go_on_after_the_server_drops_the_statements(dropping):
    store, drops = dropping
    engine = engine_on(store)
    for i in range(3):
        engine.run(te.RunConfig(thread_id="t", resume_if_exists=True, input={"item": f"i{i}"}))
        assert engine.get_state("t")["channels"]["log"]["value"] == [f"i{j}" for j in range(i + 1)]
    history = engine.get_state_history("t")
    for newer, older in zip(history, history[1:]):
        assert newer.parent_id == older.id
    assert store.load_latest("t").id == history[0].id
    assert store.get_writes("t", history[0].id) == []
    assert [c.id for c in store.list("t", 1000)] == [c.id for c in history]
    assert drops() >= len(history)
    assert store.reconnect_count == 0
