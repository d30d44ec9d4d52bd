"""One suite over every checkpoint store, called the way the engine calls it:
through the base class, so a Python subclass is reached via its trampoline."""

import contextlib
import re
import socket
import uuid

import pytest
from checkpoint_helpers import DictStore, pg_database

from tarnel_engine._tarnel import (
    Checkpoint,
    CheckpointPhase,
    CheckpointStore,
    InMemoryCheckpointStore,
    PendingWrite,
    PostgresCheckpointStore,
    SqliteCheckpointStore,
)

CAST_ERROR = "Unable to cast Python instance of type "


def pure(name):
    return f'Tried to call pure virtual function "CheckpointStore::{name}"'


@pytest.fixture(scope="module")
def pg_dsn():
    """A database of this module's own on the test cluster."""
    yield from pg_database("tarnel_py_stores")


@pytest.fixture(params=["memory", "sqlite", "sqlite-memory", "postgres", "python"])
def store(request, tmp_path):
    kind = request.param
    if kind == "memory":
        return InMemoryCheckpointStore()
    if kind == "sqlite":
        return SqliteCheckpointStore(str(tmp_path / "cp.db"))
    if kind == "sqlite-memory":
        return SqliteCheckpointStore(":memory:")
    if kind == "postgres":
        s = PostgresCheckpointStore(request.getfixturevalue("pg_dsn"), 2)
        # The database is shared by the module: start each test empty.
        for t in ("t", "other", "keep", "gone"):
            s.delete_thread(t)
        return s
    return DictStore()


def make_cp(thread, step, **fields):
    cp = Checkpoint()
    cp.id = Checkpoint.generate_id()
    cp.thread_id = thread
    cp.step = step
    cp.timestamp = 1700000000000 + step
    cp.channel_values = {"messages": [f"m{step}"], "route": "x"}
    cp.channel_versions = {"messages": step, "route": 1}
    cp.next_nodes = ["b", "a"]
    cp.barrier_state = {"join": {"x", "y"}}
    cp.metadata = {"source": "loop", "writes": {"agent": ["messages"]}}
    cp.interrupt_phase = CheckpointPhase.NodeInterrupt
    cp.current_node = "agent"
    for k, v in fields.items():
        setattr(cp, k, v)
    return cp


def make_write(task, node="a"):
    w = PendingWrite()
    w.task_id = task
    w.task_path = f"3/0/{node}"
    w.node_name = node
    w.writes = [{"channel": "route", "value": task, "mode": "REDUCE"}]
    w.command = {"goto": "end", "updates": []}
    w.sends = []
    w.step = 3
    w.timestamp = 17
    return w


FIELDS = ["id", "thread_id", "channel_values", "channel_versions", "parent_id", "current_node",
          "next_nodes", "interrupt_phase", "barrier_state", "metadata", "step", "timestamp",
          "schema_version"]


def test_save_and_load_round_trip_every_field(store):
    cp = make_cp("t", 5, parent_id="p", schema_version=3)
    CheckpointStore.save(store, cp)
    for loaded in (CheckpointStore.load_latest(store, "t"), CheckpointStore.load_by_id(store, cp.id)):
        assert isinstance(loaded, Checkpoint)
        for f in FIELDS:
            assert getattr(loaded, f) == getattr(cp, f), f
        assert list(loaded.channel_values) == ["messages", "route"]
    assert CheckpointStore.load_latest(store, "nobody") is None
    assert CheckpointStore.load_by_id(store, "nothing") is None


def test_list_is_newest_first_with_limits(store):
    ids = []
    for step in (2, 0, 1):
        cp = make_cp("t", step)
        ids.append(cp.id)
        CheckpointStore.save(store, cp)
    CheckpointStore.save(store, make_cp("other", 9))
    assert [c.id for c in CheckpointStore.list(store, "t")] == ids[::-1]
    assert [c.id for c in CheckpointStore.list(store, "t", 2)] == ids[:0:-1]
    assert CheckpointStore.list(store, "t", 0) == []
    assert CheckpointStore.list(store, "t", -1) == []
    assert CheckpointStore.list(store, "missing", 10) == []
    assert CheckpointStore.load_latest(store, "t").id == ids[-1]


def test_history_keeps_order_when_a_checkpoint_is_saved_again(store):
    first, second = make_cp("t", 0), make_cp("t", 1)
    CheckpointStore.save(store, first)
    CheckpointStore.save(store, second)
    first.metadata = {"source": "update"}
    CheckpointStore.save(store, first)
    history = CheckpointStore.list(store, "t", 10)
    assert [c.id for c in history] == [second.id, first.id]
    assert history[1].metadata == {"source": "update"}


