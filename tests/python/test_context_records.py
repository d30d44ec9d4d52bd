import hashlib
import json
import math
import pickle
import types

import pytest

from tarnel_engine import _tarnel as t
from context_helpers import DIGEST, artifact, canonical, epoch, every_part, history_data, message_shape, reseal

# ---- Enumerations and registration

ENUMS = {
    "RuntimeTrustClass": ["UntrustedInput", "ModelOutput", "ToolOutput", "Developer", "HostPolicy"],
    "ContextArtifactKind": ["RawHistory", "DerivedContext", "RequiredSkill", "HookOutput", "HardConstraint"],
    "ContextPlacement": ["BeforeLatestUser", "AfterLatestUser"],
    "RuntimeGuaranteeProfile": ["Legacy", "Recorded", "Strict"],
    "ContextStoreAppendResult": ["Appended", "AlreadyPresent", "Conflict"],
    "ContextArtifactPutResult": ["Stored", "AlreadyPresent", "Conflict"],
    "ProviderDispatchReceiptPutResult": ["Stored", "AlreadyPresent", "Conflict"],
    "ProviderDispatchOutcomePutResult": ["Stored", "AlreadyPresent", "Conflict", "MissingDispatch"],
    "ProviderDispatchState": ["Unavailable", "Missing", "AdmittedPending", "Succeeded", "Failed",
                              "ReconciliationRequired"],
}


@pytest.mark.parametrize("name,members", ENUMS.items())
def test_enums_number_members_in_order_and_pickle(name, members):
    enum = getattr(t, name)
    assert list(enum.__members__) == members
    assert enum.__doc__ is None
    for number, member in enumerate(members):
        value = getattr(enum, member)
        assert int(value) == number and value.value == number and value.name == member
        assert enum(number) == value and enum(value=number) == value
        assert str(value) == f"{name}.{member}"
        assert value != number
        assert pickle.loads(pickle.dumps(value)) == value
        assert not hasattr(t, member)
    with pytest.raises(TypeError):
        enum(256)
    with pytest.raises(TypeError):
        enum(-1)


def test_enum_values_outside_the_members_and_across_enums():
    assert t.ContextPlacement(7).name == "???"
    assert t.ContextArtifactPutResult.AlreadyPresent != t.ProviderDispatchReceiptPutResult.AlreadyPresent
    assert int(t.ProviderDispatchState.ReconciliationRequired) == 5
    assert t.ProviderDispatchState(5) == t.ProviderDispatchState.ReconciliationRequired
    with pytest.raises(TypeError):
        t.RuntimeTrustClass.Developer < t.RuntimeTrustClass.HostPolicy


REGISTRATION_ORDER = list(ENUMS) + [
    "RuntimeHistoryRecordData", "RuntimeHistoryRecord", "ContextArtifactData", "ContextArtifact", "ContextEpochData",
    "ContextEpoch", "ContextAssemblyReceiptData", "ContextAssemblyReceipt", "ContextTransformReceiptData",
    "ContextTransformReceipt", "validate_context_transform_receipt", "ContextBudgetBlocked",
    "ProviderDispatchReceiptData", "ProviderDispatchReceipt", "ProviderDispatchOutcomeReceiptData",
    "ProviderDispatchOutcomeReceipt",
]


def test_registration_follows_the_table_order():
    # The module dict keeps insertion order, which is registration order.
    names = list(vars(t))
    positions = [names.index(name) for name in REGISTRATION_ORDER]
    assert positions == sorted(positions)


def test_module_level_names():
    assert issubclass(t.ContextBudgetBlocked, Exception)
    assert t.ContextBudgetBlocked.__module__ == t.__name__
    assert isinstance(t.validate_context_transform_receipt, types.BuiltinFunctionType)
    for cls in (t.RuntimeHistoryRecord, t.ContextArtifact, t.ContextEpoch, t.ContextAssemblyReceipt,
                t.ContextTransformReceipt, t.ProviderDispatchReceipt, t.ProviderDispatchOutcomeReceipt):
        with pytest.raises(TypeError, match="No constructor defined"):
            cls()
        assert cls.__doc__ is None
    assert t.ContextEpochData.__doc__ is None


# ---- History records

