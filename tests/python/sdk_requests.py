"""The golden conversation of test_schema_provider (system text, an image, a
tool call after replayed reasoning, its result, two-way controls) sent
through each vendor's SDK, so a test can compare the body the SDK builds
with the engine's."""

import base64
import json

from google.genai import types as gtypes

from test_schema_provider import PNG

SYSTEM = "You are a weather bot.\n\nBe brief."
SCHEMA = {"type": "object", "properties": {"city": {"type": "string"}}}
DESCRIPTION = "Looks up the weather."
# The second tool: (name, description, parameters).
FORECAST = ("forecast", "Forecasts the weather.",
            {"type": "object", "properties": {"city": {"type": "string"}, "days": {"type": "integer"}},
             "required": ["city"]})
WEATHER_FORMAT = {"name": "weather", "schema": {"type": "object"}, "strict": True}


def _functions(shape):
    """Both tools, each given to `shape(name, description, parameters)`."""
    return [shape("lookup", DESCRIPTION, SCHEMA), shape(*FORECAST)]
CALL_ARGS = {"city": "Oslo"}
# The Gemini thought signatures of the golden conversation, as bytes.
THOUGHT_SIGNATURES = (b"tsig-0", b"tsig-1", b"tsig-2")


def _chat(c, stream):
    extra = {"stream": True, "stream_options": {"include_usage": True}} if stream else {}
    return c["openai"].chat.completions.create(
        model="gpt-4o-mini",
        messages=[
            {"role": "system", "content": "You are a weather bot."},
            {"role": "system", "content": "Be brief."},
            {"role": "user", "content": [
                {"type": "text", "text": "Weather?"},
                {"type": "image_url", "image_url": {"url": f"data:image/png;base64,{PNG}", "detail": "low"}}]},
            {"role": "assistant", "content": "Checking.", "tool_calls": [
                {"id": "call_1", "type": "function",
                 "function": {"name": "lookup", "arguments": json.dumps(CALL_ARGS, separators=(",", ":"))}}]},
            {"role": "tool", "tool_call_id": "call_1", "content": "sunny"}],
        max_completion_tokens=256, temperature=0.5,
        tools=_functions(lambda n, d, p: {"type": "function",
                                          "function": {"name": n, "description": d, "parameters": p}}),
        tool_choice={"type": "function", "function": {"name": "lookup"}}, parallel_tool_calls=False,
        reasoning_effort="low",
        response_format={"type": "json_schema", "json_schema": WEATHER_FORMAT},
        **extra)


def _anthropic(c, stream):
    return c["anthropic"].messages.create(
        model="claude-sonnet-4-5", max_tokens=2048,
        system=[{"type": "text", "text": SYSTEM, "cache_control": {"type": "ephemeral", "ttl": "1h"}}],
        messages=[
            {"role": "user", "content": [
                {"type": "text", "text": "Weather?"},
                {"type": "image", "source": {"type": "base64", "media_type": "image/png", "data": PNG}}]},
            {"role": "assistant", "content": [
                {"type": "thinking", "thinking": "Look it up.", "signature": "sig-1"},
                {"type": "text", "text": "Checking."},
                {"type": "tool_use", "id": "call_1", "name": "lookup", "input": CALL_ARGS}]},
            {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "call_1", "content": "sunny"}]}],
        tools=_functions(lambda n, d, p: {"name": n, "description": d, "input_schema": p}),
        tool_choice={"type": "auto", "disable_parallel_tool_use": True},
        thinking={"type": "enabled", "budget_tokens": 1024}, output_config={"effort": "high"},
        **({"stream": True} if stream else {}))


def _responses(c, stream):
    return c["openai"].responses.create(
        model="gpt-5-mini",
        input=[
            {"type": "message", "role": "system", "content": [{"type": "input_text", "text": "Be brief."}]},
            {"type": "message", "role": "user", "content": [
                {"type": "input_text", "text": "Weather?"},
                {"type": "input_image", "image_url": f"data:image/png;base64,{PNG}", "detail": "low"}]},
            {"type": "reasoning", "id": "rs_1", "summary": [{"type": "summary_text", "text": "Look it up."}],
             "encrypted_content": "enc-1"},
            {"type": "message", "role": "assistant", "content": "Checking."},
            {"type": "function_call", "call_id": "call_1", "name": "lookup",
             "arguments": json.dumps(CALL_ARGS, separators=(",", ":"))},
            {"type": "function_call_output", "call_id": "call_1", "output": "sunny"}],
        instructions="You are a weather bot.",
        tools=_functions(lambda n, d, p: {"type": "function", "name": n, "description": d, "parameters": p,
                                          "strict": False}),
        tool_choice={"type": "function", "name": "lookup"}, max_tool_calls=3,
        reasoning={"effort": "medium", "summary": "auto"},
        text={"format": {"type": "json_schema", **WEATHER_FORMAT}, "verbosity": "low"}, truncation="auto",
        include=["reasoning.encrypted_content"], previous_response_id="resp_0",
        **({"stream": True} if stream else {}))


