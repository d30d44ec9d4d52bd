"""Context stores: one conformance table over the in-memory and SQLite stores
(append, snapshot, hydrate and artifact results, forged ranges), the SQLite
file shared between processes and tampered rows, and the binding's argument
rules."""

import json
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from context_helpers import artifact, history_data
from tarnel_engine import _tarnel as t

A = t.ContextStoreAppendResult
PUT = t.ContextArtifactPutResult
FEED = t.ContextStoreFeed("owner/1", "feed")


def record(sequence, predecessor=None, message_id=None, feed_id="feed", text="hi"):
    data = history_data(sequence, [t.Text(text)], feed_id=feed_id)
    if message_id is not None:
        data.message_id = message_id
    data.predecessor_id = predecessor
    return t.RuntimeHistoryRecord.create(data)


def chain(store, n, feed=FEED):
    records, head = [], None
    for k in range(1, n + 1):
        rec = record(k, head)
        assert store.append_history(feed, rec, head) == A.Appended
        records.append(rec)
        head = rec.id
    return records


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    if request.param == "memory":
        return t.InMemoryContextStore()
    return t.SQLiteContextStore(str(tmp_path / "ctx.db"))


def test_append_results(store):
    first = record(1)
    assert store.history_head(FEED).sequence == 0 and store.history_head(FEED).record_id is None
    cases = [
        (record(2, first.id), None, A.Conflict),             # skips sequence 1
        (record(1, "sha256:" + "0" * 64), None, A.Conflict),  # predecessor at 1
        (record(1, feed_id="other"), None, A.Conflict),      # another feed's record
        (first, first.id, A.Conflict),                       # expected head on an empty feed
        (first, None, A.Appended),
        (first, None, A.AlreadyPresent),
        (record(2, None), None, A.Conflict),                 # no predecessor
        (record(2, first.id, message_id="m1"), None, A.Conflict),  # message id taken
        (record(2, first.id), "sha256:" + "1" * 64, A.Conflict),   # stale expectation
        (record(2, first.id), first.id, A.Appended),
    ]
    for rec, expected, result in cases:
        assert store.append_history(FEED, rec, expected) == result
    head = store.history_head(FEED)
    assert (head.sequence, head.record_id) == (2, record(2, first.id).id)
    other_owner = t.ContextStoreFeed("owner-2", "feed")
    assert store.history_head(other_owner).sequence == 0


def test_snapshot_and_hydrate(store):
    records = chain(store, 3)
    window = store.snapshot_history(FEED, 2, 3)
    assert window.artifact_uri == "tarnel-context:history/owner%2F1/feed/2-3"
    assert window.digest.startswith("sha256:") and len(window.digest) == 71
    assert [r.id for r in store.hydrate_records(window)] == [r.id for r in records[1:]]
    assert store.hydrate_history(window) == "".join(r.serialize_canonical() + "\n" for r in records[1:])
    empty = store.snapshot_history(FEED, 0, 0)
    assert store.hydrate_records(range=empty) == [] and store.hydrate_history(empty) == ""
    for bad in [(0, 1), (2, 1), (1, 4), (4, 4)]:
        with pytest.raises(ValueError):
            store.snapshot_history(FEED, *bad)
    found = store.history_record_by_message_id(feed=FEED, message_id="m2")
    assert found.id == records[1].id
    assert store.history_record_by_message_id(FEED, "nope") is None


@pytest.mark.parametrize("field,value", [("digest", "sha256:" + "2" * 64), ("through_sequence", 2),
                                         ("from_sequence", 1), ("feed_id", "other"), ("through_sequence", 9)])
def test_forged_ranges_are_refused(store, field, value):
    chain(store, 3)
    window = store.snapshot_history(FEED, 2, 3)
    setattr(window, field, value)
    with pytest.raises(ValueError):
        store.hydrate_records(window)
    with pytest.raises(ValueError):
        store.hydrate_history(window)


def test_empty_owner_or_feed_is_refused(store):
    for feed in [t.ContextStoreFeed("", "feed"), t.ContextStoreFeed("o", ""), t.ContextStoreFeed()]:
        with pytest.raises(ValueError):
            store.append_history(feed, record(1), None)
        with pytest.raises(ValueError):
            store.history_head(feed)
    with pytest.raises(ValueError):
        store.put_artifact("", artifact("x"))
    with pytest.raises(ValueError):
        store.hydrate_records(t.ContextHistoryRange())


