"""GraphEngine state operations over every kind of checkpoint store, and runs
that continue in another process from a durable store."""

import os
import subprocess
import sys
import textwrap

import pytest
from checkpoint_helpers import DictStore, open_store, pg_database

import tarnel_engine as te
from tarnel_engine import _tarnel

CAST_ERROR = "Unable to cast Python instance of type "


class LogNode(te.GraphNode):
    """Appends its name to "log"; node "b" asks for approval first."""

    def run(self, input):  # noqa: A002
        name = self.get_name()
        if name == "b" and self.interrupt and input.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {"node": name})
        return [te.ChannelWrite("log", name)]


DEFINITION = {
    "schema_version": 1,
    "name": "state",
    "channels": {"log": {"reducer": "append", "default": []}, "route": {"default": ""}},
    "nodes": {"a": {"type": "log"}, "b": {"type": "log"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": "b", "to": "__end__"}],
}


def compile_engine(store, interrupt=False):
    def factory(name, config, ctx):
        node = LogNode(name)
        node.interrupt = interrupt
        return node

    registry = te.GraphRegistry()
    registry.register_type("log", factory)
    return te.GraphEngine.compile(DEFINITION, te.NodeContext(), store, registry)


def log_of(state):
    return state["channels"]["log"]["value"]


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_state")


@pytest.fixture(params=["memory", "sqlite", "postgres", "python"])
def store(request, tmp_path):
    return open_store(request, tmp_path, request.param, ("t", "src", "dst", "fresh"))


@pytest.fixture
def engine(store):
    return compile_engine(store)


def test_get_state_and_history(engine):
    assert engine.get_state("t") is None
    r = engine.run(te.RunConfig(thread_id="t"))
    state = engine.get_state("t")
    assert log_of(state) == ["a", "b"]
    assert state["checkpoint_id"] == r.checkpoint_id
    assert state["next_nodes"] == [] and state["interrupt_phase"] == "Completed"
    history = engine.get_state_history("t")
    assert all(isinstance(c, te.Checkpoint) for c in history)
    assert history[0].id == r.checkpoint_id
    assert [c.parent_id for c in history[:-1]] == [c.id for c in history[1:]]
    assert [c.id for c in engine.get_state_history("t", 1)] == [r.checkpoint_id]
    assert engine.get_state_history("t", 0) == []
    assert engine.get_state_history("nobody") == []


def test_get_state_history_limits():
    engine = compile_engine(None)
    with pytest.raises(ValueError) as err:
        engine.get_state_history("t", -1)
    assert str(err.value) == "get_state_history: limit must be non-negative"
    with pytest.raises(TypeError):
        engine.get_state_history("t", 2**31)
    with pytest.raises(TypeError):
        engine.get_state_history("t", 1.0)
    assert engine.get_state_history("t") == []


class Item:
    def __init__(self, channel, value):
        self.channel = channel
        self.value = value


class DictSubclass(dict):
    pass


@pytest.mark.parametrize(
    "writes, expected",
    [
        ({"log": "x"}, ["a", "b", "x"]),
        (DictSubclass(log="x"), ["a", "b", "x"]),
        ([te.ChannelWrite("log", "x"), te.ChannelWrite("log", "y")], ["a", "b", "x", "y"]),
        ((te.ChannelWrite("log", ["x"], te.ChannelWrite.Mode.OVERWRITE),), ["x"]),
        ([Item("log", "plain")], ["a", "b", "plain"]),
        ([], ["a", "b"]),
    ],
)
def test_update_state_shapes(engine, writes, expected):
    r = engine.run(te.RunConfig(thread_id="t"))
    assert engine.update_state("t", writes) is None
    state = engine.get_state("t")
    assert log_of(state) == expected
    assert state["interrupt_phase"] == "Updated"
    latest = engine.get_state_history("t", 1)[0]
    assert latest.parent_id == r.checkpoint_id
    assert latest.interrupt_phase == te.CheckpointPhase.Updated
    assert latest.metadata["source"] == "update"


def test_update_state_as_node_then_resume(engine):
    engine.update_state("fresh", {"log": "seed"}, as_node="a")
    assert engine.get_state("fresh")["next_nodes"] == ["b"]
    r = engine.resume("fresh")
    assert r.output["channels"]["log"]["value"] == ["seed", "b"]


@pytest.mark.parametrize(
    "writes, error, text",
    [
        ({"log", "x"}, TypeError,
         "update_state: channel_writes must be a dict {channel_name: value} or a list of ChannelWrite; got set"),
        ("log", TypeError,
         "update_state: channel_writes must be a dict {channel_name: value} or a list of ChannelWrite; got str"),
        ([te.ChannelWrite("log", 1), object()], TypeError,
         "update_state: list items must be ChannelWrite (or expose .channel / .value attributes); got object"),
        ([Item(1, "x")], RuntimeError, CAST_ERROR),
    ],
)
def test_update_state_refusals_save_nothing(engine, writes, error, text):
    engine.run(te.RunConfig(thread_id="t"))
    before = len(engine.get_state_history("t"))
    with pytest.raises(error) as err:
        engine.update_state("t", writes)
    assert str(err.value).startswith(text)
    assert len(engine.get_state_history("t")) == before


def test_update_state_modes_must_be_channel_write_modes(engine):
    item = Item("log", "x")
    item.mode = 1
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        engine.update_state("t", [item])
    item.mode = None
    with pytest.raises(RuntimeError):
        engine.update_state("t", [item])


def test_fork_branches_a_thread(engine):
    r = engine.run(te.RunConfig(thread_id="src"))
    new_id = engine.fork("src", "dst")
    assert isinstance(new_id, str) and new_id != r.checkpoint_id
    forked = engine.get_state_history("dst")[0]
    assert forked.id == new_id and forked.parent_id == r.checkpoint_id
    assert forked.metadata["source"] == "fork"
    engine.update_state("dst", {"log": "only-dst"})
    assert log_of(engine.get_state("src")) == ["a", "b"]
    assert log_of(engine.get_state("dst")) == ["a", "b", "only-dst"]
    with pytest.raises(RuntimeError):
        engine.fork("src", "dst")


def test_operations_without_a_store():
    engine = compile_engine(None)
    assert engine.get_state("t") is None
    with pytest.raises(RuntimeError, match="requires a checkpoint store"):
        engine.update_state("t", {"log": 1})
    with pytest.raises(RuntimeError, match="requires a checkpoint store"):
        engine.fork("a", "b")


def test_set_checkpoint_store_keeps_the_python_store():
    engine = compile_engine(None)
    store = DictStore()
    engine.set_checkpoint_store(store)
    assert engine._pycheckpointstore is store
    engine.run(te.RunConfig(thread_id="t"))
    assert store.history["t"]
    with pytest.raises(RuntimeError, match=CAST_ERROR):
        engine.set_checkpoint_store(object())
    assert engine._pycheckpointstore is store
    engine.set_checkpoint_store(None)
    assert engine._pycheckpointstore is None
    assert engine.get_state("t") is None


def test_python_store_with_only_the_pure_methods_serves_runs_and_resumes():
    class Minimal(_tarnel.CheckpointStore):
        def __init__(self):
            super().__init__()
            self.inner = DictStore()

        def save(self, cp):
            self.inner.save(cp)

        def load_latest(self, thread_id):
            return self.inner.load_latest(thread_id)

        def load_by_id(self, checkpoint_id):
            return self.inner.load_by_id(checkpoint_id)

        def list(self, thread_id, limit):
            return self.inner.list(thread_id, limit)

        def delete_thread(self, thread_id):
            self.inner.delete_thread(thread_id)

    engine = compile_engine(Minimal(), interrupt=True)
    r = engine.run(te.RunConfig(thread_id="t"))
    assert r.interrupted
    r = engine.resume("t", "yes")
    assert not r.interrupted and r.output["channels"]["log"]["value"] == ["a", "b"]


# --- across processes ------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import sys
    sys.path.insert(0, {tests!r})
    import tarnel_engine as te
    from test_graph_state import compile_engine
    kind, where, action = sys.argv[1:4]
    store = te.SqliteCheckpointStore(where) if kind == "sqlite" else te.PostgresCheckpointStore(where, 1)
    engine = compile_engine(store, interrupt=True)
    if action == "run":
        r = engine.run(te.RunConfig(thread_id="proc"))
        print("interrupted" if r.interrupted else "done")
    else:
        r = engine.resume("proc", {{"ok": True}})
        print(",".join(r.output["channels"]["log"]["value"]))
    """
).format(tests=os.path.dirname(__file__))


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_interrupted_run_resumes_in_another_process(kind, tmp_path, request):
    where = str(tmp_path / "cp.db") if kind == "sqlite" else request.getfixturevalue("pg_dsn")
    if kind == "postgres":
        te.PostgresCheckpointStore(where, 1).delete_thread("proc")

    def child(action):
        out = subprocess.run([sys.executable, "-c", CHILD, kind, where, action], capture_output=True, text=True,
                             env=os.environ, timeout=100)
        assert out.returncode == 0, out.stderr
        return out.stdout.strip()

    assert child("run") == "interrupted"
    assert child("resume") == "a,b"
