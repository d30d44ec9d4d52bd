import base64
import gc
import pickle
import weakref

import pytest

from tarnel_engine import _tarnel as t

hooks = pytest.importorskip("_tarnel_testhooks")

PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\0" * 16).decode()
JSON_ERROR = "Invalid or oversized SDK JSON data"


def nested(depth):
    value = []
    for _ in range(depth - 1):
        value = [value]
    return value


# ---- Enumerations

ENUMS = {
    "ProviderRole": ["System", "Developer", "User", "Assistant", "Tool"],
    "ProviderToolCallKind": ["ClientExecuted", "ServerExecuted", "ApprovalRequest"],
    "InvalidToolCallReason": ["Truncated", "NotJson", "DuplicateKey", "DepthExceeded", "Empty", "Other"],
    "UsageEvidence": ["Reported", "Derived"],
    "UsageStage": ["Missing", "Partial", "Final"],
    "UsageQuality": ["Consistent", "Inconsistent"],
    "ProviderStopKind": ["EndTurn", "ToolUse", "MaxTokens", "StopSequence", "ContentFilter", "Refusal",
                         "PauseTurn", "ContextLimit", "MalformedCall", "Unknown"],
    "ProviderErrorKind": ["InvalidConfig", "InvalidRequest", "Unsupported", "Transport", "ProtocolCorrupt",
                          "Truncated", "RemoteFailure", "Cancelled", "DeadlineExceeded", "ResourceLimit", "Misuse",
                          "ReplayIneligible", "Authentication", "Permission", "NotFound", "RateLimited",
                          "QuotaExhausted", "LimitUnknown", "Overloaded"],
    "ProviderRetryClass": ["Never", "Transient", "AfterReset", "Unknown"],
    "ProviderRetrySafety": ["NotSent", "PossiblyAccepted", "RejectedBeforeOutput", "OutputObserved"],
    "ProviderImageDetail": ["Auto", "Low", "High", "Original"],
    "ProviderPartKind": ["Text", "Refusal", "ToolCall", "Thinking", "RedactedThinking", "ServerToolResult",
                         "Reasoning", "Opaque", "Thought"],
    "ProviderDeltaChannel": ["Content", "Signature"],
}


@pytest.mark.parametrize("name,values", ENUMS.items())
def test_enumerations_number_their_values_in_order_and_pickle(name, values):
    enum = getattr(t, name)
    assert list(enum.__members__) == values
    for number, value_name in enumerate(values):
        value = getattr(enum, value_name)
        assert (value.value, int(value), value.name) == (number, number, value_name)
        assert enum(number) == value and hash(enum(number)) == hash(value)
        assert pickle.loads(pickle.dumps(value)) == value
        assert value != number
        assert not isinstance(getattr(t, value_name, None), enum)  # values are not exported


def test_enumerations_have_no_arithmetic_and_do_not_mix():
    assert t.ProviderErrorKind.Overloaded.value == 18
    assert t.ProviderStopKind(9) == t.ProviderStopKind.Unknown
    assert t.ProviderStopKind.Refusal != t.ProviderPartKind.Refusal
    with pytest.raises(TypeError):
        t.ProviderStopKind.EndTurn < t.ProviderStopKind.ToolUse
    with pytest.raises(TypeError):
        t.ProviderRole.User | t.ProviderRole.Tool
    assert not hasattr(t, "Overloaded") and not hasattr(t, "PossiblyAccepted")
    with pytest.raises(TypeError):
        t.ProviderToolCall().kind = 1


# ---- Parts

def test_part_defaults_and_argument_constructors():
    invalid = t.InvalidToolCall()
    assert invalid.reason == t.InvalidToolCallReason.Other
    assert invalid.kind == t.ProviderToolCallKind.ClientExecuted
    assert t.ProviderToolCall().kind == t.ProviderToolCallKind.ClientExecuted
    assert t.Text().value == "" and t.Text("hi").value == "hi" and t.Text(value="hi").value == "hi"
    assert t.Thinking("a").signature is None
    thinking = t.Thinking("a", "s")
    assert (thinking.text, thinking.signature) == ("a", "s")
    thinking.signature = None
    assert thinking.signature is None
    result = t.ProviderToolResult("id", "content")
    assert (result.is_error, result.host) == (False, None)
    assert t.ProviderToolResult("id", "content", True).is_error
    assert t.Reasoning().encrypted_content is None and t.Thought().summary == []
    for cls in (t.Refusal, t.RedactedThinking, t.ServerToolResult, t.Opaque):
        with pytest.raises(TypeError):
            cls("x")


