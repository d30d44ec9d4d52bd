"""Family-specific options, request modes, routing, observer limits and retry policy."""
import pickle

import pytest
from provider_records import check_field

from tarnel_engine import _tarnel as t

U64 = 2**64 - 1

ENUMS = {
    "ResponsesVerbosity": ["Low", "Medium", "High"],
    "ResponsesTruncation": ["Disabled", "Auto"],
    "ResponsesInclude": ["ReasoningEncryptedContent", "WebSearchSources", "FileSearchResults",
                         "MessageOutputTextLogprobs", "ComputerCallOutputImageUrl", "CodeInterpreterCallOutputs"],
    "MessagesThinkingMode": ["Manual", "Adaptive", "Disabled"],
    "MessagesOutputEffort": ["Low", "Medium", "High", "Max"],
    "MessagesCacheTtl": ["FiveMinutes", "OneHour"],
    "MessagesToolChoiceMode": ["Auto", "Any", "None_", "Tool"],
    "GeminiHistoryMode": ["NativeOnly", "PortableForeign"],
    "GeminiThinkingLevel": ["Minimal", "Low", "Medium", "High"],
    "GeminiSafetyCategory": ["Harassment", "HateSpeech", "SexuallyExplicit", "DangerousContent", "CivicIntegrity"],
    "GeminiSafetyThreshold": ["BlockNone", "BlockOnlyHigh", "BlockMediumAndAbove", "BlockLowAndAbove", "Off"],
    "GeminiToolChoiceMode": ["Auto", "Any", "None_", "Validated"],
    "ProviderMode": ["Collect", "Stream"],
    "ProviderHttpVersion": ["Auto", "Http1_1", "Http2PriorKnowledge", "Http3Preferred", "Http3Only"],
}


@pytest.mark.parametrize("name,values", ENUMS.items())
def test_enums_number_their_values_in_order(name, values):
    enum = getattr(t, name)
    assert list(enum.__members__) == values
    for number, value in enumerate(values):
        member = getattr(enum, value)
        assert int(member) == number and member.value == number and enum(number) == member
        assert pickle.loads(pickle.dumps(member)) == member
        assert member != number
    assert all(getattr(t, v, None) is not getattr(enum, v) for v in values)  # not exported
    with pytest.raises(TypeError):
        getattr(enum, values[0]) < getattr(enum, values[-1])


def test_tool_choice_none_values_differ_between_families():
    assert int(t.MessagesToolChoiceMode.None_) == int(t.GeminiToolChoiceMode.None_) == 2
    assert t.MessagesToolChoiceMode.None_ != t.GeminiToolChoiceMode.None_
    assert not hasattr(t.MessagesToolChoiceMode, "None")


# class, {field: default}
RECORDS = [
    (t.ChatReasoningOptions, {"effort": None, "max_tokens": None, "exclude": None, "enabled": None}),
    (t.MessagesCacheControl, {"ttl": None}),
    (t.MessagesToolChoice, {"mode": t.MessagesToolChoiceMode.Auto, "name": "", "disable_parallel_tool_use": None}),
    (t.GeminiSafetySetting, {"category": t.GeminiSafetyCategory.Harassment,
                             "threshold": t.GeminiSafetyThreshold.BlockMediumAndAbove}),
    (t.GeminiToolChoice, {"mode": t.GeminiToolChoiceMode.Auto, "allowed_function_names": []}),
    (t.OpenRouterRouting, {"zdr": None, "allow_fallbacks": None, "require_parameters": None, "only": [],
                           "order": [], "ignore": [], "data_collection": None}),
    (t.ProviderObserverLimits, {"max_events": None, "max_bytes": None}),
    (t.ProviderRetryPolicy, {"enabled": False, "allow_duplicate_billing_risk": False, "max_attempts": 3,
                             "base_delay_ms": 100, "max_delay_ms": 5000}),
]


@pytest.mark.parametrize("cls,defaults", RECORDS, ids=lambda x: getattr(x, "__name__", ""))
def test_records_start_with_defaults_and_take_no_arguments(cls, defaults):
    record = cls()
    assert {k: getattr(record, k) for k in defaults} == defaults
    name = next(iter(defaults))
    with pytest.raises(TypeError):
        cls(**{name: defaults[name]})
    with pytest.raises(TypeError):
        cls(1)


