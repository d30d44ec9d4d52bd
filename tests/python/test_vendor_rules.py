"""The vendor rules the scripted model servers enforce refuse what the vendors
refuse: each row is a conversation a vendor answers with 400, and the rule
it breaks."""

import json

import pytest

import vendor_rules

SYS = {"role": "system", "content": "Be brief."}
USER = {"role": "user", "content": "go"}


def chat_calls(*ids):
    return {"role": "assistant", "content": None,
            "tool_calls": [{"id": i, "type": "function", "function": {"name": "f", "arguments": "{}"}} for i in ids]}


def chat_tool(i):
    return {"role": "tool", "tool_call_id": i, "content": "x"}


def uses(*ids):
    return {"role": "assistant", "content": [{"type": "tool_use", "id": i, "name": "f", "input": {}} for i in ids]}


def results(*ids, text=None):
    blocks = [{"type": "tool_result", "tool_use_id": i, "content": "x"} for i in ids]
    return {"role": "user", "content": ([{"type": "text", "text": text}] if text else []) + blocks}


def fcall(*ids):
    return {"role": "model", "parts": [{"functionCall": {"id": i, "name": "f", "args": {}}} for i in ids]}


def fresp(*ids):
    return {"role": "user", "parts": [{"functionResponse": {"id": i, "name": "f", "response": {}}} for i in ids]}


def item(kind, cid):
    return {"type": kind, "call_id": cid, **({"name": "f", "arguments": "{}"} if kind == "function_call"
                                             else {"output": "x"})}


def step(kind, cid):
    return ({"type": "function_call", "id": cid, "name": "f", "arguments": {}} if kind == "call"
            else {"type": "function_result", "call_id": cid, "name": "f", "result": "x"})


UTTER = {"type": "user_input", "content": [{"type": "text", "text": "go"}]}

# (family, body, a fragment of the broken rule)
BAD = [
    ("openai.chat", {"messages": [USER, chat_calls("a", "b"), chat_tool("a"), USER, chat_tool("b")]},
     "must be followed by tool messages"),
    ("openai.chat", {"messages": [USER, chat_tool("a")]}, "must be a response to a preceding message"),
    ("openai.chat", {"messages": [USER, {"role": "assistant", "content": None}, USER]}, "needs 'content'"),
    ("openai.chat", {"messages": [SYS, USER, chat_calls("a")]}, "without tool messages"),
    ("anthropic.messages", {"messages": [USER, uses("a", "b"), results("a"), results("b")]},
     "without tool_result blocks immediately after"),
    ("anthropic.messages", {"messages": [USER, uses("a"), results("a", text="and")]}, "must come first"),
    ("anthropic.messages", {"messages": [USER, results("z")]}, "unexpected tool_use_id"),
    ("anthropic.messages", {"messages": [USER, {"role": "assistant", "content": []}, USER]}, "non-empty content"),
    ("anthropic.messages", {"messages": [USER, {"role": "assistant", "content": ""}, USER]}, "must be non-empty"),
    ("openai.responses", {"input": [USER, item("function_call_output", "a")]}, "No tool call found"),
    ("openai.responses", {"input": [USER, item("function_call", "a")]}, "No tool output found"),
    ("openai.responses", {"input": [USER, {"type": "reasoning", "id": "rs_1", "summary": []}, USER]},
     "without its required following item"),
    ("google.generate", {"contents": [{"role": "user", "parts": [{"text": "go"}]}, fcall("a", "b"), fresp("a"),
                                      fresp("b")]}, "number of function response parts"),
    ("google.generate", {"contents": [fcall("a"), fresp("a")]}, "comes immediately after a user turn"),
    ("google.generate", {"contents": [{"role": "user", "parts": []}]}, "must not be empty"),
    ("google.generate", {"contents": [{"role": "user", "parts": [{"text": "go"}]}, fresp("a")]},
     "must follow a function call turn"),
    ("google.interactions", {"input": [UTTER, step("call", "a"), UTTER, step("result", "a")]},
     "without their results"),
    ("google.interactions", {"input": [UTTER, step("result", "a")]}, "answers no open function_call"),
]


@pytest.mark.parametrize("family, body, rule", BAD, ids=[f"{f}-{i}" for i, (f, _, _) in enumerate(BAD)])
def test_a_conversation_the_vendor_refuses_is_refused(family, body, rule):
    errors = vendor_rules.conversation_errors(family, body)
    assert any(rule in e for e in errors), errors
    refused = vendor_rules.refusal({"method": "POST", "path": "/x", "body": json.dumps(body)}, family)
    assert refused["status"] == 400 and rule in refused["body"]
