"""SchemaProvider: construction, defaults, admission and the request bodies of
the five families, pinned by golden files.

Set TARNEL_UPDATE_GOLDEN=1 to rewrite the golden files after an intended
change; review the diff before committing it.
"""

import base64
import json
import os
import pathlib

import pytest

GOLDEN = pathlib.Path(__file__).parent / "golden" / "provider"
PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n" + bytes(24)).decode()
SECRET = "sk-golden-secret-0123456789"

MODELS = {
    "openai.chat": "gpt-4o-mini",
    "anthropic.messages": "claude-sonnet-4-5",
    "openai.responses": "gpt-5-mini",
    "google.generate": "gemini-2.5-flash",
    "google.interactions": "gemini-2.5-flash",
}


def descriptor(tarnel, family, base_url="http://127.0.0.1:9/v1"):
    source = json.dumps({"version": 1, "id": "golden", "revision": 1, "family": family, "base_url": base_url,
                         "headers": {"X-Client": "golden"}})
    return tarnel.load_provider_descriptor(source)


def provider(tarnel, family, **kwargs):
    options = tarnel.ProviderRuntimeOptions()
    options.api_key = SECRET
    return tarnel.SchemaProvider(descriptor(tarnel, family, **kwargs), options)


def replay_parts(tarnel):
    """Each family's native replay data, as the decoders produce it: signed
    thinking, encrypted reasoning, and Gemini thoughts (a signed one with
    text, a signature on the call, one ending the turn). A family sends only
    its own kind."""
    t = tarnel
    reasoning = t.Reasoning()
    reasoning.id = "rs_1"
    reasoning.summary = ["Look it up."]
    reasoning.encrypted_content = "enc-1"
    mulled, signed, trailing = t.Thought(), t.Thought(), t.Thought()
    mulled.summary = ["Look it up."]
    mulled.signature = "dHNpZy0w"  # Gemini signatures are base64
    signed.signature = "dHNpZy0x"
    trailing.signature = "dHNpZy0y"
    return t.Thinking("Look it up.", "sig-1"), reasoning, mulled, signed, trailing


def conversation(tarnel):
    """System prompt, a user turn with an image, a tool call after replayed
    reasoning, and its result."""
    t = tarnel
    call = t.ProviderToolCall()
    call.id = "call_1"
    call.name = "lookup"
    call.input = {"city": "Oslo"}
    thinking, reasoning, mulled, signed, trailing = replay_parts(t)
    return [
        t.ProviderMessage(t.ProviderRole.System, [t.Text("Be brief.")]),
        t.ProviderMessage(t.ProviderRole.User, [t.Text("Weather?"),
                                                 t.ProviderImage("image/png", PNG, t.ProviderImageDetail.Low)]),
        t.ProviderMessage(t.ProviderRole.Assistant,
                          [thinking, reasoning, mulled, t.Text("Checking."), signed, call, trailing]),
        t.ProviderMessage(t.ProviderRole.Tool, [t.ProviderToolResult("call_1", "sunny", False)]),
    ]


def tools(tarnel):
    return [tarnel.ChatTool("lookup", "Looks up the weather.",
                            {"type": "object", "properties": {"city": {"type": "string"}}}),
            tarnel.ChatTool("forecast", "Forecasts the weather.",
                            {"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}},
                             "required": ["city"]})]


def weather_format(t):
    fmt = t.ProviderResponseFormat()
    fmt.kind = t.ProviderResponseFormat.Kind.JsonSchema
    fmt.name = "weather"
    fmt.schema = {"type": "object"}
    fmt.strict = True
    return fmt


