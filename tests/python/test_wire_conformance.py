"""The five families' wire checked against the vendors' official SDKs.

Requests: the engine's body for the golden conversation passes the SDK's
typed request parameters and equals, key for key where both define it, the
body the SDK builds for the same conversation. Replies: every scripted reply
of the mock is what the SDK's response models describe, reads the same
through the SDK's client as through the engine (errors too), and the turn
the engine decodes goes back to the vendor as it was sent. The mock refuses
what the vendor refuses, so none of this passes by accident.

After an SDK upgrade: bump the pins in requirements/dev.txt, install them and
run this file; docs/provider-responses.md says more.
"""

import json
import pathlib
import sys
import urllib.error
import urllib.request

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
from mock_llm import MockServer  # noqa: E402

import provider_replies as replies  # noqa: E402
import provider_wire as wire  # noqa: E402
import sdk_requests  # noqa: E402
import sdk_wire  # noqa: E402
from test_schema_provider import conversation, family_controls, provider, tools  # noqa: E402

KEY = "sk-conformance-0123456789"
MODES = ["collect", "stream"]
CASES = [(family, mode) for family in wire.FAMILIES for mode in MODES]
IDS = [f"{f}-{m}" for f, m in CASES]


def engine_provider(t, family, url, key=KEY):
    source = json.dumps({"version": 1, "id": "sdk", "revision": 1, "family": family,
                         "base_url": wire.base_url(family, url)})
    options = t.ProviderRuntimeOptions()
    options.api_key = key
    return t.SchemaProvider(t.load_provider_descriptor(source), options)


def say_hi(t, p, family, stream=False, cap=64):
    """Sends "Hi" through the engine; returns (outcome, controls, user message)."""
    controls = t.ProviderControls()
    controls.max_output_tokens = cap
    user = t.ProviderMessage(t.ProviderRole.User, [t.Text("Hi")])
    mode = t.ProviderMode.Stream if stream else t.ProviderMode.Collect
    outcome = p.invoke(t.make_provider_request(p, wire.MODELS[family], [user], controls=controls, mode=mode))
    return outcome, controls, user


def golden_body(t, family, mode):
    p = provider(t, family)
    handle = p.prepare(t.make_provider_request(
        p, wire.MODELS[family], conversation(t), tools(t), family_controls(t, family),
        t.ProviderMode.Stream if mode == "stream" else t.ProviderMode.Collect))
    assert handle.valid, handle.error.safe_message
    return handle.encoded_body


def _norm(key):
    # Google's JSON mapping takes a field by its proto name or its camelCase name.
    return key.replace("_", "").lower()


def mismatches(ours, theirs, where="body"):
    """Where the engine's JSON differs from theirs (the SDK's or the
    vendor's): values of keys both have, and keys only the engine sends.
    Keys only they have are their own defaults."""
    if isinstance(ours, dict) and isinstance(theirs, dict):
        theirs = {_norm(k): v for k, v in theirs.items()}
        return [m for k, v in ours.items()
                for m in (mismatches(v, theirs[_norm(k)], f"{where}.{k}") if _norm(k) in theirs
                          else [f"{where}.{k}: not in theirs"])]
    if isinstance(ours, list) and isinstance(theirs, list):
        if len(ours) != len(theirs):
            return [f"{where}: {len(ours)} items, theirs {len(theirs)}"]
        return [m for i, (a, b) in enumerate(zip(ours, theirs)) for m in mismatches(a, b, f"{where}[{i}]")]
    return [] if ours == theirs else [f"{where}: {ours!r}, theirs {theirs!r}"]


@pytest.mark.parametrize("family, mode", CASES, ids=IDS)
def test_engine_requests_pass_the_sdk_request_types(tarnel, family, mode):
    assert sdk_wire.request_errors(family, golden_body(tarnel, family, mode)) == []


def _format(t, schema):
    f = t.ProviderResponseFormat()
    f.kind = t.ProviderResponseFormat.Kind.JsonSchema if schema else t.ProviderResponseFormat.Kind.JsonObject
    if schema:
        f.name, f.schema = "answer", {"type": "object", "properties": {"a": {"type": "string"}}}
    return f


def _gemini_choice(t, mode):
    choice = t.GeminiToolChoice()
    choice.mode = mode
    return choice