def test_history_data_defaults_and_fields():
    data = t.RuntimeHistoryRecordData()
    assert (data.feed_id, data.sequence, data.message_id, data.trust) == ("", 0, "", t.RuntimeTrustClass.UntrustedInput)
    assert (data.source_payload, data.source_media_type, data.predecessor_id) == (None, None, None)
    assert (data.message.role, data.message.id, data.message.parts) == (t.ProviderRole.Assistant, "", [])
    data.source_payload = {"a": [1, {"b": None}]}
    first = data.source_payload
    assert first == {"a": [1, {"b": None}]} and first is not data.source_payload
    data.source_payload = None
    assert data.source_payload is None
    data.sequence = 2**64 - 1
    for bad in (-1, 2**64, 1.0):
        with pytest.raises(TypeError):
            data.sequence = bad
    assert data.sequence == 2**64 - 1
    with pytest.raises(TypeError):
        data.trust = 1


def test_history_message_is_a_view_of_data_and_a_copy_of_a_record():
    data = history_data()
    data.message.id = "changed"
    assert data.message.id == "changed"
    record = t.RuntimeHistoryRecord.create(data)
    record.message.id = "other"
    assert record.message.id == "changed"
    data.feed_id = "elsewhere"
    data.message.parts = []
    assert record.feed_id == "feed" and len(record.message.parts) == 1
    assert not hasattr(record, "source_payload") and not hasattr(record, "source_media_type")


def test_history_record_round_trips_every_part_kind():
    data = history_data(parts=every_part(), source_payload={"raw": [1.5, "é"]}, source_media_type="text/plain",
                        predecessor_id=DIGEST, trust=t.RuntimeTrustClass.ToolOutput)
    record = t.RuntimeHistoryRecord.create(data)
    text = record.serialize_canonical()
    assert json.loads(text)["type"] == "tarnel.history_record"
    back = t.RuntimeHistoryRecord.parse(text)
    assert (back.id, back.serialize_canonical()) == (record.id, text)
    assert message_shape(back.message) == message_shape(data.message)
    assert (back.trust, back.predecessor_id, back.sequence) == (t.RuntimeTrustClass.ToolOutput, DIGEST, 1)
    assert t.RuntimeHistoryRecord.parse(stored_bytes=text.encode()).id == record.id
    assert t.RuntimeHistoryRecord.parse(bytearray(text.encode()), None, "").id == record.id


def test_history_record_argument_rules():
    data = history_data()
    with pytest.raises(TypeError):
        t.RuntimeHistoryRecord.create(data=data)
    with pytest.raises(TypeError):
        t.RuntimeHistoryRecord.create(None)
    record = t.RuntimeHistoryRecord.create(data)
    assert record.serialize_canonical(None, "") == record.serialize_canonical()
    assert record.serialize_canonical(archive=None, owner_id="") == record.serialize_canonical()
    with pytest.raises(TypeError):
        record.serialize_canonical(None)


HISTORY_CHANGES = [
    ("feed_id", "other"), ("sequence", 2), ("message_id", "x"), ("trust", t.RuntimeTrustClass.HostPolicy),
    ("source_payload", {"a": 1}), ("source_media_type", "text/plain"), ("predecessor_id", ""),
    ("message", t.ProviderMessage(t.ProviderRole.User, [t.Text("hi!")], "m1")),
]


@pytest.mark.parametrize("field,value", HISTORY_CHANGES)
def test_every_history_field_is_part_of_the_id(field, value):
    base = t.RuntimeHistoryRecord.create(history_data())
    changed = history_data()
    setattr(changed, field, value)
    assert t.RuntimeHistoryRecord.create(changed).id != base.id


def test_source_payload_key_order_keeps_the_id():
    first = t.RuntimeHistoryRecord.create(history_data(source_payload={"a": 1, "b": 2}))
    second = t.RuntimeHistoryRecord.create(history_data(source_payload={"b": 2, "a": 1}))
    assert first.id == second.id


def nested(depth):
    value = 0
    for _ in range(depth):
        value = [value]
    return value


