"""Turns with two parallel calls of get_weather in each provider family, for
the mock server, written the way the vendors send them:

- interleaved(family): a stream that says TEXT, opens both calls (Paris as
  call_a, Berlin as call_b), then sends their argument pieces in turns, each
  piece naming its call (google.generate sends each call whole, in a chunk
  of its own);
- cut(family, stream): call_a whole, then call_b cut by the token limit in
  the middle of its arguments, in the form the vendor leaves it (partial
  argument text where the wire carries text, the object the vendor parsed
  so far where it carries objects).
"""

import json

from provider_wire import MODELS, RESPONSES_USAGE, _event

TEXT = "Checking both."
CITIES = {"call_a": "Paris", "call_b": "Berlin"}
CUT_TEXT = '{"city":"Be'  # call_b's arguments as far as the model wrote them


def _args(call_id):
    return json.dumps({"city": CITIES[call_id]}, separators=(",", ":"))


def _pieces(call_id):
    text = _args(call_id)
    return [text[:8], text[8:]]


def _turns(call_id, other):
    """(call, piece) pairs: the two calls' pieces in turns."""
    return [(c, p) for pair in zip(_pieces(call_id), _pieces(other)) for c, p in zip((call_id, other), pair)]


# ---- openai.chat

def _chat_chunk(delta, finish=None, **extra):
    return _event({"id": "chatcmpl-3", "object": "chat.completion.chunk", "created": 1, "model": MODELS["openai.chat"],
                   "choices": [{"index": 0, "delta": delta, "finish_reason": finish}] if delta is not None else [],
                   **extra})


def _chat_stream(pieces, finish):
    index = {"call_a": 0, "call_b": 1}
    out = [_chat_chunk({"role": "assistant", "content": TEXT})]
    for call_id in CITIES:
        out.append(_chat_chunk({"tool_calls": [{"index": index[call_id], "id": call_id, "type": "function",
                                                "function": {"name": "get_weather", "arguments": ""}}]}))
    out += [_chat_chunk({"tool_calls": [{"index": index[c], "function": {"arguments": p}}]}) for c, p in pieces]
    out.append(_chat_chunk({}, finish))
    out.append(_chat_chunk(None, usage={"prompt_tokens": 20, "completion_tokens": 9, "total_tokens": 29}))
    out.append(_event("[DONE]"))
    return out


def _chat_cut(stream):
    if stream:
        return _chat_stream([("call_a", p) for p in _pieces("call_a")] + [("call_b", CUT_TEXT)], "length")
    calls = [{"id": c, "type": "function", "function": {"name": "get_weather", "arguments": a}}
             for c, a in (("call_a", _args("call_a")), ("call_b", CUT_TEXT))]
    return {"id": "chatcmpl-3", "object": "chat.completion", "created": 1, "model": MODELS["openai.chat"],
            "choices": [{"index": 0, "message": {"role": "assistant", "content": TEXT, "refusal": None,
                                                 "tool_calls": calls},
                         "finish_reason": "length", "logprobs": None}],
            "usage": {"prompt_tokens": 20, "completion_tokens": 9, "total_tokens": 29}}


# ---- anthropic.messages

def _anthropic_ev(kind, **fields):
    return _event({"type": kind, **fields}, kind)


def _anthropic_stream(pieces, stop):
    index = {"call_a": 1, "call_b": 2}
    head = {"id": "msg_3", "type": "message", "role": "assistant", "model": MODELS["anthropic.messages"]}
    out = [_anthropic_ev("message_start", message={**head, "content": [], "stop_reason": None, "stop_sequence": None,
                                                   "usage": {"input_tokens": 20, "output_tokens": 1}}),
           _anthropic_ev("content_block_start", index=0, content_block={"type": "text", "text": ""}),
           _anthropic_ev("content_block_delta", index=0, delta={"type": "text_delta", "text": TEXT}),
           _anthropic_ev("content_block_stop", index=0)]
    for call_id in CITIES:
        out.append(_anthropic_ev("content_block_start", index=index[call_id],
                                 content_block={"type": "tool_use", "id": call_id, "name": "get_weather", "input": {}}))
    out += [_anthropic_ev("content_block_delta", index=index[c], delta={"type": "input_json_delta", "partial_json": p})
            for c, p in pieces]
    out += [_anthropic_ev("content_block_stop", index=index[c]) for c in CITIES]
    out.append(_anthropic_ev("message_delta", delta={"stop_reason": stop, "stop_sequence": None},
                             usage={"output_tokens": 9}))
    out.append(_anthropic_ev("message_stop"))
    return out