def test_images_are_checked_and_immutable():
    image = t.ProviderImage("image/png", PNG)
    assert (image.mime, image.data, image.detail) == ("image/png", PNG, t.ProviderImageDetail.Auto)
    assert t.ProviderImage("image/png", PNG, t.ProviderImageDetail.High).detail == t.ProviderImageDetail.High
    with pytest.raises(TypeError):
        t.ProviderImage()
    for mime, data in [("image/jpeg", PNG), ("image/png", "not base64"), ("text/plain", PNG),
                       ("image/png", PNG + "\n"), ("image/png", "")]:
        with pytest.raises(ValueError, match="^Invalid inline provider image$"):
            t.ProviderImage(mime, data)
    too_big = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\0" * 5242880).decode()
    with pytest.raises(ValueError, match="^Invalid inline provider image$"):
        t.ProviderImage("image/png", too_big)
    for attr, value in [("mime", "image/gif"), ("data", PNG), ("detail", t.ProviderImageDetail.Low)]:
        with pytest.raises(AttributeError):
            setattr(image, attr, value)


@pytest.mark.parametrize("cls,attr", [(t.ProviderToolCall, "input"), (t.ProviderToolCall, "wire_metadata"),
                                      (t.InvalidToolCall, "wire_metadata"), (t.ServerToolResult, "content"),
                                      (t.Opaque, "wire_metadata")])
def test_json_valued_properties_copy_and_refuse_oversized_values(cls, attr):
    part = cls()
    assert getattr(part, attr) is None
    setattr(part, attr, {"a": [1, 2.5, None, True, "é"]})
    first, second = getattr(part, attr), getattr(part, attr)
    assert first == {"a": [1, 2.5, None, True, "é"]} and first is not second
    first["a"].append(3)
    assert getattr(part, attr) == second
    for refused in ["x" * 1048576, nested(100), float("nan"), {"k": float("inf")}]:
        with pytest.raises(ValueError, match=f"^{JSON_ERROR}$"):
            setattr(part, attr, refused)
        assert getattr(part, attr) == second
    setattr(part, attr, nested(64))
    assert getattr(part, attr) == nested(64)
    setattr(part, attr, {1, 2})
    assert getattr(part, attr) == str({1, 2})
    setattr(part, attr, None)
    assert getattr(part, attr) is None


def test_process_survives_absurd_depth():
    part = t.ProviderToolCall()
    with pytest.raises((RecursionError, ValueError)):
        part.input = nested(200000)
    assert part.input is None


def test_nested_and_list_fields_are_copies_and_enums_are_views():
    result = t.ProviderToolResult()
    host = t.ToolResultHostMetadata()
    host.name = "search"
    result.host = host
    host.name = "changed"
    result.host.retryable = True
    assert (result.host.name, result.host.retryable) == ("search", False)
    result.host = None
    assert result.host is None

    reasoning = t.Reasoning()
    reasoning.summary.append("x")
    assert reasoning.summary == []
    reasoning.summary = ["a", "b"]
    assert reasoning.summary == ["a", "b"]

    call = t.ProviderToolCall()
    kind = call.kind
    call.kind = t.ProviderToolCallKind.ServerExecuted
    assert kind == t.ProviderToolCallKind.ServerExecuted
    del call
    gc.collect()
    assert kind == t.ProviderToolCallKind.ServerExecuted  # the view keeps its part alive
    message = t.ProviderMessage()
    role = message.role
    message.role = t.ProviderRole.Tool
    assert role == t.ProviderRole.Tool


# ---- Messages

def all_parts():
    return [t.Text("a"), t.Refusal(), t.ProviderToolCall(), t.InvalidToolCall(), t.Thinking(),
            t.RedactedThinking(), t.ServerToolResult(), t.ProviderToolResult(), t.Reasoning(), t.Opaque(),
            t.ProviderImage("image/png", PNG), t.Thought()]