def test_pending_writes(store):
    a, b = make_write("task-a", "a"), make_write("task-b", "b")
    CheckpointStore.put_writes(store, "t", "p1", b)
    CheckpointStore.put_writes(store, "t", "p1", a)
    CheckpointStore.put_writes(store, "t", "p2", make_write("task-c"))
    got = CheckpointStore.get_writes(store, "t", "p1")
    assert [w.task_id for w in got] == ["task-b", "task-a"]
    w = got[1]
    assert (w.task_path, w.node_name, w.step, w.timestamp) == ("3/0/a", "a", 3, 17)
    assert w.writes == a.writes and w.command == a.command and w.sends == []
    CheckpointStore.clear_writes(store, "t", "p1")
    assert CheckpointStore.get_writes(store, "t", "p1") == []
    assert len(CheckpointStore.get_writes(store, "t", "p2")) == 1


def test_delete_thread_drops_only_that_thread(store):
    keep, gone = make_cp("keep", 0), make_cp("gone", 0)
    for cp in (keep, gone, make_cp("gone", 1)):
        CheckpointStore.save(store, cp)
    CheckpointStore.put_writes(store, "gone", gone.id, make_write("x"))
    CheckpointStore.delete_thread(store, "gone")
    assert CheckpointStore.list(store, "gone") == []
    assert CheckpointStore.load_by_id(store, gone.id) is None
    assert CheckpointStore.get_writes(store, "gone", gone.id) == []
    assert CheckpointStore.load_latest(store, "keep").id == keep.id


def test_records_never_alias_the_store(store):
    cp = make_cp("t", 0)
    CheckpointStore.save(store, cp)
    cp.metadata = {"changed": True}
    loaded = CheckpointStore.load_latest(store, "t")
    assert loaded.metadata["source"] == "loop"
    loaded.step = 99
    assert CheckpointStore.load_latest(store, "t").step == 0


def test_requires_managed_budget_defaults_to_false(store):
    assert CheckpointStore.requires_managed_budget(store, "t") is False


# --- Python subclasses -----------------------------------------------------


class Bare(CheckpointStore):
    pass


@pytest.mark.parametrize(
    "method, args",
    [
        ("save", (Checkpoint(),)),
        ("load_latest", ("t",)),
        ("load_by_id", ("id",)),
        ("list", ("t", 5)),
        ("delete_thread", ("t",)),
    ],
)
def test_missing_pure_methods_raise_pure_virtual(method, args):
    with pytest.raises(RuntimeError) as err:
        getattr(Bare(), method)(*args)
    assert str(err.value) == pure(method)


def test_missing_optional_methods_fall_back():
    s = Bare()
    assert s.put_writes("t", "p", PendingWrite()) is None
    assert s.clear_writes("t", "p") is None
    assert s.get_writes("t", "p") == []
    assert s.requires_managed_budget("t") is False


def test_base_call_inside_override_does_not_recurse():
    class Calls(DictStore):
        def save(self, cp):
            return CheckpointStore.save(self, cp)

        def get_writes(self, thread_id, parent):
            return CheckpointStore.get_writes(self, thread_id, parent)

    s = Calls()
    with pytest.raises(RuntimeError, match='pure virtual function "CheckpointStore::save"'):
        s.save(make_cp("t", 0))
    assert s.get_writes("t", "p") == []


class Returns(CheckpointStore):
    def __init__(self, value):
        super().__init__()
        self.value = value
        self.calls = []

    def save(self, cp):
        self.calls.append(("save", cp))
        cp.step = 1234
        return "ignored"

    def load_latest(self, thread_id):
        self.calls.append(("load_latest", thread_id))
        return self.value

    def load_by_id(self, *args):
        self.calls.append(("load_by_id",) + args)
        return self.value

    def list(self, *args):
        self.calls.append(("list",) + args)
        return self.value

    def delete_thread(self, thread_id):
        return 42

    def get_writes(self, thread_id, parent):
        return self.value

    def requires_managed_budget(self, thread_id):
        return self.value


def test_engine_calls_pass_copies_and_arguments_as_specified():
    s = Returns(None)
    cp = make_cp("t", 0)
    CheckpointStore.save(s, cp)
    assert cp.step == 0 and s.calls[0][1] is not cp  # the Python store got a copy
    CheckpointStore.load_by_id(s, "abc")
    s.value = []
    CheckpointStore.list(s, "t")
    assert s.calls[1:] == [("load_by_id", "abc"), ("list", "t", 100)]
    assert CheckpointStore.delete_thread(s, "t") is None


