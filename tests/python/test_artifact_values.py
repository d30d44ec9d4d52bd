"""Generated-artifact values: enums, records, conversions and views."""

import gc
import pickle

import pytest
from provider_records import check_field

ENUMS = {
    "ArtifactExecutionMode": (
        "How a generated-artifact provider delivers its result.",
        {"OneShot": 0, "Stream": 1, "LongRunning": 2},
    ),
    "ArtifactOperationStatus": (
        "Provider-neutral lifecycle state of a generated-artifact operation.",
        {"Queued": 0, "Running": 1, "Succeeded": 2, "Failed": 3, "Cancelled": 4, "TimedOut": 5},
    ),
    "ArtifactEventKind": (
        "Incremental event kind emitted by a streaming artifact provider.",
        {"Progress": 0, "Artifact": 1, "State": 2},
    ),
}

CLASS_DOCS = {
    "Artifact": "Durable reference to generated content. Bytes remain at `uri`.",
    "ArtifactEvent": "One ordered streaming artifact event.",
    "ArtifactPollPolicy": "Bounded polling policy for one long-running artifact request.",
    "ArtifactRequest": "Owned request envelope for a one-shot, streaming, or long-running artifact operation.",
    "ArtifactOperation": "Latest or terminal result of a generated-artifact operation.",
}


@pytest.mark.parametrize("name", ENUMS)
def test_enums_have_their_values_and_stay_in_their_class(tarnel, name):
    doc, values = ENUMS[name]
    enum = getattr(tarnel, name)
    assert enum.__doc__ == doc
    assert {member: int(value) for member, value in enum.__members__.items()} == values
    for member, number in values.items():
        value = getattr(enum, member)
        assert int(value) == number and enum(number) == value
        assert pickle.loads(pickle.dumps(value)) == value
        assert getattr(tarnel, member, None) is not value, "members are not exported"


@pytest.mark.parametrize("name, doc", CLASS_DOCS.items())
def test_class_docstrings(tarnel, name, doc):
    assert getattr(tarnel, name).__doc__ == doc


def fields(obj, names):
    return {name: getattr(obj, name) for name in names}


POLICY_FIELDS = ["max_attempts", "interval_ms"]
ARTIFACT_FIELDS = ["identity", "uri", "media_type", "size_bytes", "metadata"]


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({}, {"max_attempts": 60, "interval_ms": 1000}),
        ({"max_attempts": 3}, {"max_attempts": 3, "interval_ms": 1000}),
        ({"interval_ms": 5}, {"max_attempts": 60, "interval_ms": 5}),
        ({"interval_ms": -7}, {"max_attempts": 60, "interval_ms": -7}),
    ],
)
def test_poll_policy_constructors(tarnel, kwargs, expected):
    assert fields(tarnel.ArtifactPollPolicy(**kwargs), POLICY_FIELDS) == expected


def test_artifact_constructors(tarnel):
    empty = {"identity": "", "uri": "", "media_type": "", "size_bytes": 0, "metadata": {}}
    assert fields(tarnel.Artifact(), ARTIFACT_FIELDS) == empty
    assert fields(tarnel.Artifact(identity="a"), ARTIFACT_FIELDS) == empty | {"identity": "a"}
    positional = tarnel.Artifact("i", "memory://i", "image/png", 2**64 - 1, {"w": 3})
    assert fields(positional, ARTIFACT_FIELDS) == {
        "identity": "i", "uri": "memory://i", "media_type": "image/png", "size_bytes": 2**64 - 1, "metadata": {"w": 3}
    }


def test_request_constructors(tarnel):
    mode = tarnel.ArtifactExecutionMode
    for request in (tarnel.ArtifactRequest(), tarnel.ArtifactRequest(operation="video")):
        assert request.mode == mode.OneShot and request.idempotency_key == "" and request.input == {}
        assert (request.poll.max_attempts, request.poll.interval_ms) == (60, 1000)
        assert request.cancel_token is None
    policy = tarnel.ArtifactPollPolicy(max_attempts=2, interval_ms=10)
    request = tarnel.ArtifactRequest("op", {"prompt": "x"}, mode.LongRunning, "key-1", policy)
    assert (request.operation, request.input, request.mode, request.idempotency_key) == (
        "op", {"prompt": "x"}, mode.LongRunning, "key-1"
    )
    policy.max_attempts = 9
    assert request.poll.max_attempts == 2, "the policy is copied in"