def _anthropic_cut(stream):
    if stream:
        return _anthropic_stream([("call_a", p) for p in _pieces("call_a")] + [("call_b", CUT_TEXT)], "max_tokens")
    # The collected message holds the cut call with the input parsed so far.
    content = [{"type": "text", "text": TEXT},
               {"type": "tool_use", "id": "call_a", "name": "get_weather", "input": {"city": "Paris"}},
               {"type": "tool_use", "id": "call_b", "name": "get_weather", "input": {}}]
    return {"id": "msg_3", "type": "message", "role": "assistant", "model": MODELS["anthropic.messages"],
            "content": content, "stop_reason": "max_tokens", "stop_sequence": None,
            "usage": {"input_tokens": 20, "output_tokens": 9}}


# ---- openai.responses

_RESPONSES_HEAD = {"id": "resp_3", "object": "response", "created_at": 1, "model": MODELS["openai.responses"],
                   "parallel_tool_calls": True, "tool_choice": "auto", "tools": []}


def _responses_call(call_id, arguments, status="completed"):
    return {"type": "function_call", "id": "fc_" + call_id[-1], "call_id": call_id, "name": "get_weather",
            "arguments": arguments, "status": status}


def _responses_stream(pieces, arguments, status):
    sequence = iter(range(1000))

    def ev(kind, **fields):
        return _event({"type": kind, "sequence_number": next(sequence), **fields}, kind)

    message = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
               "content": [{"type": "output_text", "text": TEXT, "annotations": []}]}
    index = {"call_a": 1, "call_b": 2}
    calls = {c: _responses_call(c, arguments[c], "completed" if arguments[c] == _args(c) else "incomplete")
             for c in CITIES}
    out = [ev("response.created", response={**_RESPONSES_HEAD, "status": "in_progress", "output": []}),
           ev("response.output_item.added", output_index=0, item={**message, "status": "in_progress", "content": []}),
           ev("response.content_part.added", item_id="msg_1", output_index=0, content_index=0,
              part={"type": "output_text", "text": "", "annotations": []}),
           ev("response.output_text.delta", item_id="msg_1", output_index=0, content_index=0, delta=TEXT, logprobs=[]),
           ev("response.output_item.done", output_index=0, item=message)]
    out += [ev("response.output_item.added", output_index=index[c],
               item={**calls[c], "arguments": "", "status": "in_progress"}) for c in CITIES]
    out += [ev("response.function_call_arguments.delta", item_id=calls[c]["id"], output_index=index[c], delta=p)
            for c, p in pieces]
    out += [ev("response.output_item.done", output_index=index[c], item=calls[c]) for c in CITIES]
    final = {**_RESPONSES_HEAD, "status": status, "output": [message, *calls.values()], "usage": RESPONSES_USAGE}
    if status == "incomplete":
        final["incomplete_details"] = {"reason": "max_output_tokens"}
    out.append(ev("response." + status, response=final))
    return out


def _responses_cut(stream):
    arguments = {"call_a": _args("call_a"), "call_b": CUT_TEXT}
    if stream:
        return _responses_stream([("call_a", p) for p in _pieces("call_a")] + [("call_b", CUT_TEXT)], arguments,
                                 "incomplete")
    message = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
               "content": [{"type": "output_text", "text": TEXT, "annotations": []}]}
    return {**_RESPONSES_HEAD, "status": "incomplete", "incomplete_details": {"reason": "max_output_tokens"},
            "output": [message, _responses_call("call_a", arguments["call_a"]),
                       _responses_call("call_b", CUT_TEXT, "incomplete")],
            "usage": RESPONSES_USAGE}


# ---- google.generate

_GENERATE_USAGE = {"promptTokenCount": 20, "candidatesTokenCount": 9, "totalTokenCount": 29}