def _interactions_controls(t, c):
    c.response_format = _format(t, True)
    setting = t.GeminiSafetySetting()
    setting.category, setting.threshold = t.GeminiSafetyCategory.DangerousContent, t.GeminiSafetyThreshold.Off
    c.safety_settings = [setting]
    c.gemini_tool_choice = _gemini_choice(t, t.GeminiToolChoiceMode.Validated)
    c.top_p, c.previous_response_id = 0.9, "int_0"


def _generate_controls(t, c):
    c.response_format = _format(t, True)
    c.gemini_tool_choice = _gemini_choice(t, t.GeminiToolChoiceMode.None_)


def _messages_tool(t, c):
    choice = t.MessagesToolChoice()
    choice.mode, choice.name = t.MessagesToolChoiceMode.Tool, "lookup"
    c.messages_tool_choice = choice


# Controls the golden conversation leaves out, set the other ways they can be.
OTHER_CONTROLS = {
    "openai.chat json object": lambda t, c: setattr(c, "response_format", _format(t, False)),
    "openai.responses json schema": lambda t, c: setattr(c, "response_format", _format(t, True)),
    "openai.responses json object": lambda t, c: setattr(c, "response_format", _format(t, False)),
    "anthropic.messages forced tool": _messages_tool,
    "anthropic.messages adaptive thinking": lambda t, c: setattr(c, "thinking_mode", t.MessagesThinkingMode.Adaptive),
    "google.generate schema, no tools": _generate_controls,
    "google.interactions schema, safety, bare tool mode": _interactions_controls,
    "google.interactions json object": lambda t, c: setattr(c, "response_format", _format(t, False)),
}


@pytest.mark.parametrize("case", OTHER_CONTROLS)
def test_other_controls_pass_the_sdk_request_types(tarnel, case):
    t = tarnel
    family = case.split()[0]
    p = provider(t, family)
    controls = t.ProviderControls()
    controls.max_output_tokens = 512
    OTHER_CONTROLS[case](t, controls)
    handle = p.prepare(t.make_provider_request(p, wire.MODELS[family], conversation(t), tools(t), controls))
    assert handle.valid, handle.error.safe_message
    assert sdk_wire.request_errors(family, handle.encoded_body) == []


@pytest.mark.parametrize("family, mode", CASES, ids=IDS)
def test_engine_requests_equal_the_bodies_the_sdk_builds(tarnel, family, mode):
    ours = json.loads(golden_body(tarnel, family, mode))
    with MockServer() as server:
        sdk_requests.send(sdk_wire.clients(server.url, KEY), family, mode == "stream")
        (sent,) = server.requests
    theirs = json.loads(sent["body"])
    if family == "google.generate":
        assert sent["path"].endswith(":streamGenerateContent?alt=sse" if mode == "stream" else ":generateContent")
    assert mismatches(ours, theirs) == []


def _script(server, family, stream, reply):
    source = replies if reply == "tool turn" else None
    if stream:
        response = source.sse_response(family) if source else wire.sse_response(family, ["Hello, ", "wörld ", "🌍"])
    else:
        response = source.json_response(family) if source else wire.json_response(family, "Hello, wörld 🌍")
    server.script(wire.path(family, stream), response)


def _events(chunks):
    """The data of each SSE event, parsed; the chat stream's end marker left out."""
    text = "".join(chunks)
    for block in text.replace("\r\n", "\n").split("\n\n"):
        data = "\n".join(line[6:] for line in block.split("\n") if line.startswith("data: "))
        if data and data != "[DONE]":
            yield json.loads(data)


@pytest.mark.parametrize("reply", ["text", "tool turn"])
@pytest.mark.parametrize("family", wire.FAMILIES)
def test_mock_replies_are_what_the_sdk_models(family, reply):
    if reply == "tool turn":
        body, chunks = json.loads(replies.json_response(family)["body"]), replies.sse_response(family)["chunks"]
    else:
        body, chunks = json.loads(wire.body(family, "Hello")), wire.sse(family, ["Hel", "lo"])
    assert sdk_wire.reply_errors(family, body, streamed=False) == []
    for event in _events(chunks):
        assert sdk_wire.reply_errors(family, event, streamed=True) == [], event