def test_artifacts_are_scoped_per_owner(store):
    a = artifact({"rule": "be brief"}, t.ContextArtifactKind.HardConstraint, required=True)
    assert store.put_artifact("o1", a) == PUT.Stored
    assert store.put_artifact("o1", a) == PUT.AlreadyPresent
    assert store.get_artifact("o2", a.id) is None
    assert store.put_artifact("o2", a) == PUT.Stored
    got = store.get_artifact("o1", a.id)
    assert got.serialize_canonical() == a.serialize_canonical() and got is not store.get_artifact("o1", a.id)


def test_window_digests_agree_between_stores(tmp_path):
    memory, disk = t.InMemoryContextStore(), t.SQLiteContextStore(str(tmp_path / "d.db"))
    chain(memory, 4)
    chain(disk, 4)
    for bounds in [(0, 0), (1, 4), (2, 3)]:
        a, b = memory.snapshot_history(FEED, *bounds), disk.snapshot_history(FEED, *bounds)
        assert (a.digest, a.artifact_uri) == (b.digest, b.artifact_uri)
        assert memory.hydrate_history(a) == disk.hydrate_history(b)


def test_sqlite_feed_is_extended_by_another_process(tmp_path):
    path = str(tmp_path / "shared.db")
    store = t.SQLiteContextStore(path)
    first = chain(store, 1)[0]
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parent)!r})
        from context_helpers import history_data
        from tarnel_engine import _tarnel as t
        store = t.SQLiteContextStore({path!r})
        feed = t.ContextStoreFeed("owner/1", "feed")
        window = store.snapshot_history(feed, 1, 1)
        assert [r.id for r in store.hydrate_records(window)] == [{first.id!r}]
        data = history_data(2, [t.Text("from b")], feed_id="feed")
        data.predecessor_id = {first.id!r}
        rec = t.RuntimeHistoryRecord.create(data)
        assert store.append_history(feed, rec, {first.id!r}) == t.ContextStoreAppendResult.Appended
    """)
    subprocess.run([sys.executable, "-c", script], check=True)
    assert store.history_head(FEED).sequence == 2
    assert len(store.hydrate_records(store.snapshot_history(FEED, 1, 2))) == 2


def test_two_processes_appending_never_fork(tmp_path):
    path = str(tmp_path / "race.db")
    t.SQLiteContextStore(path)
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(__import__("pathlib").Path(__file__).parent)!r})
        from context_helpers import history_data
        from tarnel_engine import _tarnel as t
        store = t.SQLiteContextStore({path!r})
        feed = t.ContextStoreFeed("owner/1", "feed")
        tag = sys.argv[1]
        appended = 0
        while appended < 20:
            head = store.history_head(feed)
            data = history_data(head.sequence + 1, [t.Text(tag)], feed_id="feed")
            data.message_id = f"{{tag}}-{{appended}}"
            data.predecessor_id = head.record_id
            rec = t.RuntimeHistoryRecord.create(data)
            if store.append_history(feed, rec, head.record_id) == t.ContextStoreAppendResult.Appended:
                appended += 1
    """)
    procs = [subprocess.Popen([sys.executable, "-c", script, tag]) for tag in ("a", "b")]
    assert all(p.wait() == 0 for p in procs)
    store = t.SQLiteContextStore(path)
    records = store.hydrate_records(store.snapshot_history(FEED, 1, 40))
    assert [r.sequence for r in records] == list(range(1, 41))
    for prev, rec in zip(records, records[1:]):
        assert rec.predecessor_id == prev.id


def test_sqlite_tampered_rows_are_refused(tmp_path):
    path = str(tmp_path / "t.db")
    store = t.SQLiteContextStore(path)
    chain(store, 2)
    a = artifact("x")
    store.put_artifact("o", a)
    window = store.snapshot_history(FEED, 1, 2)
    with sqlite3.connect(path) as db:
        db.execute("UPDATE tarnel_ctx_history SET canonical = replace(canonical, '\"hi\"', '\"ho\"') WHERE sequence = 2")
        db.execute("UPDATE tarnel_ctx_artifacts SET artifact_id = 'sha256:' || lower(hex(zeroblob(32)))")
    with pytest.raises(RuntimeError, match="corrupt"):
        store.hydrate_records(window)
    with pytest.raises(RuntimeError, match="corrupt"):
        store.get_artifact("o", "sha256:" + "00" * 32)