@pytest.mark.parametrize(
    "value, method, expected",
    [
        (None, "load_latest", None),
        ((), "list", []),
        (0, "requires_managed_budget", False),
        (None, "requires_managed_budget", False),
        (2.5, "requires_managed_budget", True),
        (True, "requires_managed_budget", True),
    ],
)
def test_results_convert(value, method, expected):
    assert getattr(CheckpointStore, method)(Returns(value), "t") == expected


def test_sequences_of_records_convert_and_are_copied():
    cp = make_cp("t", 0)
    s = Returns((cp, cp))
    got = CheckpointStore.list(s, "t", 5)
    assert [c.id for c in got] == [cp.id, cp.id]
    got[0].step = 7
    assert cp.step == 0
    s.value = cp
    loaded = CheckpointStore.load_latest(s, "t")
    cp.step = 9
    assert loaded.step == 0
    w = make_write("w")
    s.value = [w]
    assert CheckpointStore.get_writes(s, "t", "p")[0].task_id == "w"


@pytest.mark.parametrize(
    "value, method, culprit, what, expected",
    [
        ({"id": "x"}, "load_latest", "dict", "dict", "a Checkpoint or None"),
        ("not a checkpoint", "load_by_id", "str", "str", "a Checkpoint or None"),
        ("__cp__", "list", "tarnel_engine._tarnel.Checkpoint", "Checkpoint", "a list of Checkpoint"),
        ("yes", "requires_managed_budget", "str", "str", "bool"),
        ([1], "get_writes", "list", "list", "a list of PendingWrite"),
        ([None], "get_writes", "NoneType", "list holding None", "a list of PendingWrite"),
        ("__none_among_cps__", "list", "NoneType", "list holding None", "a list of Checkpoint"),
        (None, "list", "NoneType", "None", "a list of Checkpoint"),
    ],
)
def test_wrong_results_raise_the_cast_error_naming_the_method(value, method, culprit, what, expected):
    if value == "__cp__":
        value = make_cp("t", 0)
    if value == "__none_among_cps__":
        value = [make_cp("t", 0), None]
    args = ("t", "p") if method == "get_writes" else ("t",)
    text = f"{CAST_ERROR}<class '{culprit}'>: CheckpointStore.{method}() returned {what}, not {expected}"
    with pytest.raises(RuntimeError, match=re.escape(text) + "$"):
        getattr(CheckpointStore, method)(Returns(value), *args)


def test_python_errors_propagate_unchanged():
    boom = KeyError("boom")

    class Raises(DictStore):
        def load_latest(self, thread_id):
            raise boom

    with pytest.raises(KeyError) as err:
        CheckpointStore.load_latest(Raises(), "t")
    assert err.value is boom


def test_subclass_of_a_native_store_only_changes_python_calls():
    class Spy(InMemoryCheckpointStore):
        def save(self, cp):
            self.seen = cp

    s = Spy()
    cp = make_cp("t", 0)
    CheckpointStore.save(s, cp)  # the engine's path: the native store
    assert not hasattr(s, "seen") and CheckpointStore.load_latest(s, "t").id == cp.id
    s.save(cp)
    assert s.seen is cp


def test_plain_base_answers_with_engine_defaults():
    s = CheckpointStore()
    with pytest.raises(RuntimeError, match="does not implement save"):
        s.save(make_cp("t", 0))
    assert s.load_latest("t") is None and s.load_by_id("x") is None
    assert s.list("t") == [] and s.get_writes("t", "p") == []
    assert s.delete_thread("t") is None and s.clear_writes("t", "p") is None
    assert s.requires_managed_budget("t") is False


# --- the durable stores ----------------------------------------------------


def test_sqlite_survives_reopening_and_dedups(tmp_path):
    path = str(tmp_path / "cp.db")
    s = SqliteCheckpointStore(path)
    for step in range(4):
        s.save(make_cp("t", step, channel_values={"big": list(range(50)), "n": step}))
    assert s.blob_count == 5
    del s
    again = SqliteCheckpointStore(path)
    assert [c.step for c in again.list("t")] == [3, 2, 1, 0]
    again.delete_thread("t")
    assert again.blob_count == 0


@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
def test_durable_stores_read_the_newest_id_and_count_blobs(request, tmp_path, kind):
    s = SqliteCheckpointStore(str(tmp_path / "cp.db")) if kind == "sqlite" else \
        PostgresCheckpointStore(request.getfixturevalue("pg_dsn"), 1)
    s.delete_thread("t")
    assert s.latest_id("t") is None
    before = s.blob_count
    saved = [make_cp("t", step, channel_values={"n": step}) for step in range(3)]
    for cp in saved:
        s.save(cp)
    assert s.latest_id("t") == saved[-1].id
    assert s.blob_count == before + 3
    with pytest.raises(ValueError):
        s.latest_id(b"\xff")
    assert (s.memo_budget_bytes, s.memo_bytes) == (256 << 20, 0)  # JSON records keep nothing beside them