@pytest.mark.parametrize("reply", ["text", "tool turn"])
@pytest.mark.parametrize("family, mode", CASES, ids=IDS)
def test_mock_replies_read_the_same_through_the_sdk_and_the_engine(tarnel, family, mode, reply):
    t = tarnel
    stream = mode == "stream"
    with MockServer(check=sdk_wire.vendor_check(family, KEY)) as server:
        _script(server, family, stream, reply)
        p = engine_provider(t, family, server.url)
        outcome, _, _ = say_hi(t, p, family, stream)
        ours = sdk_wire.engine_summary(t, outcome)
        theirs = sdk_wire.sdk_summary(sdk_wire.clients(server.url, KEY), family, wire.MODELS[family], stream)
        assert all(r["body"] for r in server.requests)
    assert ours == theirs
    if reply == "tool turn":
        assert ours["calls"] and ours["usage"] == (20, 9, 29)
        assert ours["reasoning"] or family == "openai.chat"


def _post(url, path, headers, body):
    request = urllib.request.Request(url + path, data=body.encode(), method="POST",
                                     headers={"content-type": "application/json", **headers})
    try:
        with urllib.request.urlopen(request, timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


AUTH = {"openai.chat": {"authorization": f"Bearer {KEY}"},
        "openai.responses": {"authorization": f"Bearer {KEY}"},
        "anthropic.messages": {"x-api-key": KEY, "anthropic-version": "2023-06-01"},
        "google.generate": {"x-goog-api-key": KEY},
        "google.interactions": {"x-goog-api-key": KEY}}

GOOD = {"openai.chat": {"model": "m", "messages": [{"role": "user", "content": "Hi"}]},
        "openai.responses": {"model": "m", "input": "Hi"},
        "anthropic.messages": {"model": "m", "max_tokens": 8, "messages": [{"role": "user", "content": "Hi"}]},
        "google.generate": {"contents": [{"role": "user", "parts": [{"text": "Hi"}]}]},
        "google.interactions": {"model": "gemini-2.5-flash", "input": "Hi"}}

# One body per family that the vendor refuses: an unknown key deep inside,
# a missing required member, or a value of the wrong type.
BAD = {"openai.chat": {"model": "m", "messages": [{"role": "user", "content": "Hi", "name": 3}]},
       "openai.responses": {"model": "m", "tools": [{"type": "function", "name": "f", "parameters": {}}]},
       "anthropic.messages": {"model": "m", "messages": [{"role": "user", "content": "Hi"}]},
       "google.generate": {"contents": [{"role": "user", "parts": [{"txt": "Hi"}]}]},
       "google.interactions": {"model": "gemini-2.5-flash", "input": [{"type": "user_input", "contents": []}]}}


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_the_mock_refuses_what_the_vendor_refuses(family):
    with MockServer(check=sdk_wire.vendor_check(family, KEY)) as server:
        path = wire.path(family)
        server.script(path, wire.json_response(family, "ok"))
        good = json.dumps(GOOD[family])
        assert _post(server.url, path, AUTH[family], good) == 200
        assert _post(server.url, path + "x", AUTH[family], good) == 404
        assert _post(server.url, path, {}, good) == 401
        wrong = {k: v.replace(KEY, "sk-wrong") for k, v in AUTH[family].items()}
        assert _post(server.url, path, wrong, good) == 401
        assert _post(server.url, path, AUTH[family], json.dumps(BAD[family])) == 400
        if family == "anthropic.messages":
            assert _post(server.url, path, {"x-api-key": KEY}, good) == 401  # no anthropic-version
            assert _post(server.url, path, AUTH[family], json.dumps(UNTHOUGHT_TOOL_USE)) == 400


# Thinking on, and a replayed tool call without the thinking before it.
UNTHOUGHT_TOOL_USE = {
    "model": "m", "max_tokens": 2048, "thinking": {"type": "enabled", "budget_tokens": 1024},
    "messages": [{"role": "user", "content": "Weather?"},
                 {"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": "f", "input": {}}]},
                 {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "sunny"}]}]}


def test_a_refused_engine_request_fails_with_the_vendor_error(tarnel):
    t = tarnel
    family = "google.interactions"
    with MockServer(check=sdk_wire.vendor_check(family, KEY)) as server:
        server.script(wire.path(family), wire.json_response(family, "ok"))
        outcome, _, _ = say_hi(t, engine_provider(t, family, server.url, key="sk-someone-else-0000"), family)
    assert outcome.failure.error.kind == t.ProviderErrorKind.Authentication


