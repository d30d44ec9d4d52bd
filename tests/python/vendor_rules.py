"""The vendors' published rules for a valid conversation, judged on a whole
request body, per family: roles and turn order, every tool call answered
where the vendor wants its answer (by id or by name), results grouped as the
vendor requires, no empty turns the vendor refuses, and the options a vendor
takes only beside others (a stream's options, a tool choice with tools, one
way of setting thinking), and tools of names of their own. Every family, streamed and collected alike: a
streamed request is judged by the same rules on its body. The types of each
field are the SDKs' business (sdk_wire); these are the rules a body can
break with every field well typed, which the vendors answer with 400.

The scripted model servers (tests/support/mock_llm.py and what is built on
it) judge every request they receive with `refusal()`, so a test that sends
a conversation no vendor would take fails with the rule it broke.
"""

import json
import re
from typing import List, Optional

_PATHS = [
    (re.compile(r".*/chat/completions"), "openai.chat"),
    (re.compile(r".*/v1/messages"), "anthropic.messages"),
    (re.compile(r".*/responses"), "openai.responses"),
    (re.compile(r".*/models/[^/]+:(generateContent|streamGenerateContent)"), "google.generate"),
    (re.compile(r".*/interactions"), "google.interactions"),
]


def unique_tool_names(names, where="tools") -> List[str]:
    """Two tools of one name: the Messages API answers 400 "tools: Tool names
    must be unique.", and no vendor could say which one a call means."""
    return [f"{where}: Tool names must be unique ({n!r} is offered twice)."
            for n in sorted({n for n in names if names.count(n) > 1})]


def family_of(path: str) -> Optional[str]:
    """The family whose endpoint `path` is (query left out), or None."""
    path = path.split("?", 1)[0]
    return next((family for pattern, family in _PATHS if pattern.fullmatch(path)), None)


def error_response(family: str, status: int, message: str) -> dict:
    """The vendor's error reply, as its SDK reads it."""
    if family.startswith("openai"):
        doc = {"error": {"message": message, "type": "invalid_request_error", "param": None, "code": None}}
    elif family == "anthropic.messages":
        kind = "authentication_error" if status == 401 else "not_found_error" if status == 404 else "invalid_request_error"
        doc = {"type": "error", "error": {"type": kind, "message": message}}
    else:
        state = {400: "INVALID_ARGUMENT", 401: "UNAUTHENTICATED", 404: "NOT_FOUND"}[status]
        doc = {"error": {"code": status, "message": message, "status": state}}
    return {"status": status, "headers": {"content-type": "application/json"}, "body": json.dumps(doc)}


# ---- openai.chat: every assistant tool call is answered by a tool message
# right after it, before any other message; a tool message answers a call of
# the assistant message just before; an assistant message without calls
# carries content.

def _chat_options(body) -> List[str]:
    """Options the API takes only beside others: stream_options with a
    stream, tool_choice and parallel_tool_calls with tools."""
    errors = []
    if "stream_options" in body and body.get("stream") is not True:
        errors.append("stream_options: The 'stream_options' parameter is only allowed when 'stream' is enabled.")
    errors += [f"{key}: '{key}' is only allowed when 'tools' are specified."
               for key in ("tool_choice", "parallel_tool_calls") if key in body and not body.get("tools")]
    errors += unique_tool_names([(t.get("function") or {}).get("name") for t in body.get("tools") or []])
    return errors