def family_controls(tarnel, family):
    """Representative controls of each family."""
    t = tarnel
    c = t.ProviderControls()
    c.system = "You are a weather bot."
    c.required_tool = "lookup"
    if family in ("openai.chat", "google.generate", "google.interactions"):
        c.temperature = 0.5
    if family == "openai.chat":
        c.max_output_tokens = 256
        c.reasoning_effort = "low"
        c.parallel_tool_calls = False
        c.response_format = weather_format(t)
    elif family == "anthropic.messages":
        c.required_tool = None  # forcing a tool is refused while thinking
        choice = t.MessagesToolChoice()
        choice.disable_parallel_tool_use = True
        c.messages_tool_choice = choice
        c.max_output_tokens = 2048
        c.thinking_budget = 1024
        cache = t.MessagesCacheControl()
        cache.ttl = t.MessagesCacheTtl.OneHour
        c.cache_control = cache
        c.output_effort = t.MessagesOutputEffort.High
    elif family == "openai.responses":
        c.reasoning_effort = "medium"
        c.reasoning_summary = "auto"
        c.verbosity = t.ResponsesVerbosity.Low
        c.truncation = t.ResponsesTruncation.Auto
        c.responses_include = [t.ResponsesInclude.ReasoningEncryptedContent]
        c.max_tool_calls = 3
        c.previous_response_id = "resp_0"
        c.response_format = weather_format(t)
    elif family == "google.generate":
        c.max_output_tokens = 1024
        c.include_thoughts = True
        setting = t.GeminiSafetySetting()
        setting.threshold = t.GeminiSafetyThreshold.BlockOnlyHigh
        c.safety_settings = [setting]
        c.response_format = t.ProviderResponseFormat()
    elif family == "google.interactions":
        c.max_output_tokens = 1024
        c.gemini_thinking_level = t.GeminiThinkingLevel.Low
        c.thinking_summaries = True
        c.store = False
        choice = t.GeminiToolChoice()
        choice.mode = t.GeminiToolChoiceMode.Any
        choice.allowed_function_names = ["lookup"]
        c.gemini_tool_choice = choice
        c.response_format = weather_format(t)
    return c


CASES = [(family, mode) for family in MODELS for mode in ("collect", "stream")]


@pytest.mark.parametrize("family, mode", CASES, ids=[f"{f}-{m}" for f, m in CASES])
def test_bodies_match_golden_files(tarnel, family, mode):
    p = provider(tarnel, family)
    request = tarnel.make_provider_request(
        p, MODELS[family], conversation(tarnel), tools(tarnel), family_controls(tarnel, family),
        tarnel.ProviderMode.Stream if mode == "stream" else tarnel.ProviderMode.Collect)
    handle = p.prepare(request)
    assert handle.valid, handle.error.safe_message
    body = handle.encoded_body
    assert SECRET not in body
    json.loads(body)  # well-formed
    path = GOLDEN / f"{family.replace('.', '_')}_{mode}.json"
    if os.environ.get("TARNEL_UPDATE_GOLDEN"):
        path.write_text(body + "\n")
    assert body + "\n" == path.read_text()


def test_minimal_requests_use_policy_defaults(tarnel):
    for family, model in MODELS.items():
        p = provider(tarnel, family)
        user = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("hi")])
        handle = p.prepare(tarnel.make_provider_request(p, model, [user]))
        assert handle.valid, (family, handle.error.safe_message)
        assert handle.family == family and handle.model == model
        assert p.family() == family and p.get_name() == "golden"
    anthropic = provider(tarnel, "anthropic.messages")
    handle = anthropic.prepare(tarnel.make_provider_request(
        anthropic, "claude-sonnet-4-5", [tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("hi")])]))
    assert handle.max_output_tokens == 4096
    assert '"max_tokens":4096' in handle.encoded_body


def test_native_replay_parts_need_custody(tarnel):
    p = provider(tarnel, "anthropic.messages")
    turn = tarnel.ProviderMessage(tarnel.ProviderRole.Assistant, [tarnel.Thinking("plan", "sig-1"), tarnel.Text("ok")])
    user = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("go on")])
    handle = p.prepare(tarnel.make_provider_request(p, "claude-sonnet-4-5", [user, turn, user]))
    assert handle.requires_native_custody is True
    assert '{"type":"thinking","thinking":"plan","signature":"sig-1"}' in handle.encoded_body


