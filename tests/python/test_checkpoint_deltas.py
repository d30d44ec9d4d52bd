"""Long conversations through every checkpoint store: a step that appends one
message saves only what it appended (durable stores chain delta blobs, the
in-memory store shares the list), yet every checkpoint of the history, a fork
or a resume from any of them reads back the whole list."""

import hashlib
import json
import sqlite3

import pytest
from checkpoint_helpers import open_store, pg_database

import tarnel_engine as te

STEPS = 75  # more than twice the longest delta chain a load follows
MIDDLE = 40


def message(tag, n):
    return {"tag": tag, "n": n, "text": "x" * 60}


def expected(n, tag="t"):
    return [message(tag, i) for i in range(1, n + 1)]


class Talk(te.GraphNode):
    """Appends one message per step until `steps`; optionally asks for a human
    once at `ask_at`."""

    def __init__(self, name, steps, ask_at):
        super().__init__(name)
        self.steps, self.ask_at = steps, ask_at

    def run(self, inp):  # noqa: A002
        n = inp.state.get("n") + 1
        if n == self.ask_at and inp.ctx.resume_value is None:
            raise te.NodeInterrupt("continue?", {"n": n})
        return [te.ChannelWrite("log", message(inp.state.get("tag"), n)), te.ChannelWrite("n", n),
                te.ChannelWrite("route", "again" if n < self.steps else "done")]


class Side(te.GraphNode):
    """Runs beside Talk in every step, so an interrupted step keeps its write
    as a pending write."""

    def __init__(self, name, steps):
        super().__init__(name)
        self.steps = steps

    def run(self, inp):  # noqa: A002
        k = len(inp.state.get("side"))
        return [te.ChannelWrite("side", k + 1),
                te.ChannelWrite("side_route", "again" if k + 1 < self.steps else "done")]


def conversation(store, steps=STEPS, ask_at=0, side=False):
    registry = te.GraphRegistry()
    registry.register_type("talk", lambda name, config, ctx: Talk(name, steps, ask_at))
    registry.register_type("side", lambda name, config, ctx: Side(name, steps))
    channels = {"log": {"reducer": "append", "default": []}, "n": {"default": 0}, "route": {"default": ""},
                "tag": {"default": "t"}}
    nodes = {"talk": {"type": "talk"}}
    edges = [{"from": "__start__", "to": "talk"}]
    conditional = [{"from": "talk", "condition": "route_channel",
                    "routes": {"again": "talk", "done": "__end__"}}]
    if side:
        channels.update({"side": {"reducer": "append", "default": []}, "side_route": {"default": ""}})
        nodes["side"] = {"type": "side"}
        edges.append({"from": "__start__", "to": "side"})
        conditional.append({"from": "side", "condition": "route_channel", "channel": "side_route",
                            "routes": {"again": "side", "done": "__end__"}})
    definition = {"schema_version": 1, "name": "conversation", "channels": channels, "nodes": nodes,
                  "edges": edges, "conditional_edges": conditional}
    return te.GraphEngine.compile(definition, te.NodeContext(), store, registry)


def check_history(engine, thread, tag_after=None):
    """Every checkpoint of the thread holds the whole list up to its step."""
    history = engine.get_state_history(thread, 1000)
    assert history
    for cp in history:
        values = cp.channel_values
        n = values["n"]
        want = expected(n)
        if tag_after is not None:
            want = expected(min(n, tag_after)) + [message("u", i) for i in range(tag_after + 1, n + 1)]
        assert values["log"] == want, (thread, n)
    return history


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_deltas")


KINDS = ["memory", "sqlite", "postgres", "python"]
THREADS = ("t", "u", "other")


def reopen(request, tmp_path, kind, store):
    """The same database through a new store, as another process sees it."""
    if kind in ("memory", "python"):
        return store
    if kind == "sqlite":
        return te.SqliteCheckpointStore(str(tmp_path / "cp.db"))
    return te.PostgresCheckpointStore(request.getfixturevalue("pg_dsn"), 1)


@pytest.mark.parametrize("kind", KINDS)
def test_long_history_reads_back_from_every_checkpoint(kind, request, tmp_path):
    store = open_store(request, tmp_path, kind, THREADS)
    engine = conversation(store)
    r = engine.run(te.RunConfig(thread_id="t", max_steps=STEPS + 5))
    assert r.output["channels"]["log"]["value"] == expected(STEPS)
    first = check_history(engine, "t")
    assert len(first) == STEPS + 1  # the input step and every super-step
    again = conversation(reopen(request, tmp_path, kind, store))
    assert [cp.channel_values for cp in check_history(again, "t")] == [cp.channel_values for cp in first]
    assert again.get_state("t")["channels"]["log"]["value"] == expected(STEPS)