def _chat(body) -> List[str]:
    messages = body.get("messages")
    if not isinstance(messages, list) or not messages:
        return ["messages: must be a non-empty array"]
    errors, seen, open_calls = _chat_options(body), set(), []
    for i, m in enumerate(messages):
        role = m.get("role")
        if open_calls and role != "tool":
            errors.append(f"messages[{i}]: an assistant message with 'tool_calls' must be followed by tool messages "
                          f"responding to each 'tool_call_id'; not answered: {', '.join(open_calls)}")
            open_calls = []
        if role == "tool":
            if m.get("tool_call_id") not in open_calls:
                errors.append(f"messages[{i}]: messages with role 'tool' must be a response to a preceding message "
                              f"with 'tool_calls' (tool_call_id {m.get('tool_call_id')!r})")
            else:
                open_calls.remove(m["tool_call_id"])
        elif role == "assistant":
            calls = m.get("tool_calls") or []
            if not calls and m.get("content") in (None, []):
                errors.append(f"messages[{i}]: an assistant message needs 'content' unless it has 'tool_calls'")
            for call in calls:
                if call.get("id") in seen:
                    errors.append(f"messages[{i}]: duplicate tool call id {call.get('id')!r}")
                seen.add(call.get("id"))
                open_calls.append(call.get("id"))
        elif role not in ("system", "developer", "user"):
            errors.append(f"messages[{i}]: invalid role {role!r}")
    if open_calls:
        errors.append(f"messages: tool calls without tool messages after them: {', '.join(open_calls)}")
    return errors


# ---- anthropic.messages: each tool_use has its tool_result in the one next
# message, a user message whose tool_result blocks come before anything
# else; a tool_result answers a tool_use of the message just before; no
# empty content but an optional final assistant turn; a request whose
# messages hold tool_use or tool_result blocks defines tools. With thinking
# on, an assistant turn that uses a tool starts with its thinking, and
# thinking goes back signed.

def _blocks(message):
    content = message.get("content")
    return [{"type": "text", "text": content}] if isinstance(content, str) else content or []


def _thinking_options(body) -> List[str]:
    """What the Messages API wants of a request that thinks: a budget of at
    least 1024 tokens, below max_tokens; no forced tool use; temperature 1
    at most, no top_k."""
    thinking = body.get("thinking") or {}
    errors = []
    if thinking.get("type") not in ("enabled", "adaptive"):
        return errors
    budget = thinking.get("budget_tokens")
    if thinking["type"] == "enabled":
        if not isinstance(budget, int) or budget < 1024:
            errors.append("thinking.enabled.budget_tokens: Input should be greater than or equal to 1024")
        elif isinstance(body.get("max_tokens"), int) and body["max_tokens"] <= budget:
            errors.append("max_tokens: `max_tokens` must be greater than `thinking.budget_tokens`")
    if (body.get("tool_choice") or {}).get("type") in ("any", "tool"):
        errors.append("tool_choice: Thinking may not be enabled when tool_choice forces tool use.")
    if body.get("temperature", 1) != 1 or "top_k" in body:
        errors.append("temperature: `temperature` may only be set to 1 when thinking is enabled, and `top_k` not "
                      "at all")
    return errors


def thinking_errors(body) -> List[str]:
    """The Messages API's thinking rules a request body breaks."""
    thinking_on = (body.get("thinking") or {}).get("type") in ("enabled", "adaptive")
    errors = _thinking_options(body)
    for i, message in enumerate(body.get("messages") or []):
        blocks = message.get("content")
        if message.get("role") != "assistant" or not isinstance(blocks, list) or not blocks:
            continue
        if thinking_on and any(b.get("type") == "tool_use" for b in blocks) and \
                blocks[0].get("type") not in ("thinking", "redacted_thinking"):
            errors.append(f"messages[{i}]: a tool_use turn must start with thinking while thinking is on")
        errors += [f"messages[{i}].content[{k}]: a thinking block goes back with its signature"
                   for k, b in enumerate(blocks) if b.get("type") == "thinking" and not b.get("signature")]
    return errors


