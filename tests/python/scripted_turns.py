"""A model turn in each provider family's wire form, collected or streamed:
reasoning, text, client tool calls and a refusal, written the way the
vendors' SDKs model them. `reply(family, turn, stream)` gives the MockServer
response.

A Turn lists what the model says in order; families without a refusal part
(anthropic.messages, the Google families) say the refusal as text, as those
vendors do. Reasoning goes out where the family shows it (not openai.chat),
signed with the turn's signature (base64, as Gemini's are). A turn can end
cut by the token limit in the middle of its last call's arguments, in the
form the vendor leaves it: the partial argument text where the wire carries
text, the object the vendor parsed so far ({}) where it carries objects. A
streamed turn can send its calls' argument pieces in turns, each piece
naming its call (google.generate sends each call whole, in a part of its own).
"""

import itertools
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
    reasoning: str = ""
    signature: str = ""
    cut: bool = False  # the token limit stops the model inside its last call
    interleave: bool = False  # streamed calls' argument pieces alternate


def _compact(value):
    return json.dumps(value, separators=(",", ":"))


def _args(call):
    return _compact(call[2])


def _halves(text):
    return [text[:len(text) // 2], text[len(text) // 2:]] if len(text) > 1 else [text]


def _cut(turn, k):
    return turn.cut and k == len(turn.calls) - 1


def _arg_text(turn, k):
    """Call k's argument text as far as the model wrote it."""
    text = _args(turn.calls[k])
    return text[:len(text) // 2] if _cut(turn, k) else text


def _parsed(turn, k):
    """Call k's arguments as a vendor that parses them sends them."""
    return {} if _cut(turn, k) else turn.calls[k][2]


def _call_pieces(turn):
    """(call index, argument piece) in the order the stream sends them: call
    after call, or in turns."""
    pieces = [[(k, p) for p in _halves(_arg_text(turn, k))] for k in range(len(turn.calls))]
    if turn.interleave:
        return [x for group in itertools.zip_longest(*pieces) for x in group if x]
    return [x for group in pieces for x in group]


def _streamed_calls(turn, opened, piece, closed):
    """The events of the calls' pieces in stream order: a call opens before
    its first piece and closes after its last."""
    order = _call_pieces(turn)
    last = {k: n for n, (k, _) in enumerate(order)}
    out, seen = [], set()
    for n, (k, p) in enumerate(order):
        if k not in seen:
            seen.add(k)
            out += opened(k)
        out += piece(k, p)
        if last[k] == n:
            out += closed(k)
    return out


def _indexed(ev, names, entries, turn, call_entry):
    """The events of indexed pieces (Anthropic's blocks, Interactions'
    steps): each (start object, deltas) opened, filled and closed in turn,
    then the turn's calls, their pieces in stream order; `call_entry(k)`
    gives call k's (start object, delta of a piece)."""
    start_kind, start_key, delta_kind, stop_kind = names
    out = []
    for i, (start, deltas) in enumerate(entries):
        out.append(ev(start_kind, index=i, **{start_key: start}))
        out += [ev(delta_kind, index=i, delta=d) for d in deltas]
        out.append(ev(stop_kind, index=i))
    base = len(entries)
    out += _streamed_calls(
        turn, lambda k: [ev(start_kind, index=base + k, **{start_key: call_entry(k)[0]})],
        lambda k, p: [ev(delta_kind, index=base + k, delta=call_entry(k)[1](p))],
        lambda k: [ev(stop_kind, index=base + k)])
    return out


# ---- openai.chat

def _chat(turn, stream):
    finish = "length" if turn.cut else "tool_calls" if turn.calls else "stop"
    usage = {"prompt_tokens": USAGE[0], "completion_tokens": USAGE[1], "total_tokens": sum(USAGE)}
    if not stream:
        message = {"role": "assistant", "content": turn.text or None, "refusal": turn.refusal or None}
        if turn.calls:
            message["tool_calls"] = [{"id": c[0], "type": "function",
                                      "function": {"name": c[1], "arguments": _arg_text(turn, k)}}
                                     for k, c in enumerate(turn.calls)]
        return {"id": "chatcmpl-1", "object": "chat.completion", "created": 1, "model": MODELS["openai.chat"],
                "choices": [{"index": 0, "message": message, "finish_reason": finish, "logprobs": None}],
                "usage": usage}

    def chunk(choices, **extra):
        return _event({"id": "chatcmpl-1", "object": "chat.completion.chunk", "created": 1,
                       "model": MODELS["openai.chat"], "choices": choices, **extra})

    def delta(d, finish_reason=None):
        return chunk([{"index": 0, "delta": d, "finish_reason": finish_reason}])

    def call_delta(k, **call):
        return [delta({"tool_calls": [{"index": k, **call}]})]

    out = [delta({"role": "assistant", "content": ""})]
    out += [delta({"content": p}) for p in _halves(turn.text) if p]
    out += [delta({"refusal": p}) for p in _halves(turn.refusal) if p]
    out += _streamed_calls(
        turn, lambda k: call_delta(k, id=turn.calls[k][0], type="function",
                                   function={"name": turn.calls[k][1], "arguments": ""}),
        lambda k, p: call_delta(k, function={"arguments": p}), lambda k: [])
    out += [delta({}, finish), chunk([], usage=usage), _event("[DONE]")]
    return out


# ---- anthropic.messages

def _anthropic(turn, stream):
    said = turn.text + turn.refusal
    thinking = [{"type": "thinking", "thinking": turn.reasoning, "signature": turn.signature}] if turn.reasoning else []
    blocks = thinking + ([{"type": "text", "text": said}] if said else [])
    calls = [{"type": "tool_use", "id": c[0], "name": c[1], "input": _parsed(turn, k)} for k, c in enumerate(turn.calls)]
    stop = "max_tokens" if turn.cut else "tool_use" if turn.calls else "refusal" if turn.refusal else "end_turn"
    usage = {"input_tokens": USAGE[0], "output_tokens": USAGE[1]}
    head = {"id": "msg_1", "type": "message", "role": "assistant", "model": MODELS["anthropic.messages"]}
    if not stream:
        return {**head, "content": blocks + calls, "stop_reason": stop, "stop_sequence": None, "usage": usage}

    def ev(kind, **fields):
        return _event({"type": kind, **fields}, kind)

    def entry(b):
        if b["type"] == "thinking":
            return ({**b, "thinking": "", "signature": ""},
                    [{"type": "thinking_delta", "thinking": p} for p in _halves(b["thinking"])]
                    + [{"type": "signature_delta", "signature": b["signature"]}])
        return {"type": "text", "text": ""}, [{"type": "text_delta", "text": p} for p in _halves(b["text"])]

    out = [ev("message_start", message={**head, "content": [], "stop_reason": None, "stop_sequence": None,
                                        "usage": {**usage, "output_tokens": 1}})]
    out += _indexed(ev, ("content_block_start", "content_block", "content_block_delta", "content_block_stop"),
                    [entry(b) for b in blocks], turn,
                    lambda k: ({**calls[k], "input": {}}, lambda p: {"type": "input_json_delta", "partial_json": p}))
    out.append(ev("message_delta", delta={"stop_reason": stop, "stop_sequence": None}, usage=usage))
    out.append(ev("message_stop"))
    return out


# ---- openai.responses

def _responses_items(turn):
    content = ([{"type": "output_text", "text": turn.text, "annotations": []}] if turn.text else []) + (
        [{"type": "refusal", "refusal": turn.refusal}] if turn.refusal else [])
    items = [{"type": "reasoning", "id": "rs_" + turn.signature.rstrip("="), "summary": [{"type": "summary_text", "text": turn.reasoning}],
              "encrypted_content": turn.signature}] if turn.reasoning else []
    items += ([{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed", "content": content}]
              if content else [])
    calls = [{"type": "function_call", "id": f"fc_{c[0]}", "call_id": c[0], "name": c[1],
              "arguments": _arg_text(turn, k), "status": "incomplete" if _cut(turn, k) else "completed"}
             for k, c in enumerate(turn.calls)]
    return items, calls


def _responses_message_events(ev, n, item):
    out = [ev("response.output_item.added", output_index=n, item={**item, "status": "in_progress", "content": []})]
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
    return out


def _responses_reasoning_events(ev, n, item):
    where, text = {"item_id": item["id"], "output_index": n, "summary_index": 0}, item["summary"][0]["text"]
    return [ev("response.output_item.added", output_index=n, item={**item, "summary": []}),
            ev("response.reasoning_summary_part.added", **where, part={"type": "summary_text", "text": ""}),
            ev("response.reasoning_summary_text.delta", **where, delta=text),
            ev("response.reasoning_summary_text.done", **where, text=text)]


def _responses(turn, stream):
    items, calls = _responses_items(turn)
    usage = {"input_tokens": USAGE[0], "input_tokens_details": {"cached_tokens": 0, "cache_write_tokens": 0},
             "output_tokens": USAGE[1], "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": sum(USAGE)}
    head = {"id": "resp_1", "object": "response", "created_at": 1, "model": MODELS["openai.responses"],
            "parallel_tool_calls": True, "tool_choice": "auto", "tools": []}
    status = "incomplete" if turn.cut else "completed"
    body = {**head, "status": status, "output": items + calls, "usage": usage}
    if turn.cut:
        body["incomplete_details"] = {"reason": "max_output_tokens"}
    if not stream:
        return body
    sequence = iter(range(10000))

    def ev(kind, **fields):
        return _event({"type": kind, "sequence_number": next(sequence), **fields}, kind)

    out = [ev("response.created", response={**head, "status": "in_progress", "output": []})]
    for n, item in enumerate(items):
        events = _responses_message_events if item["type"] == "message" else _responses_reasoning_events
        out += events(ev, n, item)
        out.append(ev("response.output_item.done", output_index=n, item=item))

    def closed(k):
        n, call = len(items) + k, calls[k]
        done = [] if _cut(turn, k) else [ev("response.function_call_arguments.done", item_id=call["id"],
                                            output_index=n, arguments=call["arguments"])]
        return done + [ev("response.output_item.done", output_index=n, item=call)]

    out += _streamed_calls(
        turn, lambda k: [ev("response.output_item.added", output_index=len(items) + k,
                            item={**calls[k], "arguments": "", "status": "in_progress"})],
        lambda k, p: [ev("response.function_call_arguments.delta", item_id=calls[k]["id"],
                         output_index=len(items) + k, delta=p)], closed)
    out.append(ev(f"response.{status}", response=body))
    return out


# ---- google.generate

def _generate(turn, stream):
    said = turn.text + turn.refusal
    parts = ([{"text": turn.reasoning, "thought": True}] if turn.reasoning else []) + (
        [{"text": said}] if said else []) + [{"functionCall": {"id": c[0], "name": c[1], "args": _parsed(turn, k)}}
                                             for k, c in enumerate(turn.calls)]
    if turn.signature:  # on the first call, or on the last part of a turn without calls
        signed = next((p for p in parts if "functionCall" in p), parts[-1])
        signed["thoughtSignature"] = turn.signature
    usage = {"promptTokenCount": USAGE[0], "candidatesTokenCount": USAGE[1], "totalTokenCount": sum(USAGE)}
    head = {"modelVersion": MODELS["google.generate"], "responseId": "r1"}
    finish = "MAX_TOKENS" if turn.cut else "STOP"

    def chunk(chunk_parts, **candidate):
        return {"candidates": [{"content": {"role": "model", "parts": chunk_parts}, **candidate, "index": 0}], **head}

    if not stream:
        return {**chunk(parts, finishReason=finish), "usageMetadata": usage}
    out = [_event(chunk([p])) for p in parts[:-1]]
    out.append(_event({**chunk(parts[-1:], finishReason=finish), "usageMetadata": usage}))
    return out


# ---- google.interactions

def _interactions(turn, stream):
    said = turn.text + turn.refusal
    steps = ([{"type": "thought", "signature": turn.signature, "summary": [{"type": "text", "text": turn.reasoning}]}]
             if turn.reasoning else []) + (
        [{"type": "model_output", "content": [{"type": "text", "text": said}]}] if said else [])
    calls = [{"type": "function_call", "id": c[0], "name": c[1], "arguments": _parsed(turn, k)}
             for k, c in enumerate(turn.calls)]
    usage = {"total_input_tokens": USAGE[0], "total_output_tokens": USAGE[1], "total_tokens": sum(USAGE)}
    status = "incomplete" if turn.cut else "requires_action" if turn.calls else "completed"
    head = {"id": "int_1", "model": MODELS["google.interactions"]}
    if not stream:
        return {**head, "status": status, "steps": steps + calls, "usage": usage}

    def ev(kind, **fields):
        return _event({"event_type": kind, **fields}, kind)

    def entry(s):
        if s["type"] == "thought":
            return {"type": "thought"}, [{"type": "thought_summary", "content": {"type": "text", "text": turn.reasoning}},
                                         {"type": "thought_signature", "signature": turn.signature}]
        return {"type": "model_output"}, [{"type": "text", "text": p} for p in _halves(said)]

    out = [ev("interaction.created", interaction={**head, "object": "interaction", "status": "in_progress"})]
    out += _indexed(ev, ("step.start", "step", "step.delta", "step.stop"), [entry(s) for s in steps], turn,
                    lambda k: ({**calls[k], "arguments": {}}, lambda p: {"type": "arguments_delta", "arguments": p}))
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