@pytest.mark.parametrize("field,value", [
    ("feed_id", b"\xff"), ("message_id", b"\xc3"), ("predecessor_id", "x\udc80".encode("utf-8", "surrogatepass")),
    ("source_payload", float("nan")), ("source_payload", {"x": [math.inf]}), ("source_payload", nested(65)),
    ("source_payload", nested(200)), ("trust", t.RuntimeTrustClass(9)),
    ("message", t.ProviderMessage(t.ProviderRole(9), [], "m1")),
    ("message", t.ProviderMessage(t.ProviderRole.User, [t.Text(b"\xffok")], "m1")),
    ("message", t.ProviderMessage(t.ProviderRole.User, [t.Thinking("a", b"\xc3")], "m1")),
])
def test_history_create_refuses_bad_data(field, value):
    data = history_data()
    setattr(data, field, value)
    with pytest.raises(ValueError, match="^(history record|portable message): "):
        t.RuntimeHistoryRecord.create(data)


def test_history_nesting_at_the_limit_is_accepted():
    record = t.RuntimeHistoryRecord.create(history_data(source_payload=nested(64)))
    assert t.RuntimeHistoryRecord.parse(record.serialize_canonical()).id == record.id


# ---- Context artifacts

def test_artifact_data_defaults_and_field_rules():
    data = t.ContextArtifactData()
    assert (data.kind, data.placement, data.priority, data.required) == (
        t.ContextArtifactKind.DerivedContext, t.ContextPlacement.BeforeLatestUser, 0, False)
    assert (data.covers_from_sequence, data.covers_through_sequence, data.content) == (0, 0, None)
    assert [data.producer_id, data.source_digest, data.source_feed_id, data.media_type] == [""] * 4
    data.priority = -1
    assert data.priority == -1
    with pytest.raises(TypeError):
        data.priority = 2**31
    data.required = 1
    assert data.required is True
    data.required = None
    assert data.required is False
    with pytest.raises(TypeError):
        data.required = "yes"
    with pytest.raises(TypeError):
        data.kind = 2
    data.content = {"a": {"b": [1]}}
    first = data.content
    first["a"]["b"].append(2)
    assert data.content == {"a": {"b": [1]}}


def test_artifact_content_digest_and_id_ignore_key_order():
    first = artifact({"b": [1, 2.5], "a": {"y": None, "x": "é"}})
    second = artifact({"a": {"x": "é", "y": None}, "b": [1, 2.5]})
    assert (first.content_digest, first.id) == (second.content_digest, second.id)
    expected = hashlib.sha256(canonical(first.content).encode()).hexdigest()
    assert first.content_digest == "sha256:" + expected
    reads = first.content, first.content
    assert reads[0] == reads[1] and reads[0] is not reads[1]
    reads[0]["b"].append(3)
    assert first.content["b"] == [1, 2.5]


def test_artifact_round_trip_and_copy_on_create():
    data = t.ContextArtifactData()
    data.kind, data.producer_id, data.source_digest = t.ContextArtifactKind.HookOutput, "hook", DIGEST
    data.source_feed_id, data.covers_from_sequence, data.covers_through_sequence = "feed", 2, 5
    data.media_type, data.placement, data.priority = "text/plain", t.ContextPlacement.AfterLatestUser, -7
    data.required, data.content = True, ["x", {"n": 2**63}]
    made = t.ContextArtifact.create(data)
    data.priority = 3
    text = made.serialize_canonical()
    back = t.ContextArtifact.parse(text)
    assert (back.id, back.serialize_canonical(), back.priority, back.content) == (made.id, text, -7, ["x", {"n": 2**63}])
    assert (back.kind, back.placement, back.required) == (
        t.ContextArtifactKind.HookOutput, t.ContextPlacement.AfterLatestUser, True)
    with pytest.raises(TypeError):
        t.ContextArtifact.parse(text=text)
    with pytest.raises(TypeError):
        t.ContextArtifact.parse(text, None)
    with pytest.raises(TypeError):
        made.serialize_canonical(None, "")


ARTIFACT_CHANGES = [("kind", t.ContextArtifactKind.RawHistory), ("producer_id", "p"), ("source_digest", DIGEST),
                    ("source_feed_id", "f"), ("covers_from_sequence", 1), ("covers_through_sequence", 9),
                    ("media_type", "m"), ("placement", t.ContextPlacement.AfterLatestUser), ("priority", 1),
                    ("required", True), ("content", {"a": 2})]


@pytest.mark.parametrize("field,value", ARTIFACT_CHANGES)
def test_every_artifact_field_is_part_of_the_id(field, value):
    fields = dict(covers_through_sequence=1)
    base = artifact({"a": 1}, **fields)
    fields[field] = value
    content = fields.pop("content", {"a": 1})
    assert artifact(content, **fields).id != base.id