@pytest.mark.parametrize("kind", KINDS)
def test_fork_from_a_middle_checkpoint_then_append_on_both_branches(kind, request, tmp_path):
    store = open_store(request, tmp_path, kind, THREADS)
    engine = conversation(store)
    engine.run(te.RunConfig(thread_id="t", max_steps=STEPS + 5))
    middle = next(cp for cp in engine.get_state_history("t", 1000) if cp.channel_values["n"] == MIDDLE)

    engine.fork("t", "u", middle.id)
    engine.update_state("u", {"tag": "u"})
    r = engine.resume("u")
    assert r.output["channels"]["log"]["value"] == expected(MIDDLE) + [
        message("u", i) for i in range(MIDDLE + 1, STEPS + 1)]
    check_history(engine, "u", tag_after=MIDDLE)

    # The original thread resumed from the same old checkpoint: its new
    # branch is appended after its newest checkpoint.
    r = engine.resume_from(te.RunConfig(thread_id="t"), middle.id)
    assert r.output["channels"]["log"]["value"] == expected(STEPS)
    assert len(check_history(engine, "t")) == 2 * STEPS + 1 - MIDDLE
    check_history(conversation(reopen(request, tmp_path, kind, store)), "u", tag_after=MIDDLE)


@pytest.mark.parametrize("kind", KINDS)
def test_interrupts_keep_their_pending_writes_in_a_long_conversation(kind, request, tmp_path):
    store = open_store(request, tmp_path, kind, THREADS)
    engine = conversation(store, steps=60, ask_at=45, side=True)
    r = engine.run(te.RunConfig(thread_id="t", max_steps=100))
    assert r.interrupted and r.interrupt_value["value"] == {"n": 45}
    assert engine.get_state("t")["interrupt_phase"] == "NodeInterrupt"
    # Resumed in another engine (another process for the durable stores):
    # only the interrupted task runs again; the side node's write of that
    # step is applied once, from its pending write.
    r = conversation(reopen(request, tmp_path, kind, store), steps=60, ask_at=45, side=True).resume("t", "yes")
    assert r.output["channels"]["log"]["value"] == expected(60)
    assert r.output["channels"]["side"]["value"] == list(range(1, 61))


def stored_bytes(kind, request, tmp_path):
    if kind == "sqlite":
        with sqlite3.connect(tmp_path / "cp.db") as db:
            return db.execute("SELECT SUM(LENGTH(value)) FROM tarnel_blobs").fetchone()[0]
    import psycopg
    with psycopg.connect(request.getfixturevalue("pg_dsn")) as conn:
        return conn.execute("SELECT SUM(LENGTH(value)) FROM tarnel_blobs").fetchone()[0]


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_a_step_writes_what_it_appended_and_collection_keeps_delta_bases(kind, request, tmp_path):
    store = open_store(request, tmp_path, kind, THREADS)
    engine = conversation(store)
    engine.run(te.RunConfig(thread_id="other", max_steps=STEPS + 5))
    store.delete_thread("other")  # the database now holds nothing
    engine.run(te.RunConfig(thread_id="t", max_steps=STEPS + 5))
    one = len(json.dumps(message("t", 1), separators=(",", ":")))
    # Whole lists every step would take STEPS^2 / 2 messages; deltas take
    # about one per step, plus a whole list at each compaction.
    assert stored_bytes(kind, request, tmp_path) < one * STEPS * 6
    # Collecting another thread's blobs keeps every base a delta of "t"
    # still reads through.
    engine.run(te.RunConfig(thread_id="other", max_steps=STEPS + 5))
    store.delete_thread("other")
    check_history(conversation(reopen(request, tmp_path, kind, store)), "t")