def _generate(c, stream):
    mulled, first, last = THOUGHT_SIGNATURES
    contents = [
        gtypes.Content(role="user", parts=[
            gtypes.Part(text="Weather?"),
            gtypes.Part(inline_data=gtypes.Blob(mime_type="image/png", data=base64.b64decode(PNG)))]),
        gtypes.Content(role="model", parts=[
            gtypes.Part(text="Look it up.", thought=True, thought_signature=mulled),
            gtypes.Part(text="Checking."),
            gtypes.Part(function_call=gtypes.FunctionCall(id="call_1", name="lookup", args=CALL_ARGS),
                        thought_signature=first),
            gtypes.Part(text="", thought_signature=last)]),
        gtypes.Content(role="user", parts=[
            gtypes.Part(function_response=gtypes.FunctionResponse(id="call_1", name="lookup",
                                                                  response={"content": "sunny"}))])]
    config = gtypes.GenerateContentConfig(
        system_instruction=SYSTEM,
        tools=[gtypes.Tool(function_declarations=_functions(
            lambda n, d, p: gtypes.FunctionDeclaration(name=n, description=d, parameters_json_schema=p)))],
        tool_config=gtypes.ToolConfig(function_calling_config=gtypes.FunctionCallingConfig(
            mode="ANY", allowed_function_names=["lookup"])),
        safety_settings=[gtypes.SafetySetting(category="HARM_CATEGORY_HARASSMENT", threshold="BLOCK_ONLY_HIGH")],
        max_output_tokens=1024, temperature=0.5, response_mime_type="application/json",
        thinking_config=gtypes.ThinkingConfig(include_thoughts=True, thinking_budget=1024))
    models = c["genai"].models
    if stream:
        return list(models.generate_content_stream(model="gemini-2.5-flash", contents=contents, config=config))
    return models.generate_content(model="gemini-2.5-flash", contents=contents, config=config)


def _interactions(c, stream):
    mulled, first, last = (base64.b64encode(s).decode() for s in THOUGHT_SIGNATURES)
    result = c["genai"].interactions.create(
        model="gemini-2.5-flash",
        input=[
            {"type": "user_input", "content": [{"type": "text", "text": "Weather?"},
                                               {"type": "image", "data": PNG, "mime_type": "image/png"}]},
            {"type": "thought", "signature": mulled, "summary": [{"type": "text", "text": "Look it up."}]},
            {"type": "model_output", "content": [{"type": "text", "text": "Checking."}]},
            {"type": "thought", "signature": first},
            {"type": "function_call", "id": "call_1", "name": "lookup", "arguments": CALL_ARGS},
            {"type": "thought", "signature": last},
            {"type": "function_result", "call_id": "call_1", "name": "lookup", "result": "sunny"}],
        system_instruction=SYSTEM,
        tools=_functions(lambda n, d, p: {"type": "function", "name": n, "description": d, "parameters": p}),
        response_format={"type": "text", "mime_type": "application/json", "schema": {"type": "object"}},
        generation_config={"max_output_tokens": 1024, "temperature": 0.5, "thinking_level": "low",
                           "thinking_summaries": "auto",
                           "tool_choice": {"allowed_tools": {"mode": "any", "tools": ["lookup"]}}},
        store=False, **({"stream": True} if stream else {}))
    return list(result) if stream else result


BUILDERS = {"openai.chat": _chat, "anthropic.messages": _anthropic, "openai.responses": _responses,
            "google.generate": _generate, "google.interactions": _interactions}


def send(client_set: dict, family: str, stream: bool) -> None:
    """Sends the conversation; the reply does not matter, only what was sent."""
    try:
        BUILDERS[family](client_set, stream)
    except Exception:  # noqa: BLE001 - a recording mock may answer anything
        pass
