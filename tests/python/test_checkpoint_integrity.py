"""What a run or a state operation hands a checkpoint store is always
readable afterwards and never silently lost: the nesting bound shared by the
conversions and every store, thread ids every store can keep, and state
writes refused while a run on the same thread is in progress."""

import sqlite3
import threading

import pytest
from checkpoint_helpers import DictStore, open_store, pg_database

import tarnel_engine as te
from tarnel_engine import _tarnel

MAX_DEPTH = 512  # the deepest nesting of a value the engine accepts


def nested(depth):
    """A list nested `depth` levels deep (the outermost list is level 1)."""
    value = "leaf"
    for _ in range(depth):
        value = [value]
    return value


class WriteNode(te.GraphNode):
    """Writes the engine's `payload` to "out"; waits on `gate` first when
    one is set, so a test can hold the run in progress."""

    def run(self, input):  # noqa: A002
        if self.gate is not None:
            self.started.set()
            assert self.gate.wait(60)
        if self.interrupt and input.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", self.payload)
        return [te.ChannelWrite("out", self.payload)]


DEFINITION = {
    "schema_version": 1,
    "name": "integrity",
    "channels": {"out": {"default": None}},
    "nodes": {"a": {"type": "write"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}],
}


def compile_engine(store, payload=None, gate=None, interrupt=False):
    started = threading.Event()

    def factory(name, config, ctx):
        node = WriteNode(name)
        node.payload, node.gate, node.started, node.interrupt = payload, gate, started, interrupt
        return node

    registry = te.GraphRegistry()
    registry.register_type("write", factory)
    engine = te.GraphEngine.compile(DEFINITION, te.NodeContext(), store, registry)
    return engine, started


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_integrity")


@pytest.fixture(params=["memory", "sqlite", "postgres", "python"])
def store(request, tmp_path):
    return open_store(request, tmp_path, request.param, ("t", "u"))


# ----- one nesting bound


def test_conversion_accepts_the_bound_and_refuses_one_level_more():
    cp = _tarnel.Checkpoint()
    cp.channel_values = nested(MAX_DEPTH)
    assert cp.channel_values == nested(MAX_DEPTH)
    with pytest.raises(RecursionError, match=f"nests deeper than {MAX_DEPTH} levels"):
        cp.channel_values = nested(MAX_DEPTH + 1)
    assert cp.channel_values == nested(MAX_DEPTH)  # the refused value left the field alone


def test_a_value_at_the_bound_is_kept_and_read_back(store):
    engine, _ = compile_engine(store, nested(MAX_DEPTH), interrupt=True)
    assert engine.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    assert engine.get_state("t")["interrupt_phase"] == "NodeInterrupt"
    assert len(engine.get_state_history("t")) == 2
    result = engine.resume("t", "yes")
    assert result.status == te.RunStatus.Completed
    assert engine.get_state("t")["channels"]["out"]["value"] == nested(MAX_DEPTH)
    again = engine.run(te.RunConfig(thread_id="t", resume_if_exists=True))
    assert again.status == te.RunStatus.Interrupted  # the node asks again


@pytest.mark.parametrize("depth", [MAX_DEPTH + 1, 1000])
def test_a_deeper_value_fails_the_run_and_leaves_the_thread_readable(store, depth):
    engine, _ = compile_engine(store, nested(depth))
    with pytest.raises(RecursionError, match="nests deeper than"):
        engine.run(te.RunConfig(thread_id="t"))
    state = engine.get_state("t")  # only the input checkpoint was saved
    assert state["next_nodes"] == ["a"]
    assert [cp.step for cp in engine.get_state_history("t")] == [-1]


def test_a_deeper_state_update_is_refused_before_anything_is_saved(store):
    engine, _ = compile_engine(store)
    with pytest.raises(RecursionError):
        engine.update_state("t", {"out": nested(MAX_DEPTH + 1)})
    assert engine.get_state("t") is None


# ----- thread ids every store keeps