def test_sqlite_open_failure_raises_runtime_error(tmp_path):
    with pytest.raises(RuntimeError, match="cannot open"):
        SqliteCheckpointStore(str(tmp_path / "no" / "such" / "dir.db"))


def test_postgres_constructor_arguments(pg_dsn):
    with pytest.raises(TypeError):
        PostgresCheckpointStore(pg_dsn, -1)
    with pytest.raises(ValueError):
        PostgresCheckpointStore(pg_dsn, 0)
    s = PostgresCheckpointStore(pg_dsn, 3)
    assert s.pool_size == 3 and s.reconnect_count == 0
    with pytest.raises(AttributeError):
        s.pool_size = 4


def test_postgres_connection_errors_hide_the_password(pg_dsn):
    secret = "Sekr3t-" + uuid.uuid4().hex
    with pytest.raises(RuntimeError) as err:
        PostgresCheckpointStore(f"postgresql://tarnel_test:{secret}@127.0.0.1:1/x", 1)
    assert secret not in str(err.value)
    with pytest.raises(RuntimeError) as err:
        PostgresCheckpointStore(pg_dsn + f" password={secret}", 1)
    assert secret not in str(err.value) and "cannot connect" in str(err.value)


@contextlib.contextmanager
def loopback_ports(silent, closed):
    """Ports on loopback: `silent` servers that take connections and never
    answer, and `closed` ports that nothing listens on."""
    servers = [socket.socket() for _ in range(silent + closed)]
    try:
        for server in servers:
            server.bind(("127.0.0.1", 0))
        ports = [server.getsockname()[1] for server in servers]
        for server in servers[:silent]:
            server.listen(8)
        for server in servers[silent:]:
            server.close()
        yield ports
    finally:
        for server in servers:
            server.close()


def with_hosts(dsn, hosts, ports):
    from psycopg.conninfo import make_conninfo
    return make_conninfo(dsn, host=",".join(hosts), port=",".join(map(str, ports)), connect_timeout="2")


def test_postgres_tries_each_host_within_its_own_connect_timeout(pg_dsn):
    # Made on the main thread, where the store connects step by step.
    from psycopg.conninfo import conninfo_to_dict

    cluster = conninfo_to_dict(pg_dsn)
    with loopback_ports(1, 0) as (silent,):
        store = PostgresCheckpointStore(with_hosts(pg_dsn, ["127.0.0.1", cluster["host"]],
                                                   [silent, cluster["port"]]), 1)
    cp = make_cp("failover", 0)
    store.save(cp)
    assert store.load_latest("failover").id == cp.id


def test_postgres_connection_error_names_each_host_tried(pg_dsn):
    with loopback_ports(1, 1) as (silent, closed):
        with pytest.raises(RuntimeError) as err:
            PostgresCheckpointStore(with_hosts(pg_dsn, ["127.0.0.1", "127.0.0.1"], [silent, closed]), 1)
    lines = str(err.value).splitlines()
    assert lines[0] == (f'PostgresCheckpointStore: cannot connect: connection to server at "127.0.0.1", '
                        f"port {silent} failed: timeout expired")
    assert lines[1].startswith(f'connection to server at "127.0.0.1", port {closed} failed: Connection refused')


def test_docstrings_and_class_layout():
    assert CheckpointStore.__doc__ == (
        "Abstract checkpoint persistence interface. Construct a concrete subclass like "
        "InMemoryCheckpointStore and pass it to engine.set_checkpoint_store().")
    assert InMemoryCheckpointStore.__doc__.startswith("Process-lifetime checkpoint store.")
    assert PostgresCheckpointStore.__doc__.startswith(
        "Durable, multi-process checkpoint store backed by PostgreSQL (libpq).")
    assert SqliteCheckpointStore.__doc__.startswith(
        "Durable, single-file checkpoint store backed by SQLite (libsqlite3).")
    assert PostgresCheckpointStore.pool_size.__doc__ == "Number of connections in the pool (set at construction)."
    assert "db_path is a filesystem path (created if missing) or ':memory:'" in SqliteCheckpointStore.__init__.__doc__
    assert CheckpointStore.requires_managed_budget.__doc__.endswith(
        "Read persisted managed-bank denial obligations; absent support fails explicitly. "
        "This does not grant spending authority.\n")
    for cls in (InMemoryCheckpointStore, PostgresCheckpointStore, SqliteCheckpointStore):
        assert issubclass(cls, CheckpointStore)
    with pytest.raises(AttributeError):
        InMemoryCheckpointStore().extra = 1
    with pytest.raises(TypeError):
        CheckpointStore.list(InMemoryCheckpointStore(), "t", 2**31)
