"""A tool-calling turn in each provider family, for the mock server: the model
reasons (where the family shows it), says TEXT and calls get_weather for
Paris. Collected bodies and SSE events are written the way the vendors' SDKs
model them, so the SDKs parse them as they would the vendor's own answer.

Usage: 20 tokens in (4 of them cached), 9 out (2 of them reasoning), 29 in all.
"""

import json

from provider_wire import MODELS, _event

TEXT = "Checking the weather."
ARGS = {"city": "Paris"}
ARG_TEXT = json.dumps(ARGS, separators=(",", ":"))
ARG_PIECES = [ARG_TEXT[:8], ARG_TEXT[8:]]
REASONING = "mull"
SIGNATURE = "c2lnLTE="  # Gemini's thought signatures are base64


def _pieces(text):
    return [text[:8], text[8:]]


def _chat():
    call = {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": ARG_TEXT}}
    usage = {"prompt_tokens": 20, "completion_tokens": 9, "total_tokens": 29,
             "prompt_tokens_details": {"cached_tokens": 4}, "completion_tokens_details": {"reasoning_tokens": 2}}
    body = {"id": "chatcmpl-2", "object": "chat.completion", "created": 1, "model": MODELS["openai.chat"],
            "choices": [{"index": 0, "message": {"role": "assistant", "content": TEXT, "refusal": None,
                                                 "tool_calls": [call]},
                         "finish_reason": "tool_calls", "logprobs": None}],
            "usage": usage}

    def chunk(choices, **extra):
        return _event({"id": "chatcmpl-2", "object": "chat.completion.chunk", "created": 1,
                       "model": MODELS["openai.chat"], "choices": choices, **extra})

    def delta(d, finish=None):
        return chunk([{"index": 0, "delta": d, "finish_reason": finish}])

    events = [delta({"role": "assistant", "content": ""})]
    events += [delta({"content": p}) for p in _pieces(TEXT)]
    events.append(delta({"tool_calls": [{"index": 0, "id": "call_1", "type": "function",
                                          "function": {"name": "get_weather", "arguments": ""}}]}))
    events += [delta({"tool_calls": [{"index": 0, "function": {"arguments": p}}]}) for p in ARG_PIECES]
    events.append(delta({}, "tool_calls"))
    events.append(chunk([], usage=usage))
    events.append(_event("[DONE]"))
    return body, events


def _anthropic():
    usage = {"input_tokens": 16, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 4, "output_tokens": 9}
    blocks = [{"type": "thinking", "thinking": REASONING, "signature": "sig-1"},
              {"type": "text", "text": TEXT},
              {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": ARGS}]
    message = {"id": "msg_2", "type": "message", "role": "assistant", "model": MODELS["anthropic.messages"]}
    body = {**message, "content": blocks, "stop_reason": "tool_use", "stop_sequence": None, "usage": usage}

    def ev(kind, **fields):
        return _event({"type": kind, **fields}, kind)

    def block(index, start, deltas):
        return ([ev("content_block_start", index=index, content_block=start)]
                + [ev("content_block_delta", index=index, delta=d) for d in deltas]
                + [ev("content_block_stop", index=index)])

    events = [ev("message_start", message={**message, "content": [], "stop_reason": None, "stop_sequence": None,
                                           "usage": {**usage, "output_tokens": 1}})]
    events += block(0, {"type": "thinking", "thinking": "", "signature": ""},
                    [{"type": "thinking_delta", "thinking": REASONING}, {"type": "signature_delta", "signature": "sig-1"}])
    events += block(1, {"type": "text", "text": ""}, [{"type": "text_delta", "text": p} for p in _pieces(TEXT)])
    events += block(2, {"type": "tool_use", "id": "toolu_1", "name": "get_weather", "input": {}},
                    [{"type": "input_json_delta", "partial_json": p} for p in ARG_PIECES])
    events.append(ev("message_delta", delta={"stop_reason": "tool_use", "stop_sequence": None}, usage=usage))
    events.append(ev("message_stop"))
    return body, events


def _responses():
    reasoning = {"type": "reasoning", "id": "rs_1", "summary": [{"type": "summary_text", "text": REASONING}],
                 "encrypted_content": "enc-1"}
    message = {"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
               "content": [{"type": "output_text", "text": TEXT, "annotations": []}]}
    call = {"type": "function_call", "id": "fc_1", "call_id": "call_1", "name": "get_weather",
            "arguments": ARG_TEXT, "status": "completed"}
    usage = {"input_tokens": 20, "input_tokens_details": {"cached_tokens": 4, "cache_write_tokens": 0},
             "output_tokens": 9, "output_tokens_details": {"reasoning_tokens": 2}, "total_tokens": 29}
    head = {"id": "resp_2", "object": "response", "created_at": 1, "model": MODELS["openai.responses"],
            "parallel_tool_calls": True, "tool_choice": "auto", "tools": []}
    body = {**head, "status": "completed", "output": [reasoning, message, call], "usage": usage}
    sequence = iter(range(1000))

    def ev(kind, **fields):
        return _event({"type": kind, "sequence_number": next(sequence), **fields}, kind)

    events = [ev("response.created", response={**head, "status": "in_progress", "output": []}),
              ev("response.output_item.added", output_index=0, item={**reasoning, "summary": []}),
              ev("response.reasoning_summary_part.added", item_id="rs_1", output_index=0, summary_index=0,
                 part={"type": "summary_text", "text": ""}),
              ev("response.reasoning_summary_text.delta", item_id="rs_1", output_index=0, summary_index=0,
                 delta=REASONING),
              ev("response.reasoning_summary_text.done", item_id="rs_1", output_index=0, summary_index=0,
                 text=REASONING),
              ev("response.output_item.done", output_index=0, item=reasoning),
              ev("response.output_item.added", output_index=1,
                 item={**message, "status": "in_progress", "content": []}),
              ev("response.content_part.added", item_id="msg_1", output_index=1, content_index=0,
                 part={"type": "output_text", "text": "", "annotations": []})]
    events += [ev("response.output_text.delta", item_id="msg_1", output_index=1, content_index=0, delta=p,
                  logprobs=[]) for p in _pieces(TEXT)]
    events += [ev("response.output_text.done", item_id="msg_1", output_index=1, content_index=0, text=TEXT,
                  logprobs=[]),
               ev("response.output_item.done", output_index=1, item=message),
               ev("response.output_item.added", output_index=2,
                  item={**call, "arguments": "", "status": "in_progress"})]
    events += [ev("response.function_call_arguments.delta", item_id="fc_1", output_index=2, delta=p)
               for p in ARG_PIECES]
    events += [ev("response.function_call_arguments.done", item_id="fc_1", output_index=2,
                  arguments=ARG_TEXT),
               ev("response.output_item.done", output_index=2, item=call),
               ev("response.completed", response=body)]
    return body, events


def _generate():
    usage = {"promptTokenCount": 20, "candidatesTokenCount": 7, "thoughtsTokenCount": 2, "totalTokenCount": 29,
             "cachedContentTokenCount": 4}
    parts = [{"text": REASONING, "thought": True, "thoughtSignature": "c2lnLTA="}, {"text": TEXT},
             {"functionCall": {"id": "fc_1", "name": "get_weather", "args": ARGS}, "thoughtSignature": SIGNATURE}]
    head = {"modelVersion": MODELS["google.generate"], "responseId": "r2"}

    def chunk(chunk_parts, **candidate):
        return {"candidates": [{"content": {"role": "model", "parts": chunk_parts}, **candidate, "index": 0}], **head}

    body = {**chunk(parts, finishReason="STOP"), "usageMetadata": usage}
    first, second = _pieces(TEXT)
    events = [_event(chunk([parts[0]])), _event(chunk([{"text": first}])), _event(chunk([{"text": second}])),
              _event({**chunk([parts[2]], finishReason="STOP"), "usageMetadata": usage})]
    return body, events


def _interactions():
    steps = [{"type": "thought", "signature": SIGNATURE, "summary": [{"type": "text", "text": REASONING}]},
             {"type": "model_output", "content": [{"type": "text", "text": TEXT}]},
             {"type": "function_call", "id": "fc_1", "name": "get_weather", "arguments": ARGS}]
    usage = {"total_input_tokens": 20, "total_cached_tokens": 4, "total_output_tokens": 7,
             "total_thought_tokens": 2, "total_tokens": 29}
    head = {"id": "int_2", "model": MODELS["google.interactions"]}
    body = {**head, "status": "requires_action", "steps": steps, "usage": usage}

    def ev(kind, **fields):
        return _event({"event_type": kind, **fields}, kind)

    def step(index, start, deltas):
        return ([ev("step.start", index=index, step=start)]
                + [ev("step.delta", index=index, delta=d) for d in deltas]
                + [ev("step.stop", index=index)])

    events = [ev("interaction.created", interaction={**head, "object": "interaction", "status": "in_progress"})]
    events += step(0, {"type": "thought"},
                   [{"type": "thought_summary", "content": {"type": "text", "text": REASONING}},
                    {"type": "thought_signature", "signature": SIGNATURE}])
    events += step(1, {"type": "model_output"}, [{"type": "text", "text": p} for p in _pieces(TEXT)])
    events += step(2, {"type": "function_call", "id": "fc_1", "name": "get_weather", "arguments": {}},
                   [{"type": "arguments_delta", "arguments": p} for p in ARG_PIECES])
    events.append(ev("interaction.status_update", interaction_id="int_2", status="requires_action"))
    events.append(ev("interaction.completed", interaction={**head, "object": "interaction",
                                                           "status": "requires_action", "usage": usage}))
    return body, events


_BUILDERS = {"openai.chat": _chat, "anthropic.messages": _anthropic, "openai.responses": _responses,
             "google.generate": _generate, "google.interactions": _interactions}


def json_response(family):
    return {"status": 200, "headers": {"content-type": "application/json"},
            "body": json.dumps(_BUILDERS[family]()[0])}


def sse_response(family):
    return {"status": 200, "headers": {"content-type": "text/event-stream"}, "chunks": _BUILDERS[family]()[1]}