def _anthropic(body) -> List[str]:
    messages = body.get("messages")
    if not isinstance(messages, list) or not messages:
        return ["messages: at least one message is required"]
    errors, seen, asked = [], set(), []
    for i, m in enumerate(messages):
        role, blocks = m.get("role"), _blocks(m)
        if role not in ("user", "assistant"):
            errors.append(f"messages.{i}.role: must be 'user' or 'assistant', not {role!r}")
        if not blocks and not (role == "assistant" and i == len(messages) - 1):
            errors.append(f"messages.{i}: all messages must have non-empty content except for the optional final "
                          "assistant message")
        if any(b.get("type") == "text" and not b.get("text") for b in blocks):
            errors.append(f"messages.{i}: text content blocks must be non-empty")
        results = [b.get("tool_use_id") for b in blocks if b.get("type") == "tool_result"]
        if asked:
            missing = [c for c in asked if c not in results]
            if role != "user" or missing:
                errors.append(f"messages.{i}: tool_use ids were found without tool_result blocks immediately after: "
                              f"{', '.join(missing or asked)}. Each tool_use block must have a corresponding "
                              "tool_result block in the next message.")
        kinds = [b.get("type") for b in blocks]
        if results and kinds[:len(results)] != ["tool_result"] * len(results):
            errors.append(f"messages.{i}: tool_result blocks must come first in the content, before any other block")
        for r in results:
            if r not in asked:
                errors.append(f"messages.{i}: unexpected tool_use_id {r!r} in tool_result blocks: each tool_result "
                              "block must have a corresponding tool_use block in the previous message")
        if len(set(results)) != len(results):
            errors.append(f"messages.{i}: each tool_use_id may be answered only once")
        asked = [b.get("id") for b in blocks if b.get("type") == "tool_use"] if role == "assistant" else []
        for c in asked:
            if c in seen:
                errors.append(f"messages.{i}: tool_use ids must be unique ({c!r})")
            seen.add(c)
    if asked:
        errors.append(f"messages: tool_use ids were found without tool_result blocks immediately after: "
                      f"{', '.join(asked)}")
    if not body.get("tools") and any(b.get("type") in ("tool_use", "tool_result")
                                     for m in messages for b in _blocks(m)):
        errors.append("Requests which include `tool_use` or `tool_result` blocks must define tools.")
    if body.get("tool_choice") and not body.get("tools"):
        errors.append("tool_choice: tool_choice may only be specified while providing tools")
    errors += unique_tool_names([t.get("name") for t in body.get("tools") or []])
    return errors + thinking_errors(body)


# ---- openai.responses: a function_call_output names a function_call before
# it; every function_call has its output; a reasoning item comes with the
# item that follows it in the model's turn; no two items share an id. In a
# conversation whose model reasons (reasoning items in it), each model turn
# of the current tool loop that calls a function brings its reasoning item
# before the call.

def _model_turns(items, is_model):
    """(index, items) of each run of model items in `items`."""
    turns, start = [], None
    for i, item in enumerate(items + [{}]):
        if is_model(item) and i < len(items):
            start = i if start is None else start
        elif start is not None:
            turns.append((start, items[start:i]))
            start = None
    return turns


def _said_by_model(item):
    return item.get("type") in ("reasoning", "function_call") or item.get("role") == "assistant"


def _responses_reasoning(items) -> List[str]:
    if not any(i.get("type") == "reasoning" for i in items):
        return []
    users = [n for n, i in enumerate(items) if i.get("type", "message") == "message" and i.get("role") == "user"]
    loop = items[users[-1] + 1:] if users else items
    errors = []
    for start, turn in _model_turns(loop, _said_by_model):
        kinds = [i.get("type") for i in turn]
        if "function_call" in kinds and "reasoning" not in kinds[:kinds.index("function_call")]:
            call = turn[kinds.index("function_call")]
            errors.append(f"input: Item {call.get('call_id')!r} of type 'function_call' was provided without its "
                          "required 'reasoning' item.")
    return errors

def _responses_options(body) -> List[str]:
    """A tool choice only beside the tools it chooses from."""
    errors = unique_tool_names([t.get("name") for t in body.get("tools") or []])
    if "tool_choice" in body and not body.get("tools"):
        errors.append("tool_choice: Tool choice is set, and 'tools' holds no tool to choose from.")
    return errors