def test_default_arguments_are_never_shared(tarnel):
    first, second = tarnel.ArtifactRequest(operation="a"), tarnel.ArtifactRequest(operation="b")
    first.poll.max_attempts = 1
    assert second.poll.max_attempts == 60
    assert tarnel.ArtifactRequest(operation="c").poll.max_attempts == 60
    first.input["x"] = 1
    assert tarnel.ArtifactRequest(operation="d").input == {}


@pytest.mark.parametrize(
    "make, name",
    [("Artifact", "metadata"), ("ArtifactEvent", "data"), ("ArtifactRequest", "input"), ("ArtifactOperation", "output")],
)
def test_json_properties_convert_on_every_access(tarnel, make, name):
    record = getattr(tarnel, make)()
    value = {"a": [1, 2.5, None, True], "b": {"c": "d"}}
    setattr(record, name, value)
    first = getattr(record, name)
    assert first == value and first is not value
    first["a"].append(99)
    assert getattr(record, name) == value
    setattr(record, name, (1, object))
    assert getattr(record, name) == [1, str(object)]
    with pytest.raises(RuntimeError):
        setattr(record, name, {"too big": 10**400})
    assert getattr(record, name) == [1, str(object)], "a refused value stores nothing"


@pytest.mark.parametrize(
    "make, name, good, bad",
    [
        ("Artifact", "size_bytes", [0, 2**64 - 1], [-1, 2**64, 1.0, "1", None]),
        ("ArtifactEvent", "sequence", [0, 2**64 - 1], [-1, 2**64, 2.0]),
        ("ArtifactPollPolicy", "max_attempts", [0, 2**32 - 1], [-1, 2**32, 3.0, None]),
        ("ArtifactPollPolicy", "interval_ms", [-(2**63), 2**63 - 1], [2**63, -(2**63) - 1, 1.5]),
        ("ArtifactEvent", "kind", [], [1, "State", None]),
        ("ArtifactRequest", "mode", [], [2, "Stream", None]),
        ("ArtifactOperation", "status", [], [2, None]),
        ("ArtifactRequest", "cancel_token", [], [object(), 3]),
        ("ArtifactRequest", "operation", [], [3, None]),
        ("ArtifactOperation", "error_message", [], [3.0]),
    ],
)
def test_fields_refuse_wrong_values_and_keep_theirs(tarnel, make, name, good, bad):
    check_field(getattr(tarnel, make), name, [(value, value) for value in good], bad)


@pytest.mark.parametrize("kwargs", [{"size_bytes": -1}, {"size_bytes": 1.0}, {"identity": 3}])
def test_keyword_constructors_refuse_wrong_values(tarnel, kwargs):
    with pytest.raises(TypeError):
        tarnel.Artifact(**kwargs)


def test_strings_accept_bytes_and_reject_invalid_utf8_on_read(tarnel):
    artifact = tarnel.Artifact()
    artifact.uri = b"memory://x"
    artifact.media_type = bytearray(b"text/plain")
    assert (artifact.uri, artifact.media_type) == ("memory://x", "text/plain")
    artifact.identity = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        artifact.identity


def test_enum_fields_read_as_values(tarnel):
    request = tarnel.ArtifactRequest()
    mode = request.mode
    request.mode = tarnel.ArtifactExecutionMode.Stream
    assert mode == tarnel.ArtifactExecutionMode.OneShot
    assert request.mode == tarnel.ArtifactExecutionMode.Stream


def test_poll_is_a_view_of_the_stored_policy(tarnel):
    request = tarnel.ArtifactRequest()
    view = request.poll
    view.max_attempts = 7
    assert request.poll.max_attempts == 7
    request.poll = tarnel.ArtifactPollPolicy(max_attempts=3, interval_ms=20)
    assert (view.max_attempts, view.interval_ms) == (3, 20), "the view refers to the stored policy"
    del request
    gc.collect()
    assert view.max_attempts == 3, "the view keeps its request alive"


def test_poll_refuses_none_and_other_classes(tarnel):
    request = tarnel.ArtifactRequest()
    request.poll.max_attempts = 5
    with pytest.raises(RuntimeError):
        request.poll = None
    with pytest.raises(TypeError):
        request.poll = tarnel.Artifact()
    assert request.poll.max_attempts == 5
    with pytest.raises(RuntimeError):
        tarnel.ArtifactRequest(operation="x", poll=None)


