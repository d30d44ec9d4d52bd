"""Shared pieces of the durable context record tests: small factories for
artifacts, epochs and history records, and a message with every part kind."""

import base64
import hashlib
import json
import re

from tarnel_engine import _tarnel as t

PNG = base64.b64encode(b"\x89PNG\r\n\x1a\n" + b"\0" * 16).decode()
DIGEST = "sha256:" + "ab" * 32


def artifact(content=None, kind=None, required=False, **fields):
    data = t.ContextArtifactData()
    data.content = content
    if kind is not None:
        data.kind = kind
    data.required = required
    for name, value in fields.items():
        setattr(data, name, value)
    return t.ContextArtifact.create(data)


def epoch(artifacts=(), window=(0, 0), digest="", **fields):
    data = t.ContextEpochData()
    data.run_id = "run-1"
    data.feed_id = "feed"
    data.raw_from_sequence, data.raw_through_sequence = window
    data.raw_window_digest = digest
    data.artifact_ids = [a.id for a in artifacts]
    for name, value in fields.items():
        setattr(data, name, value)
    return t.ContextEpoch.create(data)


def every_part():
    """One part of each of the twelve kinds, optional fields and documents set."""
    call = t.ProviderToolCall()
    call.id, call.name, call.kind, call.wire_type = "c1", "lookup", t.ProviderToolCallKind.ServerExecuted, "fn"
    call.input = {"q": "é", "n": [1, 2.5, None, True]}
    call.wire_metadata = {"z": 1, "a": 2}
    invalid = t.InvalidToolCall()
    invalid.id, invalid.name, invalid.raw_fragment = "c2", "broken", "{"
    invalid.reason = t.InvalidToolCallReason.Truncated
    refusal = t.Refusal()
    refusal.text, refusal.raw_code = "no", "policy"
    redacted = t.RedactedThinking()
    redacted.data = "opaque-bytes"
    server = t.ServerToolResult()
    server.tool_use_id, server.wire_type, server.content = "s1", "web_search_result", [{"url": "u"}]
    result = t.ProviderToolResult("c1", "42", True)
    host = t.ToolResultHostMetadata()
    host.name, host.status, host.retryable = "lookup", "error", True
    result.host = host
    reasoning = t.Reasoning()
    reasoning.id, reasoning.summary, reasoning.content = "r1", ["s1", "s2"], ["c"]
    reasoning.encrypted_content, reasoning.status = "enc", "completed"
    opaque = t.Opaque()
    opaque.wire_type, opaque.wire_metadata = "x-vendor", {"k": "v"}
    thought = t.Thought()
    thought.summary, thought.signature = ["t"], "sig"
    return [t.Text("hello"), refusal, call, invalid, t.Thinking("hmm", "sig"), redacted, server, result,
            reasoning, opaque, t.ProviderImage("image/png", PNG, t.ProviderImageDetail.High), thought]


def history_data(sequence=1, parts=None, **fields):
    data = t.RuntimeHistoryRecordData()
    data.feed_id = "feed"
    data.sequence = sequence
    data.message_id = f"m{sequence}"
    data.message = t.ProviderMessage(t.ProviderRole.User, parts or [t.Text("hi")], f"m{sequence}")
    for name, value in fields.items():
        setattr(data, name, value)
    return data


def part_shape(part):
    """A comparable view of a part: its class and every public attribute."""
    def value(v):
        if isinstance(v, list):
            return [value(x) for x in v]
        nested_record = type(v).__module__.startswith("tarnel_engine") and not hasattr(type(v), "__members__")
        return part_shape(v) if nested_record else v
    names = [n for n in dir(part) if not n.startswith("_")]
    return type(part).__name__, {n: value(getattr(part, n)) for n in names if not callable(getattr(part, n))}


def message_shape(message):
    return message.id, message.role, [part_shape(p) for p in message.parts]


def retext(text, **changes):
    """The canonical text with string fields replaced (a tampered record)."""
    for key, value in changes.items():
        text, n = re.subn(f'"{key}":"[^"]*"', f'"{key}":"{value}"', text, count=1)
        assert n == 1, key
    return text


def canonical(obj):
    return json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)


def reseal(obj):
    """Canonical text of `obj` with a freshly computed id: a well-formed record
    except for whatever the caller changed."""
    body = {k: v for k, v in obj.items() if k not in ("id", "native_ref")}
    obj = dict(obj, id="sha256:" + hashlib.sha256(canonical(body).encode()).hexdigest())
    return canonical(obj)