BAD_THREAD_IDS = [
    pytest.param(b"\xff\xfe", "not valid UTF-8", id="invalid-utf8"),
    pytest.param("a\x00b", "contains a NUL byte", id="nul"),
]


def _pending_write():
    w = _tarnel.PendingWrite()
    w.task_id = "task"
    return w


ENGINE_OPERATIONS = {
    "run": lambda e, t: e.run(te.RunConfig(thread_id=t)),
    "run_stream": lambda e, t: e.run_stream(te.RunConfig(thread_id=t), lambda ev: None),
    "resume": lambda e, t: e.resume(t, "yes"),
    "resume_from": lambda e, t: e.resume_from(te.RunConfig(thread_id=t), "0" * 32),
    "get_state": lambda e, t: e.get_state(t),
    "get_state_history": lambda e, t: e.get_state_history(t),
    "update_state": lambda e, t: e.update_state(t, {"out": 1}),
    "fork_into": lambda e, t: e.fork("u", t),
    "fork_from": lambda e, t: e.fork(t, "u"),
}

STORE_OPERATIONS = {
    "load_latest": lambda s, t: s.load_latest(t),
    "list": lambda s, t: s.list(t),
    "delete_thread": lambda s, t: s.delete_thread(t),
    "put_writes": lambda s, t: s.put_writes(t, "p", _pending_write()),
    "get_writes": lambda s, t: s.get_writes(t, "p"),
    "clear_writes": lambda s, t: s.clear_writes(t, "p"),
}


def _saved(store):
    """Checkpoints held: of every thread for the Python store, which sees
    whatever the engine hands it; the engine's stores refuse bad ids
    themselves (below)."""
    if isinstance(store, DictStore):
        return sum(len(h) for h in store.history.values()) + len(store.writes)
    return len(store.list("u", 100))


@pytest.mark.parametrize("operation", list(ENGINE_OPERATIONS))
@pytest.mark.parametrize("thread_id, message", BAD_THREAD_IDS)
def test_engine_refuses_bad_thread_ids_before_saving(store, operation, thread_id, message):
    engine, _ = compile_engine(store, "x")
    engine.run(te.RunConfig(thread_id="u"))
    before = _saved(store)
    with pytest.raises(ValueError, match=message):
        ENGINE_OPERATIONS[operation](engine, thread_id)
    assert _saved(store) == before


@pytest.mark.parametrize("operation", list(STORE_OPERATIONS))
@pytest.mark.parametrize("thread_id, message", BAD_THREAD_IDS)
@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_every_engine_store_refuses_bad_thread_ids(request, tmp_path, kind, operation, thread_id, message):
    store = open_store(request, tmp_path, kind, ("t", "u"))
    with pytest.raises(ValueError, match=message):
        STORE_OPERATIONS[operation](store, thread_id)


@pytest.mark.parametrize("thread_id, message", BAD_THREAD_IDS)
@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_every_engine_store_refuses_saving_bad_thread_ids(request, tmp_path, kind, thread_id, message):
    store = open_store(request, tmp_path, kind, ("t", "u"))
    cp = _tarnel.Checkpoint()
    cp.id = _tarnel.Checkpoint.generate_id()
    cp.thread_id = thread_id
    with pytest.raises(ValueError, match=message):
        store.save(cp)
    assert store.load_by_id(cp.id) is None


# ----- another writer advancing the thread under a run


