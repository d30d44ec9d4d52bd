import json
import sys
import threading

import pytest

from tarnel_engine import _tarnel as t
from context_helpers import history_data, message_shape

hooks = pytest.importorskip("_tarnel_testhooks")

OWNER = "tenant-a"


def descriptor():
    return t.load_provider_descriptor(json.dumps({
        "version": 1, "id": "local-chat", "revision": 3, "family": "anthropic.messages",
        "base_url": "http://127.0.0.1:8080/v1"}))


@pytest.fixture
def archive(tmp_path):
    made = t.NativeArchive.provision(str(tmp_path / "archive"), str(tmp_path / "keys" / "k"), OWNER, descriptor())
    assert isinstance(made, t.NativeArchive)
    return made


def native_message():
    message = hooks.outcome("completion").messages[0]
    assert message.native is not None and message.wire_output is not None
    return message


def native_record(sequence=1):
    return t.RuntimeHistoryRecord.create(history_data(sequence, message=native_message()))


def test_native_data_round_trips_through_the_archive(archive):
    record = native_record()
    text = record.serialize_canonical(archive, OWNER)
    stored = json.loads(text)
    assert stored["native_ref"].startswith("nar1:") and stored["id"] == record.id
    back = t.RuntimeHistoryRecord.parse(text, archive, OWNER)
    assert back.id == record.id
    assert back.message.native is not None and back.message.native.complete == record.message.native.complete
    assert back.message.wire_output == record.message.wire_output
    assert message_shape(back.message) == message_shape(record.message)
    assert back.serialize_canonical() == record.serialize_canonical()
    again = back.serialize_canonical(archive=archive, owner_id=OWNER)
    assert json.loads(again)["id"] == record.id
    assert t.RuntimeHistoryRecord.parse(stored_bytes=again, archive=archive, owner_id=OWNER).id == record.id


def test_the_portable_form_leaves_native_data_out():
    record = native_record()
    text = record.serialize_canonical()
    assert "native_ref" not in json.loads(text)
    back = t.RuntimeHistoryRecord.parse(text)
    assert back.id == record.id and back.message.native is None and back.message.wire_output is None


def test_records_without_native_data_keep_the_portable_form(archive):
    record = t.RuntimeHistoryRecord.create(history_data())
    assert record.serialize_canonical(archive, OWNER) == record.serialize_canonical()
    assert t.RuntimeHistoryRecord.parse(record.serialize_canonical(), archive, OWNER).id == record.id


def test_owner_and_archive_are_enforced(archive, tmp_path):
    record = native_record()
    text = record.serialize_canonical(archive, OWNER)
    with pytest.raises(ValueError, match="owner scope"):
        record.serialize_canonical(archive, "tenant-b")
    with pytest.raises(ValueError, match="owner scope"):
        t.RuntimeHistoryRecord.parse(text, archive, "tenant-b")
    with pytest.raises(ValueError, match="native archive"):
        t.RuntimeHistoryRecord.parse(text)
    with pytest.raises(ValueError, match="native archive"):
        record.serialize_canonical(None, OWNER)
    other = t.NativeArchive.provision(str(tmp_path / "other"), str(tmp_path / "keys" / "k"), "tenant-b",
                                      descriptor())
    with pytest.raises(ValueError):
        t.RuntimeHistoryRecord.parse(text, other, "tenant-b")


def test_references_are_bound_to_their_record(archive):
    first, second = native_record(1), native_record(2)
    first_text = json.loads(first.serialize_canonical(archive, OWNER))
    second_ref = json.loads(second.serialize_canonical(archive, OWNER))["native_ref"]
    swapped = dict(first_text, native_ref=second_ref)
    text = json.dumps(swapped, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    with pytest.raises(ValueError, match="native archive"):
        t.RuntimeHistoryRecord.parse(text, archive, OWNER)
    for ref in ("nar1:" + "0" * 32, "../records/x", ""):
        forged = json.dumps(dict(first_text, native_ref=ref), sort_keys=True, separators=(",", ":"),
                            ensure_ascii=False)
        with pytest.raises(ValueError):
            t.RuntimeHistoryRecord.parse(forged, archive, OWNER)


def test_parse_lets_other_threads_run(archive):
    # With a switch interval this long, the waiting thread can only run when
    # parse itself gives up the interpreter lock.
    text = native_record().serialize_canonical(archive, OWNER)
    ran = []
    go = threading.Event()
    worker = threading.Thread(target=lambda: (go.wait(), ran.append(True)))
    worker.start()
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        go.set()
        for _ in range(2000):
            t.RuntimeHistoryRecord.parse(text, archive, OWNER)
            if ran:
                break
        seen = bool(ran)
    finally:
        sys.setswitchinterval(old)
        worker.join()
    assert seen