def test_message_defaults_arguments_and_part_copies():
    empty = t.ProviderMessage()
    assert (empty.role, empty.parts, empty.id, empty.native, empty.wire_output) == (
        t.ProviderRole.Assistant, [], "", None, None)
    a = t.ProviderMessage(t.ProviderRole.User, [t.Text("x")], "m1")
    b = t.ProviderMessage(id="m1", parts=[t.Text("x")], role=t.ProviderRole.User)
    assert (a.role, a.id, a.parts[0].value) == (b.role, b.id, b.parts[0].value)

    parts = a.parts
    parts[0].value = "changed"
    assert a.parts[0].value == "x"
    a.parts = parts
    assert a.parts[0].value == "changed"

    message = t.ProviderMessage(parts=tuple(all_parts()))
    assert [type(p) for p in message.parts] == [type(p) for p in all_parts()]
    with pytest.raises(TypeError):
        message.parts = "text"
    with pytest.raises(TypeError):
        message.parts = [t.Text("y"), 1]
    assert len(message.parts) == 12
    with pytest.raises(TypeError):
        message.role = 2
    for attr in ("native", "wire_output"):
        with pytest.raises(AttributeError):
            setattr(message, attr, None)
    with pytest.raises(TypeError):
        t.NativeReplay()
    assert "ProviderRole" in t.ProviderMessage.__init__.__doc__
    assert all(p in t.ProviderMessage.__init__.__doc__ for p in ("ProviderImage", "Thought", "ServerToolResult"))
    assert "ChatMessage" in t.portable_message.__doc__ and "ProviderMessage" in t.portable_message.__doc__


def test_native_replay_view_outlives_its_message():
    message = hooks.outcome("completion").messages[0]
    assert message.wire_output == {"role": "assistant"}
    native = message.native
    assert native is not message.native
    del message
    gc.collect()
    assert native.complete is True


# ---- Usage, errors, stop reasons

def test_read_only_records_and_their_views():
    completion = hooks.outcome("completion").completion
    usage = completion.usage
    assert usage.cache_read is None and usage.cache_write is None and usage.total is None
    assert usage.input_total.value == 2**64 - 1
    assert usage.output_total.evidence == t.UsageEvidence.Derived
    assert (usage.stage, usage.quality) == (t.UsageStage.Final, t.UsageQuality.Inconsistent)
    extra = usage.extra
    assert list(extra) == ["a", "b", "ba"] and extra is not usage.extra
    assert [c.value for c in extra.values()] == [1, 2, 3]
    assert [(c.counter, c.detail) for c in usage.conflicts] == [("total", "differs")]
    held = completion.usage.input_total
    del completion, usage, extra
    gc.collect()
    assert held.value == 2**64 - 1

    attempt = hooks.outcome("completion").completion.attempt
    assert (attempt.request_body_bytes, attempt.attempts, attempt.transport_internal_resends) == (-1, 2**32 - 1, 2)
    stop = hooks.outcome("completion").completion.stop
    assert (stop.kind, stop.raw, stop.sequence, stop.details) == (t.ProviderStopKind.ToolUse, "tool_use", None,
                                                                   {"k": 1})
    assert [(r.type, r.payload) for r in hooks.outcome("completion").completion.raw_events] == [
        ("ping", {"x": 1}), ("pong", None)]

    error = hooks.outcome("failure").failure.error
    assert (error.kind, error.safe_message, error.http_status, error.vendor_code) == (
        t.ProviderErrorKind.RateLimited, "slow down", 429, "rate_limit")
    assert (error.retry_class, error.retry_safety) == (t.ProviderRetryClass.Transient,
                                                       t.ProviderRetrySafety.RejectedBeforeOutput)
    assert error.retry_after_ms == 1500
    assert hooks.outcome("empty_failure").failure.error.retry_after_ms is None
    with pytest.raises(AttributeError):
        error.kind = t.ProviderErrorKind.Misuse

    def props(cls):
        return [k for k, v in vars(cls).items() if isinstance(v, property)]

    assert props(t.ProviderStopReason) == ["kind", "raw", "sequence", "details"]
    assert props(t.ProviderError)[-2:] == ["attempt", "retry_after_ms"]


@pytest.mark.parametrize("cls", ["UsageCount", "UsageConflict", "ProviderUsage", "ProviderAttemptEvidence",
                                 "ProviderError", "ProviderStopReason", "ProviderRawWire", "ProviderCompletion",
                                 "ProviderPartialCompletion", "ProviderFailure", "ProviderOutcome", "NativeContext",
                                 "ProviderLocalId", "ProviderPartHeader", "ProviderEvent", "ProviderPartDelta",
                                 "ProviderPartSeal", "ProviderBegin", "ProviderCommit"])
