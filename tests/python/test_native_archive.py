import json
import os
import stat

import pytest

import tarnel_engine as te
from tarnel_engine import _tarnel as t

hooks = pytest.importorskip("_tarnel_testhooks")

LIMIT_FIELDS = ["max_bytes", "max_messages", "max_parts", "max_json_depth", "max_records", "max_store_bytes"]


def descriptor(revision=3, id="local-chat"):
    return t.load_provider_descriptor(json.dumps({
        "version": 1, "id": id, "revision": revision, "family": "anthropic.messages",
        "base_url": "http://127.0.0.1:8080/v1"}))


def limits(**fields):
    out = t.NativeArchiveLimits()
    for name, value in fields.items():
        setattr(out, name, value)
    return out


@pytest.fixture
def paths(tmp_path):
    return {"directory": str(tmp_path / "archive"), "independent_key_file": str(tmp_path / "keys" / "k"),
            "owner_scope": "tenant-a", "descriptor": descriptor()}


@pytest.fixture
def archive(paths):
    made = t.NativeArchive.provision(**paths)
    assert isinstance(made, t.NativeArchive)
    return made


def native_messages():
    # Messages as a provider makes them: the first carries native replay data
    # and wire output.
    return hooks.outcome("completion").messages


def shape(message):
    def fields(part):
        return type(part).__name__, {n: str(getattr(part, n)) for n in dir(part) if not n.startswith("_")}
    native = message.native
    return (message.id, message.role, [fields(p) for p in message.parts],
            native.complete if native is not None else None, message.wire_output)


def record_file(directory, reference):
    return os.path.join(directory, "records", reference[len("nar1:"):] + ".nar")


def assert_error(result, kind):
    assert isinstance(result, t.ProviderError), result
    assert result.kind == kind, result.safe_message


def test_limits_are_plain_unsigned_fields():
    fresh = t.NativeArchiveLimits()
    assert [getattr(fresh, n) for n in LIMIT_FIELDS] == [0] * 6
    for name in LIMIT_FIELDS:
        value = t.NativeArchiveLimits()
        setattr(value, name, 5)
        assert getattr(value, name) == 5
        setattr(value, name, 2**64 - 1)
        assert getattr(value, name) == 2**64 - 1
        for bad in (-1, 2**64):
            with pytest.raises(TypeError):
                setattr(value, name, bad)
            assert getattr(value, name) == 2**64 - 1


def test_archives_come_only_from_the_factories():
    with pytest.raises(TypeError, match="No constructor defined!"):
        t.NativeArchive()


def test_save_and_load_keep_native_data_and_wire_output(paths, archive):
    messages = native_messages()
    assert messages[0].native is not None and messages[0].wire_output is not None
    reference = archive.save(messages, "thread-1")
    assert isinstance(reference, str) and reference.startswith("nar1:") and len(reference) == 37

    reopened = t.NativeArchive.open(**paths)
    assert isinstance(reopened, t.NativeArchive)
    assert reopened.owner_scope == "tenant-a"
    first = reopened.load(reference, "thread-1")
    assert [shape(m) for m in first] == [shape(m) for m in messages]
    assert first[0].native.complete and first[1].native is None
    assert first[0].wire_output == {"role": "assistant"}

    # Each load gives new, independent messages.
    second = reopened.load(reference, binding="thread-1")
    assert second is not first
    first[0].parts = []
    assert [shape(m) for m in second] == [shape(m) for m in messages]

    # Without a binding both sides use the empty string.
    plain = archive.save([t.ProviderMessage(t.ProviderRole.User, [t.Text("hi")], "u1")])
    assert [m.parts[0].value for m in archive.load(plain)] == ["hi"]
    assert_error(archive.load(plain, "other"), t.ProviderErrorKind.Permission)
    assert archive.load(archive.save([])) == []