# (class, field, accepted -> read back, refused)
FIELDS = [
    (t.ChatReasoningOptions, "effort", [("", ""), ("high", "high"), (None, None)], [1]),
    (t.ChatReasoningOptions, "max_tokens", [(U64, U64), (0, 0), (None, None)], [-1, U64 + 1, "1", 1.5]),
    (t.ChatReasoningOptions, "exclude", [(True, True), (None, None)], []),
    (t.MessagesCacheControl, "ttl", [(t.MessagesCacheTtl.OneHour, t.MessagesCacheTtl.OneHour), (None, None)],
     [1, t.GeminiHistoryMode.PortableForeign]),
    (t.MessagesToolChoice, "mode", [(t.MessagesToolChoiceMode.Tool, t.MessagesToolChoiceMode.Tool)],
     [2, None, t.GeminiToolChoiceMode.Any]),
    (t.MessagesToolChoice, "name", [("lookup", "lookup")], [None, 3]),
    (t.GeminiSafetySetting, "threshold", [(t.GeminiSafetyThreshold.Off, t.GeminiSafetyThreshold.Off)], [None, 4]),
    (t.GeminiToolChoice, "allowed_function_names", [(("a", "b"), ["a", "b"]), ([], [])], [None, "ab", [1]]),
    (t.OpenRouterRouting, "only", [(("x", "y"), ["x", "y"])], [None, b"xy", [None]]),
    (t.OpenRouterRouting, "data_collection", [("deny", "deny"), (None, None)], [1]),
    (t.ProviderObserverLimits, "max_events", [(0, 0), (None, None), (U64, U64)], [-1, U64 + 1, 1.0]),
    (t.ProviderRetryPolicy, "max_attempts", [(2**32 - 1, 2**32 - 1), (0, 0)], [2**32, -1, None]),
    (t.ProviderRetryPolicy, "base_delay_ms", [(-5, -5), (2**63 - 1, 2**63 - 1)], [2**63, 1.5, None]),
    (t.ProviderRetryPolicy, "enabled", [(None, False), (1, True), (True, True)], []),
]


@pytest.mark.parametrize("cls,field,accepted,refused", FIELDS, ids=lambda x: x if isinstance(x, str) else "")
def test_fields_convert_and_refuse(cls, field, accepted, refused):
    check_field(cls, field, accepted, refused)


def test_list_fields_read_as_copies():
    choice = t.GeminiToolChoice()
    choice.allowed_function_names.append("x")
    assert choice.allowed_function_names == []
    routing = t.OpenRouterRouting()
    routing.order = ["a"]
    routing.order.append("b")
    assert routing.order == ["a"]


def test_enum_fields_read_as_live_views():
    choice = t.MessagesToolChoice()
    mode = choice.mode
    assert mode == t.MessagesToolChoiceMode.Auto
    choice.mode = t.MessagesToolChoiceMode.Tool
    assert mode == t.MessagesToolChoiceMode.Tool


CONTROL_OPTIONALS = [
    "max_output_tokens", "max_tool_calls", "temperature", "top_p", "reasoning_effort", "reasoning_summary",
    "thinking_budget", "include_thoughts", "thinking_level", "thinking_summaries", "service_tier", "required_tool",
    "provider", "response_format", "store", "chat_reasoning", "include_reasoning", "usage_include",
    "previous_response_id", "parallel_tool_calls", "verbosity", "truncation", "responses_include", "thinking_mode",
    "output_effort", "cache_control", "messages_tool_choice", "gemini_history_mode", "gemini_thinking_level",
    "gemini_tool_choice",
]


def test_controls_defaults():
    c = t.ProviderControls()
    assert all(getattr(c, name) is None for name in CONTROL_OPTIONALS)
    assert (c.models, c.previous_response_history, c.safety_settings) == ([], [], [])
    assert (c.account_scope, c.system) == ("", "")
    with pytest.raises(TypeError):
        t.ProviderControls(temperature=0.5)
    assert t.ProviderResponseFormat().kind == t.ProviderResponseFormat.Kind.JsonObject
    assert int(t.ProviderMode.Stream) == 1
    assert list(t.ProviderResponseFormat.Kind.__members__) == ["JsonObject", "JsonSchema"]