def test_engine_only_classes_have_no_constructor(cls):
    with pytest.raises(TypeError, match="No constructor defined!$"):
        getattr(t, cls)()


# ---- Outcomes

def test_outcome_alternatives_and_result_record():
    completion = hooks.outcome("completion")
    assert isinstance(completion.completion, t.ProviderCompletion) and completion.failure is None
    assert completion.text == "abcd"
    assert completion.completion is not completion.completion
    assert completion.messages is not completion.messages
    assert completion.completion.wire_envelope == {"id": "resp_1", "n": [1, 2]}
    first = completion.messages[0]
    first.role = t.ProviderRole.User
    assert completion.messages[0].role == t.ProviderRole.Assistant
    stop = completion.completion.stop
    gc.collect()
    assert stop.raw == "tool_use"

    failure = hooks.outcome("failure")
    assert failure.completion is None and isinstance(failure.failure, t.ProviderFailure)
    partial = failure.failure.partial
    assert [p.value for p in failure.messages[0].parts if isinstance(p, t.Text)] == ["par", "tial"]
    assert failure.text == "partial"
    assert failure.usage.stage == partial.usage.stage == t.UsageStage.Partial
    assert (partial.stop.kind, partial.stop.sequence, partial.stop.details) == (t.ProviderStopKind.MaxTokens,
                                                                              "END", None)
    assert partial.wire_envelope is None

    empty = hooks.outcome("empty_failure")
    assert (empty.messages, empty.text, empty.failure.partial.stop) == ([], "", None)


def test_outcome_conversion_shares_the_engine_outcome():
    assert hooks.outcome("none") is None
    listed = hooks.outcomes()
    assert [type(o).__name__ for o in listed] == ["ProviderOutcome", "NoneType", "ProviderOutcome"]
    outcome = listed[0]
    assert hooks.outcome_identity(outcome) == hooks.outcome_identity(outcome)
    assert hooks.outcome_identity(None) is None
    with pytest.raises(TypeError):
        hooks.outcome_identity(5)


# ---- Stream events and the observer bridge

KINDS = ["Begin", "MessageBegin", "MessageBegin", "PartBegin", "PartDelta", "PartDelta", "PartSeal", "PartSeal",
         "PartSeal", "MessageSeal", "UsageUpdate", "Stop", "RawWire", "ResponseEnvelope", "Fail", "Commit"]


@pytest.fixture
def events():
    seen = []
    hooks.emit(seen.append, False)
    return seen


@pytest.mark.parametrize("on_thread", [False, True])
def test_observer_delivers_owned_events(on_thread):
    seen = []
    hooks.emit(lambda e: seen.append(e) or 42, on_thread)
    assert [e.kind for e in seen] == KINDS


def test_events_carry_their_fields(events):
    gc.collect()
    ev = {i: e.value for i, e in enumerate(events)}
    assert type(ev[12]) is t.ProviderRawWire and (ev[12].type, ev[12].payload) == ("vendor.event", {"v": 2})
    assert events[0].value is not events[0].value
    assert ev[0].generation == "gen-7"
    assert (ev[1].vendor_id, ev[1].native_context, ev[1].role) == (None, None, t.ProviderRole.Assistant)
    context = ev[2].native_context
    assert (ev[2].vendor_id, ev[2].message.value) == ("msg_9", 1)
    assert (context.model, context.family, context.replay_eligible) == ("gem", "google.generate", True)
    with pytest.raises(AttributeError):
        context.model = "other"
    begin = ev[3]
    assert (begin.message.value, begin.part.value, begin.order, begin.kind) == (1, 4, 2**32 + 5,
                                                                              t.ProviderPartKind.ToolCall)
    header = begin.header
    assert (header.wire_id, header.name, header.tool_kind, header.wire_type, header.wire_metadata) == (
        "call_1", "lookup", t.ProviderToolCallKind.ServerExecuted, "function_call", {"w": True})
    # Local ids have no value comparison; compare their numbers.
    assert events[3].value.part != events[3].value.part
    delta = ev[4]
    assert (delta.part.value, delta.channel) == (4, t.ProviderDeltaChannel.Content)
    with pytest.raises(UnicodeDecodeError):
        delta.bytes  # the delta ends inside a character
    assert ev[5].channel == t.ProviderDeltaChannel.Signature
    assert [ev[i].snapshot for i in (6, 7, 8)] == [None, "", "full text"]
    assert ev[7].wire_metadata == [1] and ev[6].wire_metadata is None
    assert ev[9].wire_output == {"out": 1}
    assert ev[10].snapshot.total.value == 9
    assert ev[11].reason.raw == "stop"
    assert ev[13].payload == {"id": "r"}
    assert ev[14].error.kind == t.ProviderErrorKind.Overloaded
    assert ev[15].evidence == '{"attempts":1}'


