"""A scripted support-desk model behind an OpenAI-compatible chat endpoint.

The agent demo talks to it over real HTTP on 127.0.0.1 when no real provider
is configured, so the demo runs offline. It is not a language model: it reads
the conversation it is sent and follows a fixed script, answering in the
openai.chat wire format (JSON, or SSE chunks word by word when the request
streams):

    user names an order          -> calls lookup_order
    lookup_order's result        -> calls issue_refund when the order qualifies
    issue_refund's result        -> confirms the refund, or reports the refusal

A user who names several orders gets one call per order in each turn
(parallel tool calls, as vendors send them by default), and the next turn
answers the whole batch of results.

The HTTP side is the test suite's mock server (tests/support/mock_llm.py).

    python examples/scripted_llm_server.py     # serves until interrupted
"""

from __future__ import annotations

import json
import pathlib
import re
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"))
from mock_llm import MockServer  # noqa: E402

MODEL = "scripted-support-1"
ORDER_ID = re.compile(r"\b[A-Z]-\d{4}\b")
REFUND_WINDOW_DAYS = 30


def _text_of(message):
    content = message.get("content")
    if isinstance(content, list):  # content parts
        return "".join(p.get("text", "") for p in content if isinstance(p, dict))
    return content or ""


def _batch(messages, called):
    """The results of the last tool round: [(tool name, result text)]."""
    results = []
    for m in reversed(messages):
        if m.get("role") != "tool":
            break
        results.insert(0, (called.get(m.get("tool_call_id")), _text_of(m)))
    return results


def _decide_batch(results, offered):
    """The turn after a round of several calls: refunds for every order that
    qualifies, then one confirmation per refund."""
    refunds, lines = [], []
    for name, result in results:
        if name == "issue_refund":
            lines.append(f"Done: {result}." if result.startswith("refunded") else f"Not refunded ({result}).")
            continue
        try:
            order = json.loads(result)
        except ValueError:
            lines.append(f"I could not read that order ({result}).")
            continue
        if order.get("days_since_delivery", 0) > REFUND_WINDOW_DAYS:
            lines.append(f"Order {order['order_id']} is outside our {REFUND_WINDOW_DAYS}-day refund window.")
        elif "issue_refund" in offered:
            refunds.append(("issue_refund", {"order_id": order["order_id"], "amount": order["price"]}))
    if refunds:
        lines.append(f"{len(refunds)} orders qualify for a refund. Issuing them now.")
    return " ".join(lines), refunds


def decide(messages, tools):
    """The scripted turn: (text, [(tool name, arguments)])."""
    offered = {t.get("function", {}).get("name") for t in tools or []}
    called = {}
    for m in messages:
        for call in m.get("tool_calls") or []:
            called[call.get("id")] = call.get("function", {}).get("name")
    last = messages[-1] if messages else {}
    if len(_batch(messages, called)) > 1:
        return _decide_batch(_batch(messages, called), offered)
    if last.get("role") == "tool":
        name, result = called.get(last.get("tool_call_id")), _text_of(last)
        if name == "lookup_order":
            try:
                order = json.loads(result)
            except ValueError:
                return f"I could not read that order ({result}).", []
            if order.get("days_since_delivery", 0) > REFUND_WINDOW_DAYS:
                return (f"Order {order['order_id']} was delivered {order['days_since_delivery']} days ago, outside "
                        f"our {REFUND_WINDOW_DAYS}-day refund window, so I cannot refund it."), []
            if "issue_refund" not in offered:
                return f"Order {order['order_id']} qualifies for a refund; a colleague will issue it.", []
            return (f"Order {order['order_id']} ({order['item']}, ${order['price']:.2f}) qualifies for a refund. "
                    "Issuing it now.",
                    [("issue_refund", {"order_id": order["order_id"], "amount": order["price"]})])
        if name == "issue_refund":
            if result.startswith("refunded"):
                return f"Done: {result}. You will see the money within 5 business days.", []
            return f"I could not issue the refund ({result}). A colleague will follow up by email.", []
        return "Thanks, noted.", []
    asked = " ".join(_text_of(m) for m in messages if m.get("role") == "user")
    found = list(dict.fromkeys(ORDER_ID.findall(asked)))
    if len(found) > 1 and "lookup_order" in offered:
        return f"Let me look up orders {', '.join(found)}.", [("lookup_order", {"order_id": o}) for o in found]
    if found and "lookup_order" in offered:
        return f"Let me look up order {found[0]}.", [("lookup_order", {"order_id": found[0]})]
    return "Happy to help! Which order is this about?", []