def test_sqlite_rewritten_record_breaks_the_chain(tmp_path):
    path = str(tmp_path / "t.db")
    store = t.SQLiteContextStore(path)
    records = chain(store, 4)
    earlier = store.snapshot_history(FEED, 3, 4)
    # Sequence 2 rewritten as a well-formed record with its own id: the row
    # verifies alone, but record 3 still names the original.
    forged = record(2, records[0].id, message_id=records[1].message_id, text="forged")
    with sqlite3.connect(path) as db:
        db.execute("UPDATE tarnel_ctx_history SET canonical = ?, record_id = ? WHERE sequence = 2",
                   (forged.serialize_canonical(), forged.id))
    for first, last in [(1, 4), (1, 2), (2, 2), (3, 4), (3, 3)]:
        with pytest.raises(RuntimeError, match="corrupt history of feed feed: broken link"):
            store.snapshot_history(FEED, first, last)
    with pytest.raises(RuntimeError, match="corrupt"):
        store.hydrate_records(earlier)
    for rec in records[1:3]:
        with pytest.raises(RuntimeError, match="corrupt"):
            store.history_record_by_message_id(FEED, rec.message_id)
    # Records whose neighbours are intact still read.
    assert [r.id for r in store.hydrate_records(store.snapshot_history(FEED, 4, 4))] == [records[3].id]
    assert store.history_record_by_message_id(FEED, records[0].message_id).id == records[0].id


def test_sqlite_native_data_needs_an_archive(tmp_path):
    hooks = pytest.importorskip("_tarnel_testhooks")
    native = t.RuntimeHistoryRecord.create(history_data(1, message=hooks.outcome("completion").messages[0]))
    bare = t.SQLiteContextStore(str(tmp_path / "n.db"), archive=None)
    with pytest.raises(ValueError, match="native"):
        bare.append_history(FEED, native, None)
    assert bare.history_head(FEED).sequence == 0
    descriptor = t.load_provider_descriptor(json.dumps({
        "version": 1, "id": "local-chat", "revision": 3, "family": "anthropic.messages",
        "base_url": "http://127.0.0.1:8080/v1"}))
    archive = t.NativeArchive.provision(str(tmp_path / "arc"), str(tmp_path / "keys" / "k"), "owner/1", descriptor)
    store = t.SQLiteContextStore(str(tmp_path / "a.db"), archive)
    assert store.append_history(FEED, native, None) == A.Appended
    back = store.hydrate_records(store.snapshot_history(FEED, 1, 1))[0]
    assert back.id == native.id and back.message.native is not None


def test_binding_shapes(tmp_path):
    assert issubclass(t.SQLiteContextStore, t.DurableContextStore)
    assert not issubclass(t.InMemoryContextStore, t.DurableContextStore)
    for abstract in (t.ContextStore, t.DurableContextStore):
        with pytest.raises(TypeError):
            abstract()
    assert "append_history" in vars(t.InMemoryContextStore)
    assert "hydrate_records" not in vars(t.InMemoryContextStore)
    store = t.InMemoryContextStore()
    with pytest.raises(TypeError):
        store.append_history(feed=FEED, record=record(1), expected=None)
    with pytest.raises(TypeError):
        store.snapshot_history(FEED, -1, 0)
    with pytest.raises(ValueError):
        store.snapshot_history(FEED, 2**64 - 1, 2**64 - 1)
    with pytest.raises(TypeError):
        t.SQLiteContextStore(tmp_path / "p.db")
    with pytest.raises(ValueError):
        t.SQLiteContextStore(str(tmp_path / "p.db") + "\0x")
    h1, h2 = store.history_head(FEED), store.history_head(FEED)
    h1.sequence = 5
    assert h2.sequence == 0 and store.history_head(FEED).sequence == 0
    assert (t.ContextStoreFeed().owner_id, t.ContextStoreFeed().feed_id) == ("", "")