def test_observer_released_on_an_engine_thread():
    class Observer:
        def __call__(self, event):
            pass

    observer = Observer()
    ref = weakref.ref(observer)
    hooks.release_on_thread(observer)
    del observer
    gc.collect()
    assert ref() is None


def test_observer_error_reaches_the_engine_unchanged():
    raised = ValueError("stop streaming")

    def observer(event):
        if event.kind == "PartDelta":
            raise raised

    with pytest.raises(ValueError) as info:
        hooks.emit(observer, True)
    assert info.value is raised


def test_observer_conversion_both_ways(events):
    assert hooks.observer_roundtrip(None) is None

    def f(event):
        pass

    assert hooks.observer_roundtrip(f) is f
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'function'$"):
        hooks.observer_roundtrip(5)

    fn, again, recorded = hooks.foreign_sink()
    assert fn is not again
    for event in events[:9]:
        assert fn(event) is None
    assert recorded() == [b"Begin", b"MessageBegin", b"MessageBegin", b"PartBegin", b"PartDelta:h\xc3",
                          b"PartDelta:\xa9llo", b"PartSeal:-", b"PartSeal:", b"PartSeal:full text"]
    with pytest.raises(TypeError):
        fn()
    with pytest.raises(TypeError):
        fn(1)
    with pytest.raises(IndexError, match="sink refused"):
        fn(events[14])


# ---- Provider causes

def test_causes_become_the_python_exceptions_they_stand_for():
    raised = ValueError("from a callback")

    def callback():
        raise raised

    cause = hooks.cause("python", callback)
    assert cause is raised and cause.__traceback__ is not None
    assert hooks.cause("none", None) is None
    for kind, cls in [("out_of_range", IndexError), ("invalid_argument", ValueError), ("logic", RuntimeError),
                      ("unknown", RuntimeError)]:
        cause = hooks.cause(kind, None)
        assert type(cause) is cls, kind
    assert str(hooks.cause("out_of_range", None)) == "index 9"


# ---- Chat and portable conversion

def chat(**fields):
    message = t.ChatMessage()
    for key, value in fields.items():
        setattr(message, key, value)
    return message


def call(arguments, id="c1", name="fn"):
    return t.ToolCall(id, name, arguments)


@pytest.mark.parametrize("message,error", [
    (chat(role="assistant", reasoning="why"), "Portable projection cannot import native reasoning authority"),
    (chat(role="Bogus", reasoning_details=[{"x": 1}]), "Portable projection cannot import native reasoning authority"),
    (chat(role="Assistant"), "Invalid portable message role"),
    (chat(role=""), "Invalid portable message role"),
    (chat(role="tool", image_urls=[f"data:image/png;base64,{PNG}"]), "Portable tool result cannot contain calls or images"),
    (chat(role="tool", tool_calls=[call("{}")]), "Portable tool result cannot contain calls or images"),
    (chat(role="user", image_urls=["https://example.com/a.png"]),
     "Portable images require admitted inline base64, not URL fetching"),
    (chat(role="user", image_urls=[f"data:image/png,{PNG}"]),
     "Portable images require admitted inline base64, not URL fetching"),
    (chat(role="user", image_urls=[f"DATA:image/png;base64,{PNG}"]),
     "Portable images require admitted inline base64, not URL fetching"),
    (chat(role="user", image_urls=["data:image/png;base64,AAAA"]), "Invalid portable inline image"),
    (chat(role="user", image_urls=["data:image/png;base64," + base64.b64encode(
        b"\x89PNG\r\n\x1a\n" + b"\0" * 5242880).decode()]), "Invalid portable inline image"),
] + [
    (chat(role="assistant", tool_calls=[call(args)]), "Portable tool call requires admitted object arguments")
    for args in ["[]", "null", "3", "", '{"a":', '{"a":1,"a":2}', '"x"', '{"k":"' + "x" * 1048576 + '"}',
                 "[" * 99 + "{}" + "]" * 99]
])
def test_portable_message_refusals(message, error):
    with pytest.raises(ValueError, match=f"^{error}$"):
        t.portable_message(message)