def _responses(body) -> List[str]:
    items = body.get("input")
    if isinstance(items, str):
        return _responses_options(body)
    if not isinstance(items, list):
        return ["input: must be a string or a list of items"]
    stateful = bool(body.get("previous_response_id"))
    errors, calls, answered = _responses_options(body), [], set()
    for i, item in enumerate(items):
        kind = item.get("type", "message")
        if kind == "function_call":
            if item.get("call_id") in calls:
                errors.append(f"input[{i}]: duplicate function call call_id {item.get('call_id')!r}")
            calls.append(item.get("call_id"))
        elif kind == "function_call_output":
            call_id = item.get("call_id")
            if call_id in answered:
                errors.append(f"input[{i}]: duplicate output for function call {call_id!r}")
            elif call_id not in calls and not stateful:
                errors.append(f"input[{i}]: No tool call found for function call output with call_id {call_id}.")
            answered.add(call_id)
        elif kind == "reasoning":
            following = items[i + 1] if i + 1 < len(items) else {}
            if not (following.get("type") == "function_call" or following.get("role") == "assistant"):
                errors.append(f"input[{i}]: Item {item.get('id')!r} of type 'reasoning' was provided without its "
                              "required following item.")
        elif kind == "message" and item.get("role") not in ("user", "assistant", "system", "developer"):
            errors.append(f"input[{i}]: invalid role {item.get('role')!r}")
    errors += [f"input: No tool output found for function call {c}." for c in calls if c not in answered]
    ids = [i["id"] for i in items if i.get("id")]
    errors += [f"input: Duplicate item found with id {d}." for d in sorted({d for d in ids if ids.count(d) > 1})]
    return errors + _responses_reasoning(items)


# ---- google.generate: a function call turn comes right after a user turn,
# and the next turn is one user turn holding as many function responses as
# the call turn has calls, naming them; no empty turns. In a conversation
# whose model signs its thoughts (a thoughtSignature in it), each call turn
# since the user last spoke carries its signature on its first call.

def _signature_errors(contents) -> List[str]:
    if not any("thoughtSignature" in p for c in contents for p in c.get("parts") or []):
        return []
    spoke = [i for i, c in enumerate(contents) if c.get("role", "user") == "user"
             and any("text" in p for p in c.get("parts") or [])]
    errors = []
    for i, c in enumerate(contents[spoke[-1] if spoke else 0:], spoke[-1] if spoke else 0):
        calls = [p for p in c.get("parts") or [] if "functionCall" in p]
        if c.get("role") == "model" and calls and "thoughtSignature" not in calls[0]:
            errors.append(f"contents[{i}]: Function call is missing a thought_signature in functionCall parts "
                          f"(function call {calls[0]['functionCall'].get('name')!r}).")
    return errors

def _generate_options(body) -> List[str]:
    """generationConfig and toolConfig: a thinking level or the older
    thinking budget, never both; a function-calling config only beside
    function declarations, its allowed function names only in the modes
    that force a call."""
    errors = []
    thinking = (body.get("generationConfig") or {}).get("thinkingConfig") or {}
    if "thinkingLevel" in thinking and "thinkingBudget" in thinking:
        errors.append("generationConfig.thinkingConfig: You cannot use both thinking_level and the legacy "
                      "thinking_budget parameter in the same request.")
    calling = (body.get("toolConfig") or {}).get("functionCallingConfig") or {}
    declared = [d.get("name") for t in body.get("tools") or [] for d in t.get("functionDeclarations") or []]
    if "toolConfig" in body and not declared:
        errors.append("toolConfig: Function calling config is set without function_declarations.")
    errors += unique_tool_names(declared, "tools[0].function_declarations")
    if calling.get("allowedFunctionNames") and calling.get("mode") not in ("ANY", "VALIDATED"):
        errors.append("toolConfig.functionCallingConfig: allowed_function_names may only be set when the mode is "
                      "ANY or VALIDATED")
    return errors