def test_cancel_token_is_shared(tarnel):
    request = tarnel.ArtifactRequest()
    token = tarnel.CancelToken()
    request.cancel_token = token
    request.cancel_token.cancel()
    assert token.is_cancelled()
    request.cancel_token = None
    assert request.cancel_token is None


def test_event_artifact_is_copied_in_and_read_as_a_view(tarnel):
    event = tarnel.ArtifactEvent()
    assert event.artifact is None
    source = tarnel.Artifact(identity="a")
    event.artifact = source
    source.identity = "changed"
    view = event.artifact
    assert view.identity == "a"
    view.uri = "memory://a"
    assert event.artifact.uri == "memory://a"
    with pytest.raises(TypeError):
        event.artifact = tarnel.ArtifactPollPolicy()
    assert event.artifact.identity == "a"

    event.artifact = None
    assert event.artifact is None
    view.identity = "stale"  # the detached artifact stays usable ...
    assert view.identity == "stale" and event.artifact is None  # ... and affects nothing

    event.artifact = tarnel.Artifact(identity="b")
    replaced = event.artifact
    event.artifact = tarnel.Artifact(identity="c")
    del event
    gc.collect()
    replaced.metadata = {"still": "valid"}
    assert (replaced.identity, replaced.metadata) == ("b", {"still": "valid"})


def test_operation_artifacts_read_as_a_new_list_of_views(tarnel):
    operation = tarnel.ArtifactOperation()
    assert operation.artifacts == []
    sources = [tarnel.Artifact(identity="a"), tarnel.Artifact(identity="b")]
    operation.artifacts = sources
    sources[0].identity = "changed"
    listed = operation.artifacts
    assert [a.identity for a in listed] == ["a", "b"]
    listed.append(tarnel.Artifact(identity="c"))
    del listed[0]
    assert len(operation.artifacts) == 2
    operation.artifacts[1].uri = "memory://b"
    assert operation.artifacts[1].uri == "memory://b"

    stale = operation.artifacts[0]
    operation.artifacts = (tarnel.Artifact(identity="d"),)
    stale.identity = "stale"
    assert [a.identity for a in operation.artifacts] == ["d"]
    operation.artifacts = []
    del operation
    gc.collect()
    assert stale.identity == "stale"


@pytest.mark.parametrize("bad", ["ab", b"ab", 3, None, [None], [object()]])
def test_operation_artifacts_refuse_non_sequences_and_other_items(tarnel, bad):
    operation = tarnel.ArtifactOperation()
    operation.artifacts = [tarnel.Artifact(identity="kept")]
    with pytest.raises(TypeError):
        operation.artifacts = bad
    assert [a.identity for a in operation.artifacts] == ["kept"]


@pytest.mark.parametrize(
    "status, terminal, succeeded, failed",
    [
        ("Queued", False, False, False),
        ("Running", False, False, False),
        ("Succeeded", True, True, False),
        ("Failed", True, False, True),
        ("Cancelled", True, False, False),
        ("TimedOut", True, False, True),
    ],
)
def test_operation_queries(tarnel, status, terminal, succeeded, failed):
    operation = tarnel.ArtifactOperation()
    operation.status = getattr(tarnel.ArtifactOperationStatus, status)
    assert (operation.terminal, operation.succeeded, operation.failed) == (terminal, succeeded, failed)
    for name in ("terminal", "succeeded", "failed"):
        with pytest.raises(AttributeError):
            setattr(operation, name, True)


def test_records_without_keyword_constructors(tarnel):
    for cls in (tarnel.ArtifactEvent, tarnel.ArtifactOperation):
        with pytest.raises(TypeError):
            cls(id="x")
    event = tarnel.ArtifactEvent()
    assert (event.kind, event.operation_id, event.sequence, event.data) == (
        tarnel.ArtifactEventKind.Progress, "", 0, {}
    )
    operation = tarnel.ArtifactOperation()
    assert (operation.id, operation.status, operation.output, operation.error_code, operation.error_message) == (
        "", tarnel.ArtifactOperationStatus.Queued, {}, "", ""
    )