def _usage(body, text):
    prompt = max(1, len(body) // 4)
    completion = max(1, len(text.split()))
    return {"prompt_tokens": prompt, "completion_tokens": completion, "total_tokens": prompt + completion}


def _sse(data):
    return "data: " + (data if isinstance(data, str) else json.dumps(data)) + "\n\n"


class ScriptedModel:
    """Answers chat completion requests; `chunk_delay_ms` slows the stream so
    a terminal shows it arriving."""

    def __init__(self, chunk_delay_ms=0):
        self.chunk_delay_ms = chunk_delay_ms
        self.turns = 0

    def __call__(self, request):
        try:
            body = json.loads(request["body"])
        except ValueError:
            return {"status": 400, "body": json.dumps({"error": {"message": "body is not JSON"}})}
        self.turns += 1
        text, calls = decide(body.get("messages", []), body.get("tools"))
        calls = [{"index": i, "id": f"call_{self.turns}_{i}", "type": "function",
                  "function": {"name": name, "arguments": json.dumps(args)}} for i, (name, args) in enumerate(calls)]
        finish = "tool_calls" if calls else "stop"
        usage = _usage(request["body"], text)
        rid = f"chatcmpl-{self.turns}"
        if not body.get("stream"):
            message = {"role": "assistant", "content": text}
            if calls:
                message["tool_calls"] = [{k: v for k, v in c.items() if k != "index"} for c in calls]
            doc = {"id": rid, "object": "chat.completion", "created": int(time.time()), "model": MODEL,
                   "choices": [{"index": 0, "message": message, "finish_reason": finish}], "usage": usage}
            return {"status": 200, "headers": {"content-type": "application/json"}, "body": json.dumps(doc)}

        def chunk(delta, finish_reason=None):
            return _sse({"id": rid, "object": "chat.completion.chunk", "model": MODEL,
                         "choices": [{"index": 0, "delta": delta, "finish_reason": finish_reason}]})

        words = re.findall(r"\S+\s*", text)
        chunks = [chunk({"role": "assistant", "content": ""})]
        chunks += [chunk({"content": w}) for w in words]
        if calls:
            chunks.append(chunk({"tool_calls": calls}))
        chunks.append(chunk({}, finish))
        chunks.append(_sse({"id": rid, "object": "chat.completion.chunk", "model": MODEL, "choices": [],
                            "usage": usage}))
        chunks.append(_sse("[DONE]"))
        return {"status": 200, "headers": {"content-type": "text/event-stream"}, "chunks": chunks,
                "chunk_delay_ms": self.chunk_delay_ms}


class ScriptedLLMServer:
    """The scripted model on 127.0.0.1 (a free port); `base_url` ends in /v1."""

    def __init__(self, chunk_delay_ms=0):
        self.model = ScriptedModel(chunk_delay_ms)
        self._server = MockServer()
        self._server.script("/v1/chat/completions", self.model)
        self.base_url = self._server.url + "/v1"

    @property
    def requests(self):
        return self._server.requests

    def close(self):
        self._server.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


if __name__ == "__main__":
    with ScriptedLLMServer(chunk_delay_ms=40) as server:
        print(f"scripted model '{MODEL}' at {server.base_url} (openai.chat); Ctrl-C to stop", flush=True)
        try:
            while True:
                time.sleep(3600)
        except KeyboardInterrupt:
            pass
