"""The vendors' official SDKs (openai, anthropic, google-genai; test-only pins
in requirements/dev.txt) as the oracle of the wire:

- request_errors(): a request body checked against the SDK's typed request
  parameters, with unknown keys refused at every depth; reply_errors() the
  same for a reply or stream event against its response models;
- vendor_check(): a MockServer check that refuses, as the vendor would, a
  wrong path, a missing credential or a body the SDK's types refuse;
- clients() and sdk_summary(): the SDK's own client parsing a mock reply, in
  collect or stream mode, reduced to what the engine's outcome says
  (engine_summary()).
"""

import base64
import json
import re
from typing import Any, List, Optional

import anthropic
import openai
import pydantic
from anthropic.types import Message, RawMessageStreamEvent, message_create_params
from google import genai
from google.genai import _common as genai_common
from google.genai import types as gtypes
from google.genai.interactions import CreateModelInteraction, Interaction, InteractionSSEEvent
from openai.types.chat import ChatCompletion, ChatCompletionChunk, completion_create_params
from openai.types.responses import Response, ResponseStreamEvent, response_create_params

import vendor_rules

GOOGLE_VERSION = "v1beta"

_PATHS = {
    "openai.chat": re.compile(r"/chat/completions"),
    "openai.responses": re.compile(r"/responses"),
    "anthropic.messages": re.compile(r"/v1/messages"),
    "google.generate": re.compile(rf"/{GOOGLE_VERSION}/models/[^/:]+:(generateContent|streamGenerateContent\?alt=sse)"),
    "google.interactions": re.compile(rf"/{GOOGLE_VERSION}/interactions"),
}


# ---- Requests


