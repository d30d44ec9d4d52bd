"""How each family puts a conversation's tool results and refusals on the
wire, whatever the history holds: every body passes the vendor's rules
(vendor_rules), a turn's results go back together in call order, a failed
tool is marked as the vendor marks failures, and what a refusing model said
stays in the conversation."""

import json

import pytest

import provider_wire as wire
import tarnel_engine as te
import vendor_rules
from test_vendor_conversations import answered

R = te.ProviderRole


def call(cid):
    part = te.ProviderToolCall()
    part.id, part.name, part.input = cid, "lookup_order", {"order_id": cid}
    return part


def result(cid, failed=False):
    return te.ProviderMessage(R.Tool, [te.ProviderToolResult(cid, f"out {cid}", failed)])


def user(text):
    return te.ProviderMessage(R.User, [te.Text(text)])


def asked(*ids):
    return te.ProviderMessage(R.Assistant, [te.Text("Looking.")] + [call(i) for i in ids])


def refused(*parts):
    return te.ProviderMessage(R.Assistant, list(parts))


def refusal(text):
    part = te.Refusal()
    part.text = text
    return part


# name: (history, the call ids answered in order)
HISTORIES = {
    "one tool message per result": (
        [user("go"), asked("a", "b", "c"), result("a"), result("b", True), result("c")], ["a", "b", "c"]),
    "results out of call order": (
        [user("go"), asked("a", "b", "c"), result("c"), result("a"), result("b", True)], ["a", "b", "c"]),
    "a user remark between results": (
        [user("go"), asked("a", "b"), result("b", True), user("hurry"), result("a")], ["a", "b"]),
    "results in one message": (
        [user("go"), asked("a", "b"),
         te.ProviderMessage(R.Tool, [te.ProviderToolResult("b", "out b", True), te.ProviderToolResult("a", "out a")])],
        ["a", "b"]),
    "two rounds": (
        [user("go"), asked("a"), result("a"), asked("b", "c"), result("c"), result("b", True), user("and?")],
        ["a", "b", "c"]),
}
CASES = [(family, name) for family in wire.FAMILIES for name in HISTORIES]


def body(family, messages):
    p = te.SchemaProvider(te.load_provider_descriptor(json.dumps({
        "version": 1, "id": "enc", "revision": 1, "family": family, "base_url": "http://127.0.0.1:9"})),
        te.ProviderRuntimeOptions())
    handle = p.prepare(te.make_provider_request(p, wire.MODELS[family], messages))
    assert handle.valid, handle.error.safe_message
    return json.loads(handle.encoded_body)


@pytest.mark.parametrize("family, name", CASES, ids=[f"{f}-{n}" for f, n in CASES])
def test_a_turns_results_go_back_together_in_call_order(family, name):
    history, order = HISTORIES[name]
    sent = body(family, history)
    assert vendor_rules.conversation_errors(family, sent) == []
    assert answered(family, sent) == order


# How a family marks the failed result of call "b", or None when it has no mark.
def failure_marks(family, sent):
    if family == "anthropic.messages":
        return [b.get("is_error", False) for m in sent["messages"] if isinstance(m["content"], list)
                for b in m["content"] if b["type"] == "tool_result"]
    if family == "google.generate":
        return [p["functionResponse"]["response"] for c in sent["contents"] for p in c["parts"]
                if "functionResponse" in p]
    if family == "google.interactions":
        return [s.get("is_error", False) for s in sent["input"] if s["type"] == "function_result"]
    return None


@pytest.mark.parametrize("family, marks", [
    ("anthropic.messages", [False, True]),
    ("google.generate", [{"content": "out a"}, {"error": "out b"}]),
    ("google.interactions", [False, True]),
])
def test_a_failed_tool_is_marked_as_the_vendor_marks_failures(family, marks):
    sent = body(family, HISTORIES["a user remark between results"][0])
    assert failure_marks(family, sent) == marks


SAID = "I can't help with that."


# family: the refused turn as sent
REFUSED_TURNS = {
    "openai.chat": lambda sent: sent["messages"][1] == {
        "role": "assistant", "content": [{"type": "text", "text": "Well."}, {"type": "refusal", "refusal": SAID}]},
    "anthropic.messages": lambda sent: sent["messages"][1] == {
        "role": "assistant", "content": [{"type": "text", "text": "Well."}, {"type": "text", "text": SAID}]},
    "openai.responses": lambda sent: sent["input"][1] == {
        "type": "message", "role": "assistant", "content": "Well." + SAID},
    "google.generate": lambda sent: sent["contents"][1] == {"role": "model", "parts": [{"text": "Well."},
                                                                                       {"text": SAID}]},
    "google.interactions": lambda sent: sent["input"][1] == {
        "type": "model_output", "content": [{"type": "text", "text": "Well."}, {"type": "text", "text": SAID}]},
}


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_a_refused_turn_goes_back_as_what_the_model_said(family):
    sent = body(family, [user("insult me"), refused(te.Text("Well."), refusal(SAID)), user("fine")])
    assert vendor_rules.conversation_errors(family, sent) == []
    assert REFUSED_TURNS[family](sent)


def test_results_of_calls_whose_ids_repeat_across_turns_name_their_own_call():
    # Threads saved by earlier versions hold Gemini calls whose engine-made
    # ids restart at call_0 in every reply: each result still goes back
    # under the name of the call it answers, the one in the turn before it.
    def asked_for(name):
        part = te.ProviderToolCall()
        part.id, part.name, part.input = "call_0", name, {"order_id": "A-1"}
        return te.ProviderMessage(R.Assistant, [part])

    history = [user("refund A-1"), asked_for("lookup_order"), result("call_0"), asked_for("issue_refund"),
               result("call_0")]
    sent = body("google.generate", history)
    assert vendor_rules.conversation_errors("google.generate", sent) == []
    assert [(p["functionResponse"]["id"], p["functionResponse"]["name"]) for c in sent["contents"]
            for p in c["parts"] if "functionResponse" in p] == [("call_0", "lookup_order"), ("call_0", "issue_refund")]