# The checkpoint tables as the first release of the SQLite store made them,
# before delta blobs: every channel value a full JSON blob.
OLD_SCHEMA = [
    "CREATE TABLE tarnel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT",
    "CREATE TABLE tarnel_checkpoints (seq INTEGER PRIMARY KEY AUTOINCREMENT, checkpoint_id TEXT NOT NULL UNIQUE,"
    " thread_id TEXT NOT NULL, parent_id TEXT NOT NULL, step INTEGER NOT NULL, ts INTEGER NOT NULL,"
    " schema_version INTEGER NOT NULL, phase INTEGER NOT NULL, current_node TEXT NOT NULL,"
    " next_nodes TEXT NOT NULL, barrier_state TEXT NOT NULL, channel_versions TEXT NOT NULL,"
    " metadata TEXT NOT NULL, values_kind TEXT NOT NULL) STRICT",
    "CREATE INDEX tarnel_checkpoints_thread ON tarnel_checkpoints (thread_id, seq DESC)",
    "CREATE TABLE tarnel_blobs (hash TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT",
    "CREATE TABLE tarnel_checkpoint_channels (checkpoint_id TEXT NOT NULL, channel TEXT NOT NULL,"
    " position INTEGER NOT NULL, hash TEXT NOT NULL, PRIMARY KEY (checkpoint_id, channel)) STRICT",
    "CREATE INDEX tarnel_checkpoint_channels_hash ON tarnel_checkpoint_channels (hash)",
    "CREATE TABLE tarnel_writes (thread_id TEXT NOT NULL, parent_id TEXT NOT NULL, task_id TEXT NOT NULL,"
    " task_path TEXT NOT NULL, node_name TEXT NOT NULL, writes TEXT NOT NULL, command TEXT NOT NULL,"
    " sends TEXT NOT NULL, step INTEGER NOT NULL, ts INTEGER NOT NULL, seq INTEGER NOT NULL,"
    " PRIMARY KEY (thread_id, parent_id, task_id)) STRICT",
]


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, allow_nan=False)


def write_old_file(path, steps):
    """A thread of `steps` checkpoints written the old way, the last one
    waiting to run `talk` again."""
    db = sqlite3.connect(path)
    for ddl in OLD_SCHEMA:
        db.execute(ddl)
    db.execute("INSERT INTO tarnel_meta VALUES ('checkpoint_store_version', '1')")
    parent = ""
    for n in range(steps + 1):
        cp_id = f"{n + 1:032x}"
        values = {"log": expected(n), "n": n, "route": "again", "tag": "t"}
        versions = {name: n for name in values}
        db.execute("INSERT INTO tarnel_checkpoints (checkpoint_id, thread_id, parent_id, step, ts, schema_version,"
                   " phase, current_node, next_nodes, barrier_state, channel_versions, metadata, values_kind)"
                   " VALUES (?, 't', ?, ?, ?, 4, 2, '', '[\"talk\"]', '{}', ?, ?, 'object')",
                   (cp_id, parent, n - 1, 1700000000000 + n, compact(versions),
                    compact({"source": "input" if n == 0 else "loop", "writes": {}})))
        for position, (name, value) in enumerate(values.items()):
            text = compact(value)
            key = hashlib.sha256(text.encode()).hexdigest()
            db.execute("INSERT OR IGNORE INTO tarnel_blobs VALUES (?, ?)", (key, text))
            db.execute("INSERT INTO tarnel_checkpoint_channels VALUES (?, ?, ?, ?)", (cp_id, name, position, key))
        parent = cp_id
    db.commit()
    db.close()


def test_reads_and_continues_a_file_in_the_old_full_value_format(tmp_path):
    path = str(tmp_path / "cp.db")
    write_old_file(path, MIDDLE)
    store = te.SqliteCheckpointStore(path)
    engine = conversation(store)
    assert engine.get_state("t")["channels"]["log"]["value"] == expected(MIDDLE)
    with sqlite3.connect(path) as db:  # older engines now refuse the file
        assert db.execute("SELECT value FROM tarnel_meta").fetchone() == ("5",)
    r = engine.resume("t")
    assert r.output["channels"]["log"]["value"] == expected(STEPS)
    history = check_history(engine, "t")
    # One checkpoint per step and the input's, and the resume's claim.
    assert len(history) == STEPS + 2
    assert [cp.metadata["source"] for cp in history].count("resume") == 1
    # Old checkpoints stay readable and resumable after deltas were added
    # (45 steps left: within the default step limit of a resume).
    old = next(cp for cp in engine.get_state_history("t", 1000) if cp.channel_values["n"] == 30)
    engine.fork("t", "u", old.id)
    assert engine.resume("u").output["channels"]["log"]["value"] == expected(STEPS)