def test_routing_defaults_apply_to_openrouter_origins_only(tarnel):
    defaults = tarnel.SchemaProviderDefaults()
    routing = tarnel.OpenRouterRouting()
    routing.zdr = True
    defaults.provider = routing
    user = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("hi")])
    bodies = {}
    for base in ("https://openrouter.ai/api/v1", "http://127.0.0.1:9/v1"):
        p = tarnel.SchemaProvider(descriptor(tarnel, "openai.chat", base), defaults=defaults)
        bodies[base] = p.prepare(tarnel.make_provider_request(p, "openai/gpt-4o-mini", [user])).encoded_body
    assert '"provider":{"zdr":true}' in bodies["https://openrouter.ai/api/v1"]
    assert '"provider"' not in bodies["http://127.0.0.1:9/v1"]


def test_responses_store_default(tarnel):
    defaults = tarnel.SchemaProviderDefaults()
    defaults.responses_store = False
    p = tarnel.SchemaProvider(descriptor(tarnel, "openai.responses"), defaults=defaults)
    user = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("hi")])
    assert '"store":false' in p.prepare(tarnel.make_provider_request(p, "gpt-5-mini", [user])).encoded_body
    controls = tarnel.ProviderControls()
    controls.store = True
    body = p.prepare(tarnel.make_provider_request(p, "gpt-5-mini", [user], controls=controls)).encoded_body
    assert '"store":true' in body


def test_options_are_copied_at_construction(tarnel):
    options = tarnel.ProviderRuntimeOptions()
    p = tarnel.SchemaProvider(descriptor(tarnel, "openai.chat"), options)
    options.workers = 100000  # would be refused by the constructor
    assert isinstance(p, tarnel.Provider)
    with pytest.raises(ValueError):
        tarnel.SchemaProvider(descriptor(tarnel, "openai.chat"), options)


@pytest.mark.parametrize("argument", ["descriptor", "options", "defaults"])
def test_constructor_argument_types(tarnel, argument):
    arguments = {"descriptor": descriptor(tarnel, "openai.chat")}
    arguments[argument] = "wrong"
    with pytest.raises(TypeError):
        tarnel.SchemaProvider(**arguments)
    arguments[argument] = None
    with pytest.raises(RuntimeError) as info:
        tarnel.SchemaProvider(**arguments)
    assert str(info.value) == ""


def test_subclass_methods_are_not_seen_by_the_engine(tarnel):
    class Custom(tarnel.SchemaProvider):
        def get_name(self):
            return "custom"

    p = Custom(descriptor(tarnel, "openai.chat"))
    assert p.get_name() == "custom"
    assert tarnel.Provider.get_name(p) == "golden"


# (family, controls, the thinking settings sent, or the refusal): a thinking
# level and a budget are one setting, which the Gemini API takes one way.
THINKING_CASES = [
    ("google.generate", {}, {"thinkingBudget": 1024}),  # the model's default
    ("google.generate", {"gemini_thinking_level": "Low"}, {"thinkingLevel": "low"}),
    ("google.generate", {"thinking_level": "high"}, {"thinkingLevel": "high"}),
    ("google.generate", {"thinking_budget": 2048}, {"thinkingBudget": 2048}),
    ("google.generate", {"thinking_budget": 2048, "thinking_level": "low"}, "cannot both be set"),
    ("google.generate", {"thinking_budget": 2048, "gemini_thinking_level": "Low"}, "cannot both be set"),
]