@pytest.mark.parametrize("fields", [
    dict(covers_from_sequence=3, covers_through_sequence=2), dict(source_digest="sha256:abc"),
    dict(source_digest="SHA256:" + "ab" * 32), dict(source_digest="sha256:" + "AB" * 32),
    dict(content=float("inf")), dict(content={"a": [float("nan")]}), dict(content=nested(65)),
    dict(producer_id=b"\xed\xa0\x80"), dict(kind=t.ContextArtifactKind(5)), dict(placement=t.ContextPlacement(2)),
])
def test_artifact_create_refuses_bad_data(fields):
    content = fields.pop("content", None)
    with pytest.raises(ValueError, match="^context artifact: "):
        artifact(content, **fields)


# ---- Context epochs

def test_epoch_data_defaults_and_views():
    data = t.ContextEpochData()
    assert (data.run_id, data.sequence, data.predecessor_id, data.artifact_ids) == ("", 0, None, [])
    assert data.guarantee_profile == t.RuntimeGuaranteeProfile.Recorded
    view = data.guarantee_profile
    data.guarantee_profile = t.RuntimeGuaranteeProfile.Strict
    assert view == t.RuntimeGuaranteeProfile.Strict
    with pytest.raises(TypeError):
        data.guarantee_profile = 2
    with pytest.raises(TypeError):
        data.run_id = "lone \udc80 surrogate"
    data.predecessor_id = ""
    assert data.predecessor_id == ""
    data.predecessor_id = None
    assert data.predecessor_id is None
    for bad in (-1, 2**64, 1.0):
        with pytest.raises(TypeError):
            data.sequence = bad
    data.artifact_ids = ("a", "b")
    for bad in ("ab", {"x"}, (x for x in "x"), {"x": 0}.keys(), {0: "x"}.values()):
        with pytest.raises(TypeError):
            data.artifact_ids = bad
    assert data.artifact_ids == ["a", "b"]


def test_epoch_round_trip_copies_and_lists():
    parts = [artifact({"n": i}) for i in range(2)]
    made = epoch(parts, window=(1, 4), digest=DIGEST, predecessor_id="", sequence=2**64 - 1,
                 guarantee_profile=t.RuntimeGuaranteeProfile.Strict)
    text = made.serialize_canonical()
    back = t.ContextEpoch.parse(text)
    assert (back.id, back.serialize_canonical(), back.predecessor_id) == (made.id, text, "")
    assert back.artifact_ids == [a.id for a in parts] and back.sequence == 2**64 - 1
    ids = back.artifact_ids
    ids.append("x")
    assert back.artifact_ids == [a.id for a in parts]
    with pytest.raises(AttributeError):
        back.run_id = "x"
    with pytest.raises(TypeError):
        t.ContextEpoch.create(data=t.ContextEpochData())
    assert t.ContextEpoch.parse(bytearray(text.encode())).id == made.id


EPOCH_CHANGES = [("run_id", "r"), ("sequence", 1), ("predecessor_id", ""), ("feed_id", "f"),
                 ("raw_from_sequence", 2), ("raw_through_sequence", 5), ("raw_window_digest", "sha256:" + "cd" * 32),
                 ("artifact_ids", ["a"]), ("guarantee_profile", t.RuntimeGuaranteeProfile.Legacy)]


@pytest.mark.parametrize("field,value", EPOCH_CHANGES)
def test_every_epoch_field_is_part_of_the_id(field, value):
    base = epoch(window=(1, 3), digest=DIGEST)
    changed = epoch(window=(1, 3), digest=DIGEST, **{field: value})
    assert changed.id != base.id


@pytest.mark.parametrize("window,digest,ids", [
    ((0, 3), DIGEST, []), ((3, 1), DIGEST, []), ((1, 3), "", []), ((0, 0), "sha256:00", []),
    ((0, 0), "", ["a", "a"]),
])
def test_epoch_create_refuses_bad_windows_digests_and_duplicates(window, digest, ids):
    with pytest.raises(ValueError, match="^context epoch: "):
        epoch(window=window, digest=digest, artifact_ids=ids)