CONTROL_FIELDS = [
    (t.ProviderControls, "max_output_tokens", [(U64, U64), (None, None)], [-1, 1.5, U64 + 1]),
    (t.ProviderControls, "temperature", [(1, 1.0), (0.5, 0.5)], ["0.5"]),
    (t.ProviderControls, "include_thoughts", [(1, True), (0, False), (None, None)], []),
    (t.ProviderControls, "models", [(("a", "b"), ["a", "b"])], [None, "ab"]),
    (t.ProviderControls, "account_scope", [("team", "team")], [None]),
    (t.ProviderControls, "verbosity", [(t.ResponsesVerbosity.High, t.ResponsesVerbosity.High), (None, None)],
     [2, t.MessagesOutputEffort.High]),
    (t.ProviderControls, "responses_include", [([], []), (None, None), ((t.ResponsesInclude.WebSearchSources,),
                                                                       [t.ResponsesInclude.WebSearchSources])],
     [[1], "x", [t.ResponsesVerbosity.Low]]),
    (t.ProviderControls, "safety_settings", [([], [])], [None, [t.GeminiToolChoice()]]),
    (t.ProviderControls, "previous_response_history", [([], [])], [None, [1]]),
    (t.ProviderControls, "provider", [(None, None)], [t.ProviderRetryPolicy()]),
    (t.ProviderResponseFormat, "strict", [(True, True), (None, None)], []),
    (t.ProviderResponseFormat, "kind", [(t.ProviderResponseFormat.Kind.JsonSchema,
                                         t.ProviderResponseFormat.Kind.JsonSchema)], [1, None]),
]


@pytest.mark.parametrize("cls,field,accepted,refused", CONTROL_FIELDS, ids=lambda x: x if isinstance(x, str) else "")
def test_control_fields_convert_and_refuse(cls, field, accepted, refused):
    check_field(cls, field, accepted, refused)


@pytest.mark.parametrize("field,cls,attr,value", [
    ("provider", t.OpenRouterRouting, "zdr", True),
    ("response_format", t.ProviderResponseFormat, "name", "answer"),
    ("chat_reasoning", t.ChatReasoningOptions, "effort", "high"),
    ("cache_control", t.MessagesCacheControl, "ttl", t.MessagesCacheTtl.OneHour),
    ("messages_tool_choice", t.MessagesToolChoice, "name", "lookup"),
    ("gemini_tool_choice", t.GeminiToolChoice, "allowed_function_names", ["f"]),
])
def test_control_records_are_copied_in_and_out(field, cls, attr, value):
    controls = t.ProviderControls()
    record = cls()
    setattr(controls, field, record)
    setattr(record, attr, value)
    assert getattr(getattr(controls, field), attr) != value
    read = getattr(controls, field)
    setattr(read, attr, value)
    assert getattr(getattr(controls, field), attr) != value
    setattr(controls, field, read)
    assert getattr(getattr(controls, field), attr) == value
    setattr(controls, field, None)
    assert getattr(controls, field) is None


def test_safety_settings_are_copied():
    controls = t.ProviderControls()
    setting = t.GeminiSafetySetting()
    controls.safety_settings = [setting]
    setting.threshold = t.GeminiSafetyThreshold.Off
    assert controls.safety_settings[0].threshold == t.GeminiSafetyThreshold.BlockMediumAndAbove
    controls.safety_settings[0].threshold = t.GeminiSafetyThreshold.Off
    assert controls.safety_settings[0].threshold == t.GeminiSafetyThreshold.BlockMediumAndAbove


def test_response_format_schema():
    fmt = t.ProviderResponseFormat()
    assert fmt.schema is None
    schema = {"type": "object", "properties": {"a": {"type": "integer"}}, "required": ["a"]}
    fmt.schema = schema
    first, second = fmt.schema, fmt.schema
    assert first == schema and first is not second
    nested = current = {}
    for _ in range(99):
        current["x"] = {}
        current = current["x"]
    for bad in (nested, ["x" * (1 << 20)], {"maximum": float("inf")}, {"minimum": -float("inf")},
                {"const": float("nan")}):
        with pytest.raises(ValueError, match="^Invalid response schema JSON$"):
            fmt.schema = bad
        assert fmt.schema == schema
    fmt.schema = {"doc": "y" * 4000, "a": [[[1]]]}
    controls = t.ProviderControls()
    controls.response_format = fmt
    assert controls.response_format.schema == fmt.schema
    fmt.schema = None
    assert fmt.schema is None and controls.response_format.schema is not None


def test_response_format_kind_is_a_live_view():
    fmt = t.ProviderResponseFormat()
    kind = fmt.kind
    fmt.kind = t.ProviderResponseFormat.Kind.JsonSchema
    assert kind == t.ProviderResponseFormat.Kind.JsonSchema


def test_previous_response_history_copies_messages():
    if not hasattr(t, "ProviderMessage"):
        pytest.skip("the portable message model is not registered in this build")
    message = t.ProviderMessage(role=t.ProviderRole.User, id="m1")
    controls = t.ProviderControls()
    controls.previous_response_history = (message,)
    message.id = "changed"
    history = controls.previous_response_history
    assert [m.id for m in history] == ["m1"] and history[0].role == t.ProviderRole.User
    history[0].id = "also changed"
    assert controls.previous_response_history[0].id == "m1"