@pytest.mark.parametrize("family, controls, sent", THINKING_CASES)
def test_one_way_of_setting_gemini_thinking_goes_out(tarnel, family, controls, sent):
    import vendor_rules
    c = tarnel.ProviderControls()
    for name, value in controls.items():
        setattr(c, name, getattr(tarnel.GeminiThinkingLevel, value) if name == "gemini_thinking_level" else value)
    p = provider(tarnel, family)
    user = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("hi")])
    handle = p.prepare(tarnel.make_provider_request(p, MODELS[family], [user], controls=c))
    if isinstance(sent, str):
        assert not handle.valid and sent in handle.error.safe_message
        assert handle.error.kind == tarnel.ProviderErrorKind.InvalidRequest
        return
    body = json.loads(handle.encoded_body)
    thinking = body["generationConfig"]["thinkingConfig"]
    assert {k: v for k, v in thinking.items() if k != "includeThoughts"} == sent
    assert vendor_rules.conversation_errors(family, body) == []


@pytest.mark.parametrize("family, mode, refused", [
    ("google.generate", "Auto", True), ("google.generate", "None_", True), ("google.generate", "Any", False),
    ("google.generate", "Validated", False), ("google.interactions", "Auto", False)])
def test_allowed_gemini_functions_go_out_only_where_the_api_takes_them(tarnel, family, mode, refused):
    import vendor_rules
    c = tarnel.ProviderControls()
    choice = tarnel.GeminiToolChoice()
    choice.mode, choice.allowed_function_names = getattr(tarnel.GeminiToolChoiceMode, mode), ["lookup"]
    c.gemini_tool_choice = choice
    p = provider(tarnel, family)
    user = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("hi")])
    handle = p.prepare(tarnel.make_provider_request(p, MODELS[family], [user], tools(tarnel), c))
    assert handle.valid != refused
    if refused:
        assert "only in the modes Any and Validated" in handle.error.safe_message
    else:
        assert vendor_rules.conversation_errors(family, json.loads(handle.encoded_body)) == []


@pytest.mark.parametrize("with_tools", [False, True])
def test_parallel_tool_calls_go_out_only_beside_tools(tarnel, with_tools):
    import vendor_rules
    c = tarnel.ProviderControls()
    c.parallel_tool_calls = False
    p = provider(tarnel, "openai.chat")
    user = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("hi")])
    handle = p.prepare(tarnel.make_provider_request(p, MODELS["openai.chat"], [user],
                                                    tools(tarnel) if with_tools else [], c))
    body = json.loads(handle.encoded_body)
    assert ("parallel_tool_calls" in body) == with_tools
    assert vendor_rules.conversation_errors("openai.chat", body) == []


MESSAGES_CHOICES = [(m, t, s) for m in ("Auto", "None_", "Any", "Tool") for t in (False, True)
                    for s in ("collect", "stream")]


@pytest.mark.parametrize("mode, with_tools, stream", MESSAGES_CHOICES,
                         ids=[f"{m}-{'tools' if t else 'no tools'}-{s}" for m, t, s in MESSAGES_CHOICES])
def test_an_anthropic_tool_choice_goes_out_only_beside_tools(tarnel, mode, with_tools, stream):
    import vendor_rules
    c = tarnel.ProviderControls()
    c.max_output_tokens = 1024
    choice = tarnel.MessagesToolChoice()
    choice.mode = getattr(tarnel.MessagesToolChoiceMode, mode)
    choice.name = "lookup" if mode == "Tool" else ""
    choice.disable_parallel_tool_use = True
    c.messages_tool_choice = choice
    p = provider(tarnel, "anthropic.messages")
    user = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("hi")])
    handle = p.prepare(tarnel.make_provider_request(
        p, MODELS["anthropic.messages"], [user], tools(tarnel) if with_tools else [], c,
        tarnel.ProviderMode.Stream if stream == "stream" else tarnel.ProviderMode.Collect))
    if mode in ("Any", "Tool") and not with_tools:  # a choice that forces a tool, and none to force
        assert not handle.valid and handle.error.kind == tarnel.ProviderErrorKind.InvalidRequest
        return
    body = json.loads(handle.encoded_body)
    assert ("tool_choice" in body) == with_tools
    assert vendor_rules.conversation_errors("anthropic.messages", body) == []