def _generate_chunk(parts, **candidate):
    return {"candidates": [{"content": {"role": "model", "parts": parts}, **candidate, "index": 0}],
            "modelVersion": MODELS["google.generate"], "responseId": "r3"}


def _generate_call(call_id, args):
    return {"functionCall": {"id": call_id, "name": "get_weather", "args": args}}


def _generate_parts(cut):
    # The vendor parses the arguments itself: a cut call keeps what it got.
    return [{"text": TEXT}, _generate_call("call_a", {"city": "Paris"}),
            _generate_call("call_b", {} if cut else {"city": "Berlin"})]


def _generate_stream(cut):
    parts = _generate_parts(cut)
    finish = "MAX_TOKENS" if cut else "STOP"
    return [_event(_generate_chunk(parts[:1])), _event(_generate_chunk(parts[1:2])),
            _event({**_generate_chunk(parts[2:], finishReason=finish), "usageMetadata": _GENERATE_USAGE})]


def _generate_cut(stream):
    if stream:
        return _generate_stream(True)
    return {**_generate_chunk(_generate_parts(True), finishReason="MAX_TOKENS"), "usageMetadata": _GENERATE_USAGE}


# ---- google.interactions

_INTERACTIONS_HEAD = {"id": "int_3", "model": MODELS["google.interactions"]}
_INTERACTIONS_USAGE = {"total_input_tokens": 20, "total_output_tokens": 9, "total_tokens": 29}


def _interactions_stream(pieces, status):
    def ev(kind, **fields):
        return _event({"event_type": kind, **fields}, kind)

    index = {"call_a": 1, "call_b": 2}
    out = [ev("interaction.created", interaction={**_INTERACTIONS_HEAD, "object": "interaction",
                                                  "status": "in_progress"}),
           ev("step.start", index=0, step={"type": "model_output"}),
           ev("step.delta", index=0, delta={"type": "text", "text": TEXT}),
           ev("step.stop", index=0)]
    out += [ev("step.start", index=index[c], step={"type": "function_call", "id": c, "name": "get_weather",
                                                   "arguments": {}}) for c in CITIES]
    out += [ev("step.delta", index=index[c], delta={"type": "arguments_delta", "arguments": p}) for c, p in pieces]
    out += [ev("step.stop", index=index[c]) for c in CITIES]
    out.append(ev("interaction.completed", interaction={**_INTERACTIONS_HEAD, "object": "interaction",
                                                        "status": status, "usage": _INTERACTIONS_USAGE}))
    return out


def _interactions_cut(stream):
    if stream:
        return _interactions_stream([("call_a", p) for p in _pieces("call_a")] + [("call_b", CUT_TEXT)], "incomplete")
    steps = [{"type": "model_output", "content": [{"type": "text", "text": TEXT}]},
             {"type": "function_call", "id": "call_a", "name": "get_weather", "arguments": {"city": "Paris"}},
             {"type": "function_call", "id": "call_b", "name": "get_weather", "arguments": {}}]
    return {**_INTERACTIONS_HEAD, "status": "incomplete", "steps": steps, "usage": _INTERACTIONS_USAGE}


# ---- Responses for the mock

_CUT = {"openai.chat": _chat_cut, "anthropic.messages": _anthropic_cut, "openai.responses": _responses_cut,
        "google.generate": _generate_cut, "google.interactions": _interactions_cut}


def _sse(chunks):
    return {"status": 200, "headers": {"content-type": "text/event-stream"}, "chunks": chunks}


def cut(family, stream):
    if stream:
        return _sse(_CUT[family](True))
    return {"status": 200, "headers": {"content-type": "application/json"}, "body": json.dumps(_CUT[family](False))}


def interleaved(family):
    pieces = _turns("call_a", "call_b")
    return _sse({
        "openai.chat": lambda: _chat_stream(pieces, "tool_calls"),
        "anthropic.messages": lambda: _anthropic_stream(pieces, "tool_use"),
        "openai.responses": lambda: _responses_stream(pieces, {c: _args(c) for c in CITIES}, "completed"),
        "google.generate": lambda: _generate_stream(False),
        "google.interactions": lambda: _interactions_stream(pieces, "requires_action"),
    }[family]())