@pytest.mark.parametrize("change, kind", [
    ({"owner_scope": "tenant-b"}, "Permission"),
    ({"descriptor": "revision"}, "ReplayIneligible"),
    ({"descriptor": "id"}, "ReplayIneligible"),
    ({"independent_key_file": "other key"}, "Authentication"),
    ({"directory": "missing"}, "NotFound"),
    ({"independent_key_file": "missing"}, "NotFound"),
    ({"owner_scope": ""}, "InvalidRequest"),
])
def test_open_returns_errors_for_a_foreign_archive(tmp_path, paths, archive, change, kind):
    args = dict(paths)
    for name, value in change.items():
        if value == "revision":
            value = descriptor(revision=4)
        elif value == "id":
            value = descriptor(id="elsewhere")
        elif value == "other key":
            value = str(tmp_path / "other.key")
            assert isinstance(t.NativeArchive.provision(str(tmp_path / "b"), value, "x", descriptor()), t.NativeArchive)
        elif value == "missing":
            value = str(tmp_path / "nothing-here")
        args[name] = value
    assert_error(t.NativeArchive.open(**args), getattr(t.ProviderErrorKind, kind))


def test_provision_refuses_an_existing_archive_and_unsafe_key_files(tmp_path, paths, archive):
    assert_error(t.NativeArchive.provision(**paths), t.ProviderErrorKind.Misuse)

    shared = tmp_path / "shared.key"
    shared.write_text("tarnel-native-archive-key v1 " + "0" * 64 + "\n")
    os.chmod(shared, 0o644)
    inside = str(tmp_path / "c" / "key")
    for key, kind in [(str(shared), "Permission"), (inside, "InvalidRequest")]:
        result = t.NativeArchive.provision(str(tmp_path / "c"), key, "x", descriptor())
        assert_error(result, getattr(t.ProviderErrorKind, kind))
    assert not os.path.exists(inside)


@pytest.mark.parametrize("reference", [
    "", "nar1:", "../../etc/passwd", "/etc/passwd", "nar1:../../../../../etc/passwd",
    "nar1:" + "A" * 32, "nar1:" + "0" * 31, "nar1:" + "0" * 33, "nar1:" + "0" * 31 + "/", "nar2:" + "0" * 32,
])
def test_path_like_references_are_refused(archive, reference):
    assert_error(archive.load(reference), t.ProviderErrorKind.InvalidRequest)