def test_portable_message_admits_and_orders_parts():
    message = t.portable_message(chat(role="assistant", content="hello"))
    assert (message.role, message.id, [p.value for p in message.parts]) == (t.ProviderRole.Assistant, "", ["hello"])
    assert t.portable_message(chat(role="user")).parts == []

    mixed = t.portable_message(message=chat(role="user", content="see", tool_calls=[call("{}")],
                                            image_urls=[f"data:image/png;base64,{PNG}"]))
    assert [type(p) for p in mixed.parts] == [t.Text, t.ProviderImage, t.ProviderToolCall]
    image, tool = mixed.parts[1], mixed.parts[2]
    assert (image.mime, image.data, image.detail) == ("image/png", PNG, t.ProviderImageDetail.Auto)
    assert (tool.id, tool.name, tool.input, tool.kind, tool.wire_type, tool.wire_metadata) == (
        "c1", "fn", {}, t.ProviderToolCallKind.ClientExecuted, "", None)

    for status, is_error in [("failed", True), ("succeeded", False), ("", False), ("odd", True)]:
        result = t.portable_message(chat(role="tool", content="out", tool_call_id="c1", tool_name="fn",
                                         tool_status=status, tool_retryable=True))
        (part,) = result.parts
        assert type(part) is t.ProviderToolResult
        assert (part.tool_use_id, part.content, part.is_error) == ("c1", "out", is_error)
        assert (part.host.name, part.host.status, part.host.retryable) == ("fn", status, True)


def test_project_message_keeps_what_chat_can_express():
    message = t.ProviderMessage(t.ProviderRole.Assistant, [t.Text("ab"), t.Thinking("why", "sig"), t.Text("cd")])
    projected = t.project_message(message=message)
    assert (projected.role, projected.content, projected.reasoning) == ("assistant", "abcd", "why")
    with pytest.raises(ValueError, match="^Portable projection cannot import native reasoning authority$"):
        t.portable_message(projected)

    calls = []
    for kind, arguments in [(t.ProviderToolCallKind.ClientExecuted, {"q": [1, "x"]}),
                            (t.ProviderToolCallKind.ServerExecuted, {}), (t.ProviderToolCallKind.ApprovalRequest, {}),
                            (t.ProviderToolCallKind.ClientExecuted, None), (t.ProviderToolCallKind.ClientExecuted, [1])]:
        part = t.ProviderToolCall()
        part.id, part.name, part.kind, part.input = f"id{len(calls)}", "fn", kind, arguments
        calls.append(part)
    projected = t.project_message(message=t.ProviderMessage(t.ProviderRole.Assistant, calls))
    assert [(c.id, c.arguments) for c in projected.tool_calls] == [("id0", '{"q":[1,"x"]}')]

    failed = t.project_message(message=t.ProviderMessage(t.ProviderRole.Tool, [t.ProviderToolResult("c9", "x", True)]))
    assert (failed.role, failed.tool_call_id, failed.content, failed.tool_status, failed.tool_name) == (
        "tool", "c9", "x", "failed", "")
    result = t.ProviderToolResult("c9", "x", True)
    result.host = t.ToolResultHostMetadata()
    assert t.project_message(message=t.ProviderMessage(t.ProviderRole.Tool, [result])).tool_status == ""

    image = t.project_message(message=t.ProviderMessage(t.ProviderRole.User, [t.ProviderImage("image/png", PNG)]))
    assert image.image_urls == [f"data:image/png;base64,{PNG}"]

    dropped = t.ProviderMessage(t.ProviderRole.User, all_parts()[1:4] + all_parts()[5:7] + all_parts()[8:10])
    plain = t.project_message(message=dropped)
    assert (plain.content, list(plain.tool_calls), plain.image_urls) == ("", [], [])

    bad_role = t.ProviderMessage()
    bad_role.role = t.ProviderRole(7)
    with pytest.raises(ValueError, match="^Invalid typed message role$"):
        t.project_message(message=bad_role)
    with pytest.raises(TypeError):
        t.project_message(message=t.ChatMessage())