def _strict(request_type):
    class Body(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(extra="forbid")
        body: request_type

    return Body


class _GenerateBody(genai_common.BaseModel):
    """The generateContent body: the SDK's models under their wire names."""

    contents: List[gtypes.Content]
    system_instruction: Optional[gtypes.Content] = None
    tools: Optional[List[gtypes.Tool]] = None
    tool_config: Optional[gtypes.ToolConfig] = None
    safety_settings: Optional[List[gtypes.SafetySetting]] = None
    generation_config: Optional[gtypes.GenerationConfig] = None
    cached_content: Optional[str] = None


_TYPED = {
    ("openai.chat", False): _strict(completion_create_params.CompletionCreateParamsNonStreaming),
    ("openai.chat", True): _strict(completion_create_params.CompletionCreateParamsStreaming),
    ("openai.responses", False): _strict(response_create_params.ResponseCreateParamsNonStreaming),
    ("openai.responses", True): _strict(response_create_params.ResponseCreateParamsStreaming),
    ("anthropic.messages", False): _strict(message_create_params.MessageCreateParamsNonStreaming),
    ("anthropic.messages", True): _strict(message_create_params.MessageCreateParamsStreaming),
}


def _drain(value):
    """Consumes the lazy iterators pydantic makes for Iterable fields, which
    validates their items."""
    if isinstance(value, dict):
        return {k: _drain(v) for k, v in value.items()}
    if isinstance(value, pydantic.BaseModel):
        return value
    if isinstance(value, (str, bytes, int, float, bool)) or value is None:
        return value
    if hasattr(value, "__iter__"):
        return [_drain(v) for v in value]
    return value


def _extras(value, where="body"):
    """Keys that landed in a model's extras: no type of the SDK knows them."""
    found = []
    if isinstance(value, pydantic.BaseModel):
        found += [f"{where}.{k}" for k in (value.model_extra or {})]
        for name in type(value).model_fields:
            found += _extras(value.__dict__.get(name), f"{where}.{name}")
    elif isinstance(value, dict):
        for k, v in value.items():
            found += _extras(v, f"{where}.{k}")
    elif isinstance(value, (list, tuple)):
        for i, v in enumerate(value):
            found += _extras(v, f"{where}[{i}]")
    return found


def request_errors(family: str, body: str) -> List[str]:
    """Why the SDK's request types refuse `body`; empty when they accept it."""
    try:
        doc = json.loads(body)
        if family == "google.generate":
            parsed = _GenerateBody.model_validate_json(body)
        elif family == "google.interactions":
            parsed = CreateModelInteraction.model_validate_json(body)
        else:
            parsed = _drain(_TYPED[family, bool(doc.get("stream"))].model_validate({"body": doc}).body)
    except (ValueError, pydantic.ValidationError) as e:
        return [str(e)]
    errors = [f"unknown key {k}" for k in _extras(parsed)]
    return errors + (vendor_rules.thinking_errors(doc) if family == "anthropic.messages" else [])


# ---- Replies


# Per family: the collected reply's model, and the stream event's.
_REPLY_TYPES = {
    "openai.chat": (ChatCompletion.model_validate, ChatCompletionChunk.model_validate),
    "anthropic.messages": (Message.model_validate, pydantic.TypeAdapter(RawMessageStreamEvent).validate_python),
    "openai.responses": (Response.model_validate, pydantic.TypeAdapter(ResponseStreamEvent).validate_python),
    "google.generate": ((lambda d: gtypes.GenerateContentResponse.model_validate_json(json.dumps(d))),) * 2,
    "google.interactions": (Interaction.model_validate, pydantic.TypeAdapter(InteractionSSEEvent).validate_python),
}


def reply_errors(family: str, doc, streamed: bool) -> List[str]:
    """Why a reply body (or, `streamed`, one event's data) is not what the
    SDK's response models describe: a validation error or an unknown key."""
    try:
        parsed = _REPLY_TYPES[family][1 if streamed else 0](doc)
    except pydantic.ValidationError as e:
        return [str(e)]
    return [f"unknown key {k}" for k in _extras(parsed)]


# ---- The mock as the vendor


_error = vendor_rules.error_response


def _authorized(family: str, headers: dict, key: str) -> bool:
    bearer = headers.get("authorization") == f"Bearer {key}"
    if family.startswith("openai"):
        return bearer
    if family == "anthropic.messages":
        # The SDK sends the key as a bearer token; the documented header is x-api-key.
        return (bearer or headers.get("x-api-key") == key) and bool(headers.get("anthropic-version"))
    return headers.get("x-goog-api-key") == key


def vendor_check(family: str, key: str):
    """A MockServer check refusing what the family's vendor refuses."""

    def check(request):
        headers = {k.lower(): v for k, v in request["headers"]}
        if request["method"] != "POST" or not _PATHS[family].fullmatch(request["path"]):
            return _error(family, 404, f"no such endpoint: {request['path']}")
        if not _authorized(family, headers, key):
            return _error(family, 401, "missing or invalid credentials")
        errors = request_errors(family, request["body"])
        if errors:
            return _error(family, 400, "; ".join(errors)[:2000])
        return None

    return check


# ---- Replies through the SDKs


def clients(url: str, key: str) -> dict:
    # One attempt each, as the engine makes without a retry policy.
    return {
        "openai": openai.OpenAI(api_key=key, base_url=url, max_retries=0),
        "anthropic": anthropic.Anthropic(api_key=key, base_url=url, max_retries=0),
        "genai": genai.Client(api_key=key, http_options=gtypes.HttpOptions(
            base_url=url, api_version=GOOGLE_VERSION, retry_options=gtypes.HttpRetryOptions(attempts=1))),
    }


def _summary(text, calls, reasoning, stop, usage):
    return {"text": text, "calls": calls, "reasoning": reasoning, "stop": stop, "usage": usage}


def _final(resource, stream, finish, **args):
    """The SDK's reply: created at once, or read to the end through its stream helper."""
    if not stream:
        return resource.create(**args)
    with resource.stream(**args) as s:
        return getattr(s, finish)()


def _chat(c, model, stream):
    extra = {"stream_options": {"include_usage": True}} if stream else {}
    done = _final(c["openai"].chat.completions, stream, "get_final_completion", model=model,
                  messages=[{"role": "user", "content": "Hi"}], **extra)
    message, u = done.choices[0].message, done.usage
    calls = [(t.id, t.function.name, json.loads(t.function.arguments)) for t in message.tool_calls or []]
    return _summary(message.content, calls, [], done.choices[0].finish_reason,
                    (u.prompt_tokens, u.completion_tokens, u.total_tokens))


def _anthropic(c, model, stream):
    done = _final(c["anthropic"].messages, stream, "get_final_message", model=model, max_tokens=64,
                  messages=[{"role": "user", "content": "Hi"}])
    blocks, u = done.content, done.usage
    reasoning = [(b.thinking, b.signature) if b.type == "thinking" else (None, b.data)
                 for b in blocks if b.type in ("thinking", "redacted_thinking")]
    calls = [(b.id, b.name, b.input) for b in blocks if b.type == "tool_use"]
    # The portable input counts cache writes and reads too.
    input_total = u.input_tokens + (u.cache_creation_input_tokens or 0) + (u.cache_read_input_tokens or 0)
    return _summary("".join(b.text for b in blocks if b.type == "text"), calls, reasoning, done.stop_reason,
                    (input_total, u.output_tokens, input_total + u.output_tokens))


def _responses(c, model, stream):
    done = _final(c["openai"].responses, stream, "get_final_response", model=model, input="Hi")
    items, u = done.output, done.usage
    calls = [(i.call_id, i.name, json.loads(i.arguments)) for i in items if i.type == "function_call"]
    reasoning = [("\n\n".join(s.text for s in i.summary), i.encrypted_content) for i in items if i.type == "reasoning"]
    stop = done.incomplete_details.reason if done.status == "incomplete" else done.status
    return _summary(done.output_text, calls, reasoning, stop, (u.input_tokens, u.output_tokens, u.total_tokens))


def _gemini_usage(input_, tool_input, output, thoughts, total):
    """Gemini's counts in portable form: thoughts are output, tool-use prompts input."""
    return ((input_ or 0) + (tool_input or 0), (output or 0) + (thoughts or 0), total)


def _generate(c, model, stream):
    args = {"model": model, "contents": "Hi"}
    chunks = list(c["genai"].models.generate_content_stream(**args)) if stream else [
        c["genai"].models.generate_content(**args)]
    text, calls, reasoning = "", [], []
    for chunk in chunks:
        for p in chunk.candidates[0].content.parts or []:
            signature = base64.b64encode(p.thought_signature).decode() if p.thought_signature else None
            if p.thought:
                if reasoning and reasoning[-1][1] is None:
                    reasoning[-1] = (reasoning[-1][0] + p.text, signature)
                else:
                    reasoning.append((p.text, signature))
                continue
            if signature:  # a signature on another part is a thought of its own, just before it
                reasoning.append(("", signature))
            if p.text:
                text += p.text
            if p.function_call:
                calls.append((p.function_call.id, p.function_call.name, p.function_call.args))
    last = chunks[-1]
    u = last.usage_metadata
    usage = _gemini_usage(u.prompt_token_count, u.tool_use_prompt_token_count, u.candidates_token_count,
                          u.thoughts_token_count, u.total_token_count)
    return _summary(text, calls, reasoning, last.candidates[0].finish_reason.value, usage)


def _interaction_summary(steps, status, u):
    text, calls, reasoning = "", [], []
    for step in steps:
        if step["type"] == "model_output":
            text += "".join(c.get("text", "") for c in step.get("content", []) if c.get("type") == "text")
        elif step["type"] == "thought":
            summary = "".join(c.get("text", "") for c in step.get("summary", []))
            reasoning.append((summary, step.get("signature")))
        elif step["type"] == "function_call":
            calls.append((step["id"], step["name"], step["arguments"]))
    usage = _gemini_usage(u.total_input_tokens, u.total_tool_use_tokens, u.total_output_tokens,
                          u.total_thought_tokens, u.total_tokens)
    return _summary(text, calls, reasoning, status, usage)


def _interactions(c, model, stream):
    if not stream:
        done = c["genai"].interactions.create(model=model, input="Hi")
        return _interaction_summary([s.model_dump(mode="json", exclude_none=True) for s in done.steps],
                                    done.status, done.usage)
    steps: dict[int, dict[str, Any]] = {}
    final = None
    for event in c["genai"].interactions.create(model=model, input="Hi", stream=True):
        if event.event_type == "step.start":
            steps[event.index] = event.step.model_dump(mode="json", exclude_none=True)
        elif event.event_type == "step.delta":
            _apply_step_delta(steps[event.index], event.delta)
        elif event.event_type == "interaction.completed":
            final = event.interaction
    return _interaction_summary([steps[i] for i in sorted(steps)], final.status, final.usage)


def _apply_step_delta(step, delta):
    if delta.type == "text":
        content = step.setdefault("content", [])
        if not content or content[-1].get("type") != "text":
            content.append({"type": "text", "text": ""})
        content[-1]["text"] += delta.text
    elif delta.type == "thought_summary":
        step.setdefault("summary", []).append({"type": "text", "text": delta.content.text})
    elif delta.type == "thought_signature":
        step["signature"] = delta.signature
    elif delta.type == "arguments_delta":
        step["pending"] = step.get("pending", "") + delta.arguments
        step["arguments"] = json.loads(step["pending"]) if _complete_json(step["pending"]) else {}


def _complete_json(text):
    try:
        json.loads(text)
        return True
    except ValueError:
        return False


_PARSERS = {"openai.chat": _chat, "anthropic.messages": _anthropic, "openai.responses": _responses,
            "google.generate": _generate, "google.interactions": _interactions}


def sdk_summary(client_set: dict, family: str, model: str, stream: bool) -> dict:
    """The mock's scripted reply as the SDK's client reads it."""
    return _PARSERS[family](client_set, model, stream)


def engine_summary(tarnel, outcome) -> dict:
    """The same facts from an engine outcome."""
    t = tarnel
    assert outcome.failure is None, outcome.failure.error.safe_message
    done = outcome.completion
    calls, reasoning = [], []
    for part in done.messages[0].parts:
        if isinstance(part, t.ProviderToolCall):
            calls.append((part.id, part.name, part.input))
        elif isinstance(part, t.Thinking):
            reasoning.append((part.text, part.signature))
        elif isinstance(part, t.RedactedThinking):
            reasoning.append((None, part.data))
        elif isinstance(part, t.Reasoning):
            reasoning.append(("\n\n".join(part.summary), part.encrypted_content))
        elif isinstance(part, t.Thought):
            reasoning.append(("".join(part.summary), part.signature))
    u = outcome.usage
    return _summary(outcome.text, calls, reasoning, done.stop.raw,
                    (u.input_total.value, u.output_total.value, u.total.value))