def test_empty_window_may_carry_the_empty_window_digest():
    assert epoch(window=(0, 0), digest=DIGEST).raw_window_digest == DIGEST


# ---- The strict reader, for every record kind

def records():
    skill = artifact({"s": 1}, kind=t.ContextArtifactKind.RequiredSkill)
    ep = epoch([skill])
    assembly = t.ContextAssemblyReceiptData()
    assembly.artifact_ids = [skill.id]
    transform = t.ContextTransformReceiptData()
    transform.transformer_identity = "summariser"
    transform.input_artifact_ids = transform.output_artifact_ids = [skill.id]
    transform.preserved_required_artifact_ids = [skill.id]
    dispatch = t.ProviderDispatchReceiptData()
    dispatch.dispatch_id = "d1"
    outcome = t.ProviderDispatchOutcomeReceiptData()
    outcome.state = t.ProviderDispatchState.Succeeded
    return {
        "history": (t.RuntimeHistoryRecord.create(history_data(parts=every_part())), t.RuntimeHistoryRecord.parse),
        "artifact": (skill, t.ContextArtifact.parse),
        "epoch": (ep, t.ContextEpoch.parse),
        "assembly": (t.ContextAssemblyReceipt.create(assembly, ep, [skill]),
                     lambda text: t.ContextAssemblyReceipt.parse(text, ep, [skill])),
        "transform": (t.ContextTransformReceipt.create(transform, ep, [skill], [skill]),
                      lambda text: t.ContextTransformReceipt.parse(text, ep, [skill], [skill])),
        "dispatch": (t.ProviderDispatchReceipt.create(dispatch), t.ProviderDispatchReceipt.parse),
        "outcome": (t.ProviderDispatchOutcomeReceipt.create(outcome), t.ProviderDispatchOutcomeReceipt.parse),
    }


def tamperings(text):
    obj = json.loads(text)
    first_key = next(k for k in obj if k not in ("id", "type", "v"))
    reordered = json.dumps(dict(reversed(list(obj.items()))), separators=(",", ":"), ensure_ascii=False)
    wrong_id = dict(obj, id=obj["id"][:-1] + ("0" if obj["id"][-1] != "0" else "1"))
    changed = dict(obj, **{first_key: obj[first_key] + "x" if isinstance(obj[first_key], str) else ["x"]})
    return {
        "padded": text + " ", "leading space": " " + text, "indented": json.dumps(obj, indent=1, sort_keys=True),
        "reordered": reordered, "wrong id": canonical(wrong_id), "field changed": canonical(changed),
        "unknown key": reseal(dict(obj, extra=1)), "missing key": reseal({k: v for k, v in obj.items() if k != first_key}),
        "wrong type": reseal(dict(obj, **{first_key: 7})), "other type": reseal(dict(obj, type="tarnel.other")),
        "version 2": reseal(dict(obj, v=2)), "not an object": "[]", "empty": "", "not utf-8": text.encode() + b"\xff",
        "deep": "[" * 5000 + "]" * 5000,
    }


@pytest.mark.parametrize("kind", ["history", "artifact", "epoch", "assembly", "transform", "dispatch", "outcome"])
def test_strict_reader_round_trips_and_refuses_tampered_text(kind):
    record, parse = records()[kind]
    text = record.serialize_canonical()
    back = parse(text)
    assert (back.id, back.serialize_canonical()) == (record.id, text)
    assert reseal(json.loads(text)) == text
    for name, bad in tamperings(text).items():
        with pytest.raises(ValueError):
            parse(bad)


@pytest.mark.parametrize("cls,field", [
    (t.RuntimeHistoryRecordData, "message"), (t.RuntimeHistoryRecordData, "trust"),
    (t.RuntimeHistoryRecordData, "feed_id"), (t.ContextArtifactData, "kind"), (t.ContextArtifactData, "placement"),
    (t.ContextEpochData, "guarantee_profile"), (t.ContextEpochData, "artifact_ids"),
    (t.ProviderDispatchOutcomeReceiptData, "state"), (t.ContextAssemblyReceiptData, "raw_from_sequence"),
])
def test_data_fields_refuse_none_and_keep_their_value(cls, field):
    data = cls()
    before = getattr(data, field)
    with pytest.raises(TypeError):
        setattr(data, field, None)
    assert getattr(data, field) == before if field != "message" else getattr(data, field).id == before.id