RATE_LIMITED = {"openai.chat": {"error": {"message": "slow down", "type": "requests", "param": None,
                                          "code": "rate_limit_exceeded"}},
                "anthropic.messages": {"type": "error", "error": {"type": "rate_limit_error", "message": "slow down"}},
                "google.generate": {"error": {"code": 429, "message": "slow down", "status": "RESOURCE_EXHAUSTED"}}}
RATE_LIMITED["openai.responses"] = RATE_LIMITED["openai.chat"]
RATE_LIMITED["google.interactions"] = RATE_LIMITED["google.generate"]


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_vendor_errors_read_the_same_through_the_sdk_and_the_engine(tarnel, family):
    t = tarnel
    with MockServer(check=sdk_wire.vendor_check(family, KEY)) as server:
        server.script(wire.path(family), {"status": 429, "headers": {"content-type": "application/json"},
                                          "body": json.dumps(RATE_LIMITED[family])})
        p = engine_provider(t, family, server.url)
        outcome, _, _ = say_hi(t, p, family)
        with pytest.raises(Exception) as raised:
            sdk_wire.sdk_summary(sdk_wire.clients(server.url, KEY), family, wire.MODELS[family], False)
    error = outcome.failure.error
    assert error.kind == t.ProviderErrorKind.RateLimited
    assert error.retry_safety == t.ProviderRetrySafety.RejectedBeforeOutput
    assert "slow down" in error.safe_message and "slow down" in str(raised.value)
    status = getattr(raised.value, "status_code", None) or getattr(raised.value, "code", None)
    assert status == 429 or "429" in str(raised.value)


def _replayed_turn(family, body):
    """The assistant turn of a request body, in the vendor's message shape."""
    doc = json.loads(body)
    if family == "anthropic.messages":
        return [m for m in doc["messages"] if m["role"] == "assistant"][0]["content"]
    if family == "google.generate":
        return [c for c in doc["contents"] if c["role"] == "model"][0]["parts"]
    if family == "google.interactions":
        return [s for s in doc["input"] if s["type"] not in ("user_input", "function_result")]
    if family == "openai.responses":
        # The output message goes back as an input message holding its text.
        return [{"type": "message", "content": [{"text": i["content"]}]} if i["type"] == "message" else i
                for i in doc["input"] if i.get("role") != "user" and i["type"] != "function_call_output"]
    return [m for m in doc["messages"] if m["role"] == "assistant"][0]


def _vendor_turn(family):
    body = json.loads(replies.json_response(family)["body"])
    if family == "anthropic.messages":
        return body["content"]
    if family == "google.generate":
        # A thought without a signature cannot be handed back.
        return [p for p in body["candidates"][0]["content"]["parts"] if not p.get("thought") or "thoughtSignature" in p]
    if family in ("google.interactions", "openai.responses"):
        return body["steps" if family == "google.interactions" else "output"]
    return body["choices"][0]["message"]


@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("family", wire.FAMILIES)
def test_decoded_turns_go_back_as_the_vendor_sent_them(tarnel, family, mode):
    t = tarnel
    stream = mode == "stream"
    with MockServer(check=sdk_wire.vendor_check(family, KEY)) as server:
        _script(server, family, stream, "tool turn")
        p = engine_provider(t, family, server.url)
        outcome, controls, user = say_hi(t, p, family, stream, cap=2048)
        assert outcome.failure is None, outcome.failure.error.safe_message
        turn = outcome.completion.messages[0]
        call = next(part for part in turn.parts if isinstance(part, t.ProviderToolCall))
        result = t.ProviderMessage(t.ProviderRole.Tool, [t.ProviderToolResult(call.id, "sunny", False)])
        if family == "anthropic.messages":
            controls.thinking_budget = 1024  # the turn's thinking stays valid only with thinking on
        handle = p.prepare(t.make_provider_request(p, wire.MODELS[family], [user, turn, result], controls=controls))
    assert handle.valid, handle.error.safe_message
    assert sdk_wire.request_errors(family, handle.encoded_body) == []
    replayed, sent = _replayed_turn(family, handle.encoded_body), _vendor_turn(family)
    assert mismatches(replayed, sent) == []