def test_unknown_and_tampered_records(paths, archive):
    assert_error(archive.load("nar1:" + "0" * 32), t.ProviderErrorKind.NotFound)
    reference = archive.save(native_messages(), "b")
    path = record_file(paths["directory"], reference)
    original = open(path, "rb").read()
    for offset in (0, 10, 30, len(original) // 2, len(original) - 1):
        tampered = bytearray(original)
        tampered[offset] ^= 0x01
        open(path, "wb").write(bytes(tampered))
        assert_error(archive.load(reference, "b"), t.ProviderErrorKind.Permission)
    open(path, "wb").write(original)
    assert len(archive.load(reference, "b")) == 2


@pytest.mark.parametrize("field, value", [
    ("max_messages", 1), ("max_parts", 3), ("max_json_depth", 0), ("max_bytes", 100), ("max_store_bytes", 100),
])
def test_limit_breaches_give_resource_limit(paths, field, value):
    if field == "max_json_depth":
        # 0 means the default; a nested document needs a small explicit limit.
        value = 1
        call = t.ProviderToolCall()
        call.input = {"a": {"b": 1}}
        messages = [t.ProviderMessage(parts=[call])]
    else:
        messages = native_messages()
    made = t.NativeArchive.provision(**paths, limits=limits(**{field: value}))
    assert_error(made.save(messages), t.ProviderErrorKind.ResourceLimit)


def test_record_count_limit(paths):
    made = t.NativeArchive.provision(**paths, limits=limits(max_records=1))
    assert isinstance(made.save([]), str)
    assert_error(made.save([]), t.ProviderErrorKind.ResourceLimit)


def test_files_are_private_and_never_hold_the_key(paths, archive):
    archive.save(native_messages(), "b")
    key_text = open(paths["independent_key_file"]).read()
    assert key_text.startswith("tarnel-native-archive-key v1 ") and key_text.endswith("\n")
    key_hex = key_text.split()[2]
    raw = bytes.fromhex(key_hex)
    assert stat.S_IMODE(os.stat(paths["independent_key_file"]).st_mode) == 0o600
    assert stat.S_IMODE(os.stat(os.path.dirname(paths["independent_key_file"])).st_mode) == 0o700
    seen = 0
    for folder, dirs, files in os.walk(paths["directory"]):
        assert stat.S_IMODE(os.stat(folder).st_mode) == 0o700
        for name in files:
            path = os.path.join(folder, name)
            assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
            data = open(path, "rb").read()
            assert key_hex.encode() not in data and raw not in data
            seen += 1
    assert seen == 2


def test_descriptor_matching_and_argument_types(tmp_path, paths, archive):
    assert archive.matches_descriptor(descriptor()) is True
    assert archive.matches_descriptor(descriptor(revision=9)) is False
    with pytest.raises(TypeError):
        archive.matches_descriptor(descriptor=descriptor())
    with pytest.raises(TypeError):
        archive.save(["not a message"])
    with pytest.raises(TypeError):
        t.NativeArchive.open(str(tmp_path), 5, "x", descriptor())
    with pytest.raises(TypeError):
        t.NativeArchive.open(str(tmp_path), "k", "x", "not a descriptor")
    with pytest.raises(TypeError):
        t.NativeArchive.open(**paths, limits={"max_bytes": 1})


def test_threads_share_one_archive(paths, archive):
    # The lock is released inside save and load, so these really overlap.
    from concurrent.futures import ThreadPoolExecutor

    def round_trip(n):
        binding = f"thread-{n}"
        out = []
        for i in range(5):
            message = t.ProviderMessage(t.ProviderRole.User, [t.Text(f"{n}:{i}")])
            loaded = archive.load(archive.save([message] + native_messages(), binding), binding)
            out.append(loaded[0].parts[0].value)
        return out

    with ThreadPoolExecutor(4) as pool:
        results = list(pool.map(round_trip, range(4)))
    assert results == [[f"{n}:{i}" for i in range(5)] for n in range(4)]
    assert len(os.listdir(os.path.join(paths["directory"], "records"))) == 20


# ----- graph runs archive their typed history

class _Look(te.GraphNode):
    def __init__(self, name, seen):
        super().__init__(name)
        self.seen = seen

    def run(self, input):  # noqa: A002
        self.seen.append(input.ctx.native_history_archive)
        return None


def _engine(seen, store):
    registry = t.GraphRegistry()
    registry.register_type("look", lambda name, config, ctx: _Look(name, seen))
    definition = {"schema_version": 1, "name": "archived",
                  "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"a": {"type": "look"}}, "edges": [{"from": "__start__", "to": "a"}]}
    return t.GraphEngine.compile(definition, t.NodeContext(), store, registry)


def _run_config(archive, messages):
    config = t.RunConfig(thread_id="thread-7")
    config.provider_messages = messages
    config.native_history_archive = archive
    return config


def test_run_config_holds_the_archive_object(archive):
    config = t.RunConfig()
    assert config.native_history_archive is None
    config.native_history_archive = archive
    assert config.native_history_archive is archive
    config.native_history_archive = None
    assert config.native_history_archive is None
    with pytest.raises(TypeError):
        config.native_history_archive = "nar1:" + "0" * 32


def test_run_archives_the_typed_history_and_references_it(archive):
    seen, store = [], t.InMemoryCheckpointStore()
    messages = native_messages()
    _engine(seen, store).run(_run_config(archive, messages))
    assert seen == [archive]
    # Every checkpoint of the run holds the same capture, hence one record.
    references = {cp.metadata["native_ref"] for cp in store.list("thread-7")}
    assert len(references) == 1 and len(store.list("thread-7")) == 2
    reference = references.pop()
    assert reference.startswith("nar1:")
    loaded = archive.load(reference, "thread-7")
    assert [shape(m) for m in loaded] == [shape(m) for m in messages]
    # Bound to the thread: another thread's binding does not open it.
    assert_error(archive.load(reference, "thread-8"), t.ProviderErrorKind.Permission)


@pytest.mark.parametrize("with_archive, messages", [(False, True), (True, False)])
def test_no_native_ref_without_archive_or_capture(archive, with_archive, messages):
    seen, store = [], t.InMemoryCheckpointStore()
    _engine(seen, store).run(_run_config(archive if with_archive else None, native_messages() if messages else None))
    assert seen == [archive if with_archive else None]
    assert "native_ref" not in store.load_latest("thread-7").metadata


def test_archive_failures_fail_the_run(paths, tmp_path):
    narrow = t.NativeArchive.provision(**paths, limits=limits(max_messages=1))
    messages = native_messages() + native_messages()
    store = t.InMemoryCheckpointStore()
    with pytest.raises(Exception, match="native history archive save failed.*ResourceLimit"):
        _engine([], store).run(_run_config(narrow, messages))
    assert store.load_latest("thread-7") is None
    with pytest.raises(ValueError, match="another owner scope"):
        _engine([], store).run(_run_config(narrow, messages), t.RunMetadata(owner_scope="tenant-b"))


# ----- a resumed run gets its typed history back from the archive

def _interrupting_engine(store, seen):
    def talk(inp):
        return [t.provider_messages_write(native_messages())]

    def ask(inp):
        if inp.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {})
        seen.append(inp.state.captured_provider_messages())
        return None

    class Node(te.GraphNode):
        def __init__(self, name, fn):
            super().__init__(name)
            self.run = fn

    registry = t.GraphRegistry()
    for name, fn in (("talk", talk), ("ask", ask)):
        registry.register_type(name, lambda n, config, ctx, fn=fn: Node(n, fn))
    definition = {"schema_version": 1, "name": "restarted",
                  "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"talk": {"type": "talk"}, "ask": {"type": "ask"}},
                  "edges": [{"from": "__start__", "to": "talk"}, {"from": "talk", "to": "ask"}]}
    return t.GraphEngine.compile(definition, t.NodeContext(), store, registry)


def _interrupted_run(paths, tmp_path, archive):
    store = t.SqliteCheckpointStore(str(tmp_path / "cp.db"))
    config = t.RunConfig(thread_id="thread-7")
    config.native_history_archive = archive
    result = _interrupting_engine(store, []).run(config)
    assert result.status == te.RunStatus.Interrupted
    return result.checkpoint_id, store.load_by_id(result.checkpoint_id).metadata["native_ref"]


def test_resume_after_restart_restores_the_typed_history(paths, tmp_path, archive):
    checkpoint_id, _ = _interrupted_run(paths, tmp_path, archive)
    # A new process: new store, engine and archive handle.
    reopened = t.NativeArchive.open(**paths)
    seen = []
    engine = _interrupting_engine(t.SqliteCheckpointStore(str(tmp_path / "cp.db")), seen)
    config = t.RunConfig(thread_id="thread-7")
    config.native_history_archive = reopened
    result = engine.resume_from(config, checkpoint_id, {"ok": True})
    assert result.status == te.RunStatus.Completed
    expected = [shape(m) for m in native_messages()]
    # The history as archived, then the answer as a typed user turn.
    for typed in (seen[0], result.native_messages):
        assert [shape(m) for m in typed[:-1]] == expected
        assert typed[-1].role == te.ProviderRole.User and typed[-1].parts[0].value == '{"ok":true}'
    assert result.native_messages[0].native is not None


def _tampered(paths, reference):
    with open(record_file(paths["directory"], reference), "r+b") as f:
        f.seek(-1, os.SEEK_END)
        last = f.read(1)
        f.seek(-1, os.SEEK_END)
        f.write(bytes([last[0] ^ 1]))
    return t.NativeArchive.open(**paths)


def _other_owner(paths, reference):
    other = dict(paths, directory=paths["directory"] + "-b", owner_scope="tenant-b")
    return t.NativeArchive.provision(**other)


@pytest.mark.parametrize("make_archive", [_tampered, _other_owner])
def test_resume_fails_when_the_history_does_not_load(paths, tmp_path, archive, make_archive):
    checkpoint_id, reference = _interrupted_run(paths, tmp_path, archive)
    config = t.RunConfig(thread_id="thread-7")
    config.native_history_archive = make_archive(paths, reference)
    engine = _interrupting_engine(t.SqliteCheckpointStore(str(tmp_path / "cp.db")), [])
    with pytest.raises(Exception, match="native history archive load failed for thread 'thread-7'"):
        engine.resume_from(config, checkpoint_id, {"ok": True})


def test_resume_without_an_archive_keeps_only_the_json_history(paths, tmp_path, archive):
    checkpoint_id, _ = _interrupted_run(paths, tmp_path, archive)
    seen = []
    engine = _interrupting_engine(t.SqliteCheckpointStore(str(tmp_path / "cp.db")), seen)
    result = engine.resume_from(t.RunConfig(thread_id="thread-7"), checkpoint_id, {"ok": True})
    assert result.status == te.RunStatus.Completed
    assert seen == [None]
