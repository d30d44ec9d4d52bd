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
THINKING = {"thinking": {"type": "enabled", "budget_tokens": 1024}}
THOUGHT = {"type": "thinking", "thinking": "mull", "signature": "sig"}
REASONING = {"type": "reasoning", "id": "rs_1", "summary": [], "encrypted_content": "enc"}
SAID = {"role": "assistant", "content": "ok"}
ASKED = {"role": "user", "parts": [{"text": "go"}]}


def thought(message, block=THOUGHT):
    return {**message, "content": [block, *message["content"]]}


def signed(turn, k=0):
    """A call turn whose k-th part carries the thought signature."""
    return {**turn, "parts": [{**p, "thoughtSignature": "c2ln"} if n == k else p for n, p in enumerate(turn["parts"])]}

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
    # reasoning
    ("anthropic.messages", {**THINKING, "messages": [USER, uses("a"), results("a")]}, "must start with thinking"),
    ("anthropic.messages", {**THINKING, "messages": [USER, thought(uses("a"), {**THOUGHT, "signature": ""}),
                                                     results("a")]}, "with its signature"),
    ("openai.responses", {"input": [USER, item("function_call", "a"), REASONING, item("function_call_output", "a")]},
     "without its required following item"),
    ("openai.responses", {"input": [USER, REASONING, item("function_call", "a"), item("function_call_output", "a"),
                                    item("function_call", "b"), item("function_call_output", "b")]},
     "without its required 'reasoning' item"),
    ("openai.responses", {"input": [USER, REASONING, SAID, USER, REASONING, SAID]}, "Duplicate item found"),
    ("google.generate", {"contents": [ASKED, signed(fcall("a")), fresp("a"), fcall("b"), fresp("b")]},
     "missing a thought_signature"),
    ("google.generate", {"contents": [ASKED, signed(fcall("a", "b"), 1), fresp("a", "b")]},
     "missing a thought_signature"),
]

# Options a vendor takes only beside others, in each family's streamed and
# collected bodies.
TOOLS = [{"type": "function", "function": {"name": "f", "parameters": {"type": "object"}}}]
STREAMED = {"stream": True, "stream_options": {"include_usage": True}}
BAD += [
    ("openai.chat", {"messages": [USER], "stream_options": {"include_usage": True}}, "only allowed when 'stream'"),
    ("openai.chat", {"messages": [USER], **STREAMED, "parallel_tool_calls": False}, "only allowed when 'tools'"),
    ("openai.chat", {"messages": [USER], "tool_choice": "required"}, "only allowed when 'tools'"),
    ("anthropic.messages", {"messages": [USER], "stream": True, "tool_choice": {"type": "auto"}},
     "while providing tools"),
    ("anthropic.messages", {"messages": [USER], "tool_choice": {"type": "none"}}, "while providing tools"),
    ("anthropic.messages", {"messages": [USER, uses("a"), results("a")]}, "blocks must define tools"),
    ("anthropic.messages", {"messages": [USER, uses("a"), results("a")], "stream": True, "tools": []},
     "blocks must define tools"),
    ("anthropic.messages", {"messages": [USER, SAID, results("a")]}, "blocks must define tools"),
    ("anthropic.messages", {"messages": [USER], "max_tokens": 4096, "thinking": {"type": "enabled",
                                                                                 "budget_tokens": 512}},
     "greater than or equal to 1024"),
    ("anthropic.messages", {"messages": [USER], "max_tokens": 1024, **THINKING}, "must be greater than"),
    ("anthropic.messages", {"messages": [USER], "max_tokens": 4096, **THINKING, "tools": [{"name": "f"}],
                            "tool_choice": {"type": "any"}}, "forces tool use"),
    ("anthropic.messages", {"messages": [USER], "max_tokens": 4096, "stream": True, **THINKING,
                            "temperature": 0.2}, "only be set to 1"),
    ("google.generate", {"contents": [ASKED], "generationConfig": {"thinkingConfig": {
        "thinkingBudget": 1024, "thinkingLevel": "low"}}}, "cannot use both"),
    ("google.generate", {"contents": [ASKED], "toolConfig": {"functionCallingConfig": {
        "mode": "AUTO", "allowedFunctionNames": ["f"]}}}, "only be set when the mode is ANY"),
]

# Conversations the vendors take that the rules above must not refuse:
# reasoning of earlier tool loops may be gone.
GOOD = [
    ("anthropic.messages", {**THINKING, "messages": [USER, thought(uses("a")), results("a"), SAID, USER,
                                                     thought(uses("b")), results("b")], "tools": [{"name": "f"}]}),
    ("openai.responses", {"input": [USER, item("function_call", "a"), item("function_call_output", "a"), SAID, USER,
                                    REASONING, SAID, item("function_call", "b"), item("function_call_output", "b")]}),
    ("google.generate", {"contents": [ASKED, fcall("a"), fresp("a"), {"role": "model", "parts": [{"text": "ok"}]},
                                      ASKED, signed(fcall("b", "c")), fresp("b", "c")]}),
    # streamed, with the options that go with it
    ("openai.chat", {"messages": [USER, chat_calls("a"), chat_tool("a")], **STREAMED, "tools": TOOLS,
                     "tool_choice": "auto", "parallel_tool_calls": False}),
    ("anthropic.messages", {"messages": [USER, thought(uses("a")), results("a")], "stream": True, "max_tokens": 4096,
                            **THINKING, "tools": [{"name": "f"}], "tool_choice": {"type": "auto"}}),
    ("openai.responses", {"input": [USER, REASONING, item("function_call", "a"), item("function_call_output", "a")],
                          "stream": True}),
    ("google.generate", {"contents": [ASKED, signed(fcall("a")), fresp("a")], "generationConfig": {
        "thinkingConfig": {"thinkingLevel": "low"}}, "tools": [{"functionDeclarations": [{"name": "f"}]}],
        "toolConfig": {"functionCallingConfig": {"mode": "ANY", "allowedFunctionNames": ["f"]}}}),
    ("google.interactions", {"input": [UTTER, step("call", "a"), step("result", "a")], "stream": True}),
    # a tool round in a request that offers no tools: the Messages API wants
    # the tools declared (none may be called, thinking on or off); the other
    # vendors take the conversation as it is
    ("anthropic.messages", {**THINKING, "max_tokens": 4096, "messages": [USER, thought(uses("a")), results("a")],
                            "tools": [{"name": "f", "input_schema": {"type": "object"}}],
                            "tool_choice": {"type": "none"}}),
    ("openai.chat", {"messages": [USER, chat_calls("a"), chat_tool("a")]}),
    ("openai.responses", {"input": [USER, item("function_call", "a"), item("function_call_output", "a")]}),
    ("google.generate", {"contents": [ASKED, fcall("a"), fresp("a")]}),
    ("google.interactions", {"input": [UTTER, step("call", "a"), step("result", "a")]}),
]


@pytest.mark.parametrize("family, body, rule", BAD, ids=[f"{f}-{i}" for i, (f, _, _) in enumerate(BAD)])
def test_a_conversation_the_vendor_refuses_is_refused(family, body, rule):
    errors = vendor_rules.conversation_errors(family, body)
    assert any(rule in e for e in errors), errors
    refused = vendor_rules.refusal({"method": "POST", "path": "/x", "body": json.dumps(body)}, family)
    assert refused["status"] == 400 and rule in refused["body"]


@pytest.mark.parametrize("family, body", GOOD, ids=[f"{f}-{i}" for i, (f, _) in enumerate(GOOD)])
def test_a_conversation_the_vendor_takes_is_taken(family, body):
    assert vendor_rules.conversation_errors(family, body) == []
