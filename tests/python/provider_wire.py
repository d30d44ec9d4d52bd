"""Wire forms of a plain text answer in each provider family, for the mock
server: the request path, the collected JSON body and the SSE events.

Every answer has usage 11 in / 7 out and ends its turn normally.
"""

import json
import os

MODELS = {
    "openai.chat": "gpt-4o-mini",
    "anthropic.messages": "claude-sonnet-4-5",
    "openai.responses": "gpt-5-mini",
    "google.generate": "gemini-2.5-flash",
    "google.interactions": "gemini-2.5-flash",
}
FAMILIES = list(MODELS)

# What a descriptor's base URL adds to the server's root: the Google families
# keep the API version in the base URL, as the vendor's SDK does in its own.
BASE_PATH = {"google.generate": "/v1beta", "google.interactions": "/v1beta"}


RESPONSE_HEAD = {"id": "resp_1", "object": "response", "created_at": 1, "model": MODELS["openai.responses"],
                 "parallel_tool_calls": True, "tool_choice": "auto", "tools": []}
RESPONSES_USAGE = {"input_tokens": 11, "input_tokens_details": {"cached_tokens": 0, "cache_write_tokens": 0},
                   "output_tokens": 7, "output_tokens_details": {"reasoning_tokens": 0}, "total_tokens": 18}


def base_url(family, server_url):
    return server_url + BASE_PATH.get(family, "")


def path(family, stream=False):
    return BASE_PATH.get(family, "") + {
        "openai.chat": "/chat/completions",
        "anthropic.messages": "/v1/messages",
        "openai.responses": "/responses",
        "google.generate": f"/models/{MODELS['google.generate']}:"
                           + ("streamGenerateContent" if stream else "generateContent"),
        "google.interactions": "/interactions",
    }[family]