def _generate(body) -> List[str]:
    contents = body.get("contents")
    if not isinstance(contents, list) or not contents:
        return ["contents: must not be empty"]
    errors, calls = _generate_options(body), None
    for i, c in enumerate(contents):
        role, parts = c.get("role", "user"), c.get("parts") or []
        if role not in ("user", "model"):
            errors.append(f"contents[{i}].role: must be 'user' or 'model', not {role!r}")
        if not parts:
            errors.append(f"contents[{i}].parts: must not be empty")
        responses = [p["functionResponse"] for p in parts if "functionResponse" in p]
        if calls is not None:
            names = sorted(r.get("name", "") for r in responses)
            if role != "user" or len(responses) != len(calls) or names != sorted(n for _, n in calls):
                errors.append(f"contents[{i}]: Please ensure that the number of function response parts is equal to "
                              "the number of function call parts of the function call turn (and that they name its "
                              f"calls): {len(calls)} calls, {len(responses)} responses")
            ids = {cid for cid, _ in calls if cid}
            errors += [f"contents[{i}]: function response id {r['id']!r} answers no call of the call turn"
                       for r in responses if r.get("id") and ids and r["id"] not in ids]
        elif responses:
            errors.append(f"contents[{i}]: function response parts must follow a function call turn")
        errors += [f"contents[{i}]: a function response's 'response' must be an object"
                   for r in responses if not isinstance(r.get("response"), dict)]
        made = [(p["functionCall"].get("id"), p["functionCall"].get("name")) for p in parts if "functionCall" in p]
        if made and (i == 0 or contents[i - 1].get("role", "user") != "user"):
            errors.append(f"contents[{i}]: Please ensure that function call turn comes immediately after a user turn "
                          "or after a function response turn.")
        calls = made if made and role == "model" else None
    if calls:
        errors.append("contents: the function call turn is not followed by its function responses")
    return errors + _signature_errors(contents)


# ---- google.interactions: a function_result answers an earlier
# function_call by call_id, once; a model turn's calls are all answered
# before the user speaks again or the model starts its next turn.

_MODEL_STEPS = ("model_output", "thought", "function_call")


def _interactions_options(body) -> List[str]:
    """A tool choice only beside the tools it chooses from."""
    errors = unique_tool_names([t.get("name") for t in body.get("tools") or []])
    if "tool_choice" in (body.get("generation_config") or {}) and not body.get("tools"):
        errors.append("generation_config.tool_choice: a tool choice is set without tools.")
    return errors


def _interactions(body) -> List[str]:
    steps = body.get("input")
    if isinstance(steps, str):
        return _interactions_options(body)
    if not isinstance(steps, list) or not steps:
        return ["input: must not be empty"]
    stateful = bool(body.get("previous_interaction_id"))
    errors, seen, open_calls, answering = _interactions_options(body), set(), [], False
    for i, step in enumerate(steps):
        kind = step.get("type")
        if kind == "function_result":
            call_id = step.get("call_id")
            if call_id in open_calls:
                open_calls.remove(call_id)
            elif not (stateful and call_id not in seen):
                errors.append(f"input[{i}]: function_result {call_id!r} answers no open function_call")
            answering = True
            continue
        if open_calls and (kind == "user_input" or (kind in _MODEL_STEPS and answering)):
            errors.append(f"input[{i}]: function calls without their results: {', '.join(open_calls)}")
            open_calls = []
        answering = False
        if kind == "function_call":
            if step.get("id") in seen:
                errors.append(f"input[{i}]: duplicate function_call id {step.get('id')!r}")
            seen.add(step.get("id"))
            open_calls.append(step.get("id"))
        elif kind == "user_input" and not step.get("content"):
            errors.append(f"input[{i}]: a user_input step needs content")
    if open_calls:
        errors.append(f"input: function calls without their results: {', '.join(open_calls)}")
    return errors


_RULES = {"openai.chat": _chat, "anthropic.messages": _anthropic, "openai.responses": _responses,
          "google.generate": _generate, "google.interactions": _interactions}


def conversation_errors(family: str, body) -> List[str]:
    """The rules of `family`'s vendor that the request body (a JSON text or
    its parsed object) breaks; empty when its conversation is valid."""
    if isinstance(body, (str, bytes)):
        try:
            body = json.loads(body)
        except ValueError:
            return ["the body is not JSON"]
    if not isinstance(body, dict):
        return ["the body is not a JSON object"]
    return _RULES[family](body)


def refusal(request, family: Optional[str] = None) -> Optional[dict]:
    """The vendor's 400 for a recorded request whose conversation breaks its
    family's rules (the family from the path unless given); None when the
    conversation is valid or the path is no model endpoint."""
    family = family or family_of(request["path"])
    if family is None or request.get("method", "POST") != "POST":
        return None
    errors = conversation_errors(family, request["body"])
    return error_response(family, 400, "; ".join(errors)[:2000]) if errors else None
