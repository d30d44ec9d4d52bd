"""A model turn in each provider family's wire form, collected or streamed:
text, client tool calls and a refusal, written the way the vendors' SDKs
model them. `reply(family, turn, stream)` gives the MockServer response.

A Turn lists what the model says in order; families without a refusal part
(anthropic.messages, the Google families) say the refusal as text, as those
vendors do.
"""

import json
from dataclasses import dataclass, field
from typing import List, Tuple

from provider_wire import MODELS, _event

USAGE = (11, 7)


@dataclass
class Turn:
    text: str = ""
    calls: List[Tuple[str, str, dict]] = field(default_factory=list)  # (id, name, arguments)
    refusal: str = ""


def _compact(value):
    return json.dumps(value, separators=(",", ":"))


def _args(call):
    return _compact(call[2])


def _halves(text):
    return [text[:len(text) // 2], text[len(text) // 2:]] if len(text) > 1 else [text]


def _indexed(ev, names, entries):
    """The events of indexed pieces (Anthropic's blocks, Interactions' steps):
    each (start object, deltas) opened, filled and closed in turn."""
    start_kind, start_key, delta_kind, stop_kind = names
    out = []
    for i, (start, deltas) in enumerate(entries):
        out.append(ev(start_kind, index=i, **{start_key: start}))
        out += [ev(delta_kind, index=i, delta=d) for d in deltas]
        out.append(ev(stop_kind, index=i))
    return out


# ---- openai.chat

def _chat(turn, stream):
    finish = "tool_calls" if turn.calls else "stop"
    usage = {"prompt_tokens": USAGE[0], "completion_tokens": USAGE[1], "total_tokens": sum(USAGE)}
    if not stream:
        message = {"role": "assistant", "content": turn.text or None, "refusal": turn.refusal or None}
        if turn.calls:
            message["tool_calls"] = [{"id": c[0], "type": "function", "function": {"name": c[1], "arguments": _args(c)}}
                                     for c in turn.calls]
        return {"id": "chatcmpl-1", "object": "chat.completion", "created": 1, "model": MODELS["openai.chat"],
                "choices": [{"index": 0, "message": message, "finish_reason": finish, "logprobs": None}],
                "usage": usage}

    def chunk(choices, **extra):
        return _event({"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1,
                       "model": MODELS["openai.chat"], "choices": choices, **extra})

    def delta(d, finish_reason=None):
        return chunk([{"index": 0, "delta": d, "finish_reason": finish_reason}])

    out = [delta({"role": "assistant", "content": ""})]
    out += [delta({"content": p}) for p in _halves(turn.text) if p]
    out += [delta({"refusal": p}) for p in _halves(turn.refusal) if p]
    for i, c in enumerate(turn.calls):
        out.append(delta({"tool_calls": [{"index": i, "id": c[0], "type": "function",
                                          "function": {"name": c[1], "arguments": ""}}]}))
        out += [delta({"tool_calls": [{"index": i, "function": {"arguments": p}}]}) for p in _halves(_args(c))]
    out += [delta({}, finish), chunk([], usage=usage), _event("[DONE]")]
    return out


# ---- anthropic.messages

def _anthropic(turn, stream):
    said = turn.text + turn.refusal
    blocks = ([{"type": "text", "text": said}] if said else []) + [
        {"type": "tool_use", "id": c[0], "name": c[1], "input": c[2]} for c in turn.calls]
    stop = "tool_use" if turn.calls else "refusal" if turn.refusal else "end_turn"
    usage = {"input_tokens": USAGE[0], "output_tokens": USAGE[1]}
    head = {"id": "msg_1", "type": "message", "role": "assistant", "model": MODELS["anthropic.messages"]}
    if not stream:
        return {**head, "content": blocks, "stop_reason": stop, "stop_sequence": None, "usage": usage}

    def ev(kind, **fields):
        return _event({"type": kind, **fields}, kind)

    out = [ev("message_start", message={**head, "content": [], "stop_reason": None, "stop_sequence": None,
                                        "usage": {**usage, "output_tokens": 1}})]
    out += _indexed(ev, ("content_block_start", "content_block", "content_block_delta", "content_block_stop"), [
        ({"type": "text", "text": ""}, [{"type": "text_delta", "text": p} for p in _halves(b["text"])])
        if b["type"] == "text" else
        ({**b, "input": {}}, [{"type": "input_json_delta", "partial_json": p} for p in _halves(_compact(b["input"]))])
        for b in blocks])
    out.append(ev("message_delta", delta={"stop_reason": stop, "stop_sequence": None}, usage=usage))
    out.append(ev("message_stop"))
    return out


# ---- openai.responses

def _responses(turn, stream):
    content = ([{"type": "output_text", "text": turn.text, "annotations": []}] if turn.text else []) + (
        [{"type": "refusal", "refusal": turn.refusal}] if turn.refusal else [])
    items = ([{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed", "content": content}]
             if content else [])
    items += [{"type": "function_call", "id": f"fc_{c[0]}", "call_id": c[0], "name": c[1], "arguments": _args(c),
               "status": "completed"} for c in turn.calls]
    usage = {"input_tokens": USAGE[0], "input_tokens_details": {"cached_tokens": 0, "cache_write_tokens": 0},
             "output_tokens": USAGE[1], "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": sum(USAGE)}
    head = {"id": "resp_1", "object": "response", "created_at": 1, "model": MODELS["openai.responses"],
            "parallel_tool_calls": True, "tool_choice": "auto", "tools": []}
    body = {**head, "status": "completed", "output": items, "usage": usage}
    if not stream:
        return body
    sequence = iter(range(10000))

    def ev(kind, **fields):
        return _event({"type": kind, "sequence_number": next(sequence), **fields}, kind)

    out = [ev("response.created", response={**head, "status": "in_progress", "output": []})]
    for n, item in enumerate(items):
        if item["type"] == "message":
            out.append(ev("response.output_item.added", output_index=n,
                          item={**item, "status": "in_progress", "content": []}))
            for k, part in enumerate(item["content"]):
                where = {"item_id": item["id"], "output_index": n, "content_index": k}
                empty = {**part, "text": ""} if part["type"] == "output_text" else {**part, "refusal": ""}
                out.append(ev("response.content_part.added", **where, part=empty))
                if part["type"] == "output_text":
                    out += [ev("response.output_text.delta", **where, delta=p, logprobs=[]) for p in _halves(part["text"])]
                    out.append(ev("response.output_text.done", **where, text=part["text"], logprobs=[]))
                else:
                    out += [ev("response.refusal.delta", **where, delta=p) for p in _halves(part["refusal"])]
                    out.append(ev("response.refusal.done", **where, refusal=part["refusal"]))
                out.append(ev("response.content_part.done", **where, part=part))
        else:
            out.append(ev("response.output_item.added", output_index=n,
                          item={**item, "arguments": "", "status": "in_progress"}))
            out += [ev("response.function_call_arguments.delta", item_id=item["id"], output_index=n, delta=p)
                    for p in _halves(item["arguments"])]
            out.append(ev("response.function_call_arguments.done", item_id=item["id"], output_index=n,
                          arguments=item["arguments"]))
        out.append(ev("response.output_item.done", output_index=n, item=item))
    out.append(ev("response.completed", response=body))
    return out


# ---- google.generate

def _generate(turn, stream):
    said = turn.text + turn.refusal
    parts = ([{"text": said}] if said else []) + [{"functionCall": {"id": c[0], "name": c[1], "args": c[2]}}
                                                  for c in turn.calls]
    usage = {"promptTokenCount": USAGE[0], "candidatesTokenCount": USAGE[1], "totalTokenCount": sum(USAGE)}
    head = {"modelVersion": MODELS["google.generate"], "responseId": "r1"}

    def chunk(chunk_parts, **candidate):
        return {"candidates": [{"content": {"role": "model", "parts": chunk_parts}, **candidate, "index": 0}], **head}

    if not stream:
        return {**chunk(parts, finishReason="STOP"), "usageMetadata": usage}
    out = [_event(chunk([p])) for p in parts[:-1]]
    out.append(_event({**chunk(parts[-1:], finishReason="STOP"), "usageMetadata": usage}))
    return out


# ---- google.interactions

def _interactions(turn, stream):
    said = turn.text + turn.refusal
    steps = ([{"type": "model_output", "content": [{"type": "text", "text": said}]}] if said else []) + [
        {"type": "function_call", "id": c[0], "name": c[1], "arguments": c[2]} for c in turn.calls]
    usage = {"total_input_tokens": USAGE[0], "total_output_tokens": USAGE[1], "total_tokens": sum(USAGE)}
    status = "requires_action" if turn.calls else "completed"
    head = {"id": "int_1", "model": MODELS["google.interactions"]}
    if not stream:
        return {**head, "status": status, "steps": steps, "usage": usage}

    def ev(kind, **fields):
        return _event({"event_type": kind, **fields}, kind)

    out = [ev("interaction.created", interaction={**head, "object": "interaction", "status": "in_progress"})]
    out += _indexed(ev, ("step.start", "step", "step.delta", "step.stop"), [
        ({"type": "model_output"}, [{"type": "text", "text": p} for p in _halves(said)])
        if s["type"] == "model_output" else
        ({**s, "arguments": {}}, [{"type": "arguments_delta", "arguments": p} for p in _halves(_compact(s["arguments"]))])
        for s in steps])
    out.append(ev("interaction.completed", interaction={**head, "object": "interaction", "status": status,
                                                        "usage": usage}))
    return out


_BUILDERS = {"openai.chat": _chat, "anthropic.messages": _anthropic, "openai.responses": _responses,
             "google.generate": _generate, "google.interactions": _interactions}


def reply(family, turn, stream):
    """The MockServer response carrying `turn` in `family`'s wire form."""
    built = _BUILDERS[family](turn, stream)
    if stream:
        return {"status": 200, "headers": {"content-type": "text/event-stream"}, "chunks": built}
    return {"status": 200, "headers": {"content-type": "application/json"}, "body": json.dumps(built)}