def run_beside(store, during):
    """Runs thread "t" on an engine over `store`, calling `during` while its
    node waits: the run's outcome (its result or its error)."""
    gate = threading.Event()
    engine, started = compile_engine(store, "from-run", gate=gate)
    outcome = {}

    def drive():
        try:
            outcome["result"] = engine.run(te.RunConfig(thread_id="t"))
        except Exception as e:  # noqa: BLE001
            outcome["error"] = e

    runner = threading.Thread(target=drive)
    runner.start()
    try:
        assert started.wait(60)
        during()
    finally:
        gate.set()
        runner.join(60)
    return outcome


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_another_engine_cannot_write_while_a_run_holds_the_thread(request, tmp_path, kind):
    store = open_store(request, tmp_path, kind, ("t", "u"))
    # A second engine on the same store stands for another process.
    other, _ = compile_engine(store)

    def write():
        with pytest.raises(RuntimeError, match="thread 't' already has a run in progress \\(held by process"):
            other.update_state("t", {"out": "from-other"})

    outcome = run_beside(store, write)
    assert outcome["result"].status == te.RunStatus.Completed
    assert other.get_state("t")["channels"]["out"]["value"] == "from-run"
    other.update_state("t", {"out": "from-other"})  # once the run is over the write goes through
    assert other.get_state("t")["channels"]["out"]["value"] == "from-other"


def test_a_run_whose_hold_lapsed_is_overtaken_and_can_resume(tmp_path):
    path = tmp_path / "cp.db"
    store = te.SqliteCheckpointStore(str(path))
    other, _ = compile_engine(store)

    def lapse_then_write():
        # What a hold that was not renewed in time leaves to another writer.
        with sqlite3.connect(path) as db:
            db.execute("UPDATE tarnel_checkpoints SET hold_until = 0 WHERE hold_until IS NOT NULL")
        other.update_state("t", {"out": "from-other"})

    error = run_beside(store, lapse_then_write).get("error")
    assert isinstance(error, RuntimeError)
    assert "another writer advanced thread 't'" in str(error)
    assert "resume from the newest checkpoint" in str(error)
    # The other write is intact and still the newest.
    assert other.get_state_history("t")[0].metadata["source"] == "update"
    assert other.get_state("t")["channels"]["out"]["value"] == "from-other"
    compile_engine(store, "from-run")[0].resume("t")
    assert other.get_state("t")["channels"]["out"]["value"] == "from-run"


# ----- state writes under a run in progress

STATE_WRITES = {
    "update_state": lambda e: e.update_state("t", {"out": "late"}),
    "update_state_list": lambda e: e.update_state("t", [te.ChannelWrite("out", "late")]),
    "fork_from": lambda e: e.fork("t", "u"),
    "fork_into": lambda e: e.fork("u", "t"),
}


@pytest.mark.parametrize("operation", list(STATE_WRITES))
def test_state_writes_are_refused_while_a_run_is_in_progress(store, operation):
    gate = threading.Event()
    engine, started = compile_engine(store, "from-run", gate=gate)
    if operation == "fork_into":
        engine.update_state("u", {"out": "source"})
    outcome = {}

    def drive():
        outcome["result"] = engine.run(te.RunConfig(thread_id="t"))

    runner = threading.Thread(target=drive)
    runner.start()
    try:
        assert started.wait(60)
        with pytest.raises(RuntimeError, match="thread 't' already has a run in progress"):
            STATE_WRITES[operation](engine)
    finally:
        gate.set()
        runner.join(60)
    assert outcome["result"].status == te.RunStatus.Completed
    assert engine.get_state("t")["channels"]["out"]["value"] == "from-run"
    if operation != "fork_into":  # "t" has checkpoints now
        STATE_WRITES[operation](engine)  # once the run is over the write goes through


def test_a_run_is_refused_while_a_state_write_is_in_progress():
    class SlowStore(DictStore):
        def load_latest(self, thread_id):
            entered.set()
            assert proceed.wait(60)
            return super().load_latest(thread_id)

    entered, proceed = threading.Event(), threading.Event()
    engine, _ = compile_engine(SlowStore(), "x")
    writer = threading.Thread(target=lambda: engine.update_state("t", {"out": "update"}))
    writer.start()
    try:
        assert entered.wait(60)
        with pytest.raises(RuntimeError, match="thread 't' already has a state update in progress"):
            engine.run(te.RunConfig(thread_id="t"))
    finally:
        proceed.set()
        writer.join(60)
    assert engine.get_state("t")["channels"]["out"]["value"] == "update"