def body(family, text):
    if family == "openai.chat":
        doc = {"id": "c1", "object": "chat.completion", "created": 1, "model": "m",
               "choices": [{"index": 0, "message": {"role": "assistant", "content": text},
                            "finish_reason": "stop"}],
               "usage": {"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}}
    elif family == "anthropic.messages":
        doc = {"id": "msg_1", "type": "message", "role": "assistant", "model": "m",
               "content": [{"type": "text", "text": text}], "stop_reason": "end_turn", "stop_sequence": None,
               "usage": {"input_tokens": 11, "output_tokens": 7}}
    elif family == "openai.responses":
        doc = {**RESPONSE_HEAD, "status": "completed",
               "output": [{"type": "message", "id": "msg_1", "role": "assistant", "status": "completed",
                           "content": [{"type": "output_text", "text": text, "annotations": []}]}],
               "usage": RESPONSES_USAGE}
    elif family == "google.generate":
        doc = {"candidates": [{"content": {"role": "model", "parts": [{"text": text}]}, "finishReason": "STOP"}],
               "usageMetadata": {"promptTokenCount": 11, "candidatesTokenCount": 7, "totalTokenCount": 18},
               "responseId": "r1"}
    else:
        doc = {"id": "int_1", "model": MODELS[family], "status": "completed",
               "steps": [{"type": "model_output", "content": [{"type": "text", "text": text}]}],
               "usage": {"total_input_tokens": 11, "total_output_tokens": 7, "total_tokens": 18}}
    return json.dumps(doc)


def _event(data, name=None):
    head = f"event: {name}\n" if name else ""
    return head + "data: " + (data if isinstance(data, str) else json.dumps(data)) + "\n\n"


def sse(family, pieces):
    """The answer streamed as one SSE event per text piece (plus framing)."""
    if family == "openai.chat":
        def chunk(**fields):
            return _event({"id": "c1", "object": "chat.completion.chunk", "created": 1, "model": "m", **fields})
        out = [chunk(choices=[{"index": 0, "delta": {"role": "assistant", "content": p}}]) for p in pieces]
        out.append(chunk(choices=[{"index": 0, "delta": {}, "finish_reason": "stop"}]))
        out.append(chunk(choices=[], usage={"prompt_tokens": 11, "completion_tokens": 7, "total_tokens": 18}))
        out.append(_event("[DONE]"))
    elif family == "anthropic.messages":
        out = [_event({"type": "message_start", "message": {"id": "msg_1", "type": "message", "role": "assistant",
                                                            "model": "m", "content": [],
                                                            "usage": {"input_tokens": 11, "output_tokens": 1}}},
                      "message_start"),
               _event({"type": "content_block_start", "index": 0, "content_block": {"type": "text", "text": ""}},
                      "content_block_start")]
        out += [_event({"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": p}},
                       "content_block_delta") for p in pieces]
        out.append(_event({"type": "content_block_stop", "index": 0}, "content_block_stop"))
        out.append(_event({"type": "message_delta", "delta": {"stop_reason": "end_turn", "stop_sequence": None},
                           "usage": {"input_tokens": 11, "output_tokens": 7}}, "message_delta"))
        out.append(_event({"type": "message_stop"}, "message_stop"))
    elif family == "openai.responses":
        sequence = iter(range(1000))

        def ev(kind, **fields):
            return _event({"type": kind, "sequence_number": next(sequence), **fields}, kind)
        text = "".join(pieces)
        item = {"type": "message", "id": "msg_1", "role": "assistant", "status": "in_progress", "content": []}
        done = {**item, "status": "completed", "content": [{"type": "output_text", "text": text, "annotations": []}]}
        response = {**RESPONSE_HEAD, "status": "in_progress", "output": []}
        out = [ev("response.created", response=response),
               ev("response.output_item.added", output_index=0, item=item),
               ev("response.content_part.added", item_id="msg_1", output_index=0, content_index=0,
                  part={"type": "output_text", "text": "", "annotations": []})]
        out += [ev("response.output_text.delta", item_id="msg_1", output_index=0, content_index=0, delta=p,
                   logprobs=[]) for p in pieces]
        out.append(ev("response.output_text.done", item_id="msg_1", output_index=0, content_index=0, text=text,
                      logprobs=[]))
        out.append(ev("response.output_item.done", output_index=0, item=done))
        out.append(ev("response.completed", response={**response, "status": "completed", "output": [done],
                                                      "usage": RESPONSES_USAGE}))
    elif family == "google.generate":
        out = [_event({"candidates": [{"content": {"role": "model", "parts": [{"text": p}]}}], "responseId": "r1"})
               for p in pieces[:-1]]
        out.append(_event({"candidates": [{"content": {"role": "model", "parts": [{"text": pieces[-1]}]},
                                           "finishReason": "STOP"}],
                           "usageMetadata": {"promptTokenCount": 11, "candidatesTokenCount": 7,
                                             "totalTokenCount": 18},
                           "responseId": "r1"}))
    else:
        def ev(kind, **fields):
            return _event({"event_type": kind, **fields}, kind)
        out = [ev("interaction.created", interaction={"id": "int_1", "status": "in_progress"}),
               ev("step.start", index=0, step={"type": "model_output"})]
        out += [ev("step.delta", index=0, delta={"type": "text", "text": p}) for p in pieces]
        out.append(ev("step.stop", index=0))
        out.append(ev("interaction.completed", interaction={"id": "int_1", "status": "completed",
                                                            "usage": {"total_input_tokens": 11,
                                                                      "total_output_tokens": 7,
                                                                      "total_tokens": 18}}))
    return out


def json_response(family, text, status=200):
    return {"status": status, "headers": {"content-type": "application/json"}, "body": body(family, text)}


def sse_response(family, pieces, **extra):
    return {"status": 200, "headers": {"content-type": "text/event-stream"}, "chunks": sse(family, pieces), **extra}


def same_as_golden(path, bodies):
    """Whether `bodies` (name -> encoded request body) are the ones the golden
    file at `path` holds; TARNEL_UPDATE_GOLDEN=1 rewrites it first, after an
    intended change."""
    if os.environ.get("TARNEL_UPDATE_GOLDEN"):
        path.write_text(json.dumps(bodies, indent=1) + "\n")
    return bodies == json.loads(path.read_text())
