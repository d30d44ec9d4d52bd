"""Parallel tool calls through a model-and-tools graph in every family, on a
loopback server that refuses what the vendor refuses: streamed calls whose
argument pieces alternate are rebuilt exactly and run, and a call the token
limit cut never runs, while the conversation stays one the vendor accepts."""

import json
import pathlib
import sys

import pytest

import tarnel_engine as te

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
from mock_llm import MockServer  # noqa: E402

import provider_call_turns as turns  # noqa: E402
import provider_wire as wire  # noqa: E402
import sdk_wire  # noqa: E402

KEY = "sk-parallel-0123456789"
MODES = ["collect", "stream"]


class Weather(te.Tool):
    def __init__(self):
        super().__init__("get_weather", "The weather in a city",
                         {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})
        self.calls = []

    def execute(self, arguments):
        self.calls.append(arguments)
        return f"sunny in {arguments['city']}"


def agent(family, url):
    source = json.dumps({"version": 1, "id": "parallel", "revision": 1, "family": family,
                         "base_url": wire.base_url(family, url)})
    options = te.ProviderRuntimeOptions()
    options.api_key = KEY
    ctx = te.NodeContext(provider=te.SchemaProvider(te.load_provider_descriptor(source), options),
                         model=wire.MODELS[family])
    weather = Weather()
    ctx._pytools = [weather]
    definition = {"schema_version": 1, "name": "agent",
                  "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
                  "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"}],
                  "conditional_edges": [{"from": "agent", "condition": "has_tool_calls",
                                         "routes": {"true": "tools", "false": "__end__"}}]}
    return te.GraphEngine.compile(definition, ctx), weather


def run(family, first_turn, stream, typed=False):
    """Runs the graph on a server that answers `first_turn`, then a final
    text, with the question as JSON or (`typed`) as provider messages;
    returns (result, tool, request bodies)."""
    with MockServer(check=sdk_wire.vendor_check(family, KEY)) as server:
        final = (wire.sse_response(family, ["All ", "done."]) if stream
                 else wire.json_response(family, "All done."))
        server.script(wire.path(family, stream), first_turn, final)
        engine, weather = agent(family, server.url)
        if typed:
            config = te.RunConfig(thread_id="t", stream_mode=te.StreamMode.TOKENS)
            config.provider_messages = [te.ProviderMessage(te.ProviderRole.User, [te.Text("Weather?")])]
        else:
            config = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "Weather?"}]},
                                  stream_mode=te.StreamMode.TOKENS)
        result = engine.run_stream(config, lambda e: None) if stream else engine.run(config)
        bodies = [json.loads(r["body"]) for r in server.requests]
    assert result.status == te.RunStatus.Completed, result.error
    return result, weather, bodies


def wire_pairs(family, body):
    """The ids of the calls a request's model turns make and of the results
    its tool turns give, in order."""
    calls, results = [], []
    if family == "openai.chat":
        for m in body["messages"]:
            calls += [c["id"] for c in m.get("tool_calls") or []]
            results += [m["tool_call_id"]] if m["role"] == "tool" else []
    elif family == "anthropic.messages":
        for m in body["messages"]:
            blocks = m["content"] if isinstance(m["content"], list) else []
            calls += [b["id"] for b in blocks if b["type"] == "tool_use"]
            results += [b["tool_use_id"] for b in blocks if b["type"] == "tool_result"]
    elif family == "openai.responses":
        calls = [i["call_id"] for i in body["input"] if i.get("type") == "function_call"]
        results = [i["call_id"] for i in body["input"] if i.get("type") == "function_call_output"]
    elif family == "google.generate":
        parts = [p for c in body["contents"] for p in c["parts"]]
        calls = [p["functionCall"]["id"] for p in parts if "functionCall" in p]
        results = [p["functionResponse"]["id"] for p in parts if "functionResponse" in p]
    else:
        calls = [s["id"] for s in body["input"] if s["type"] == "function_call"]
        results = [s["call_id"] for s in body["input"] if s["type"] == "function_result"]
    return calls, results


def stored_pairs(messages):
    calls = [c["id"] for m in messages if m["role"] == "assistant" for c in m.get("tool_calls") or []]
    results = [m["tool_call_id"] for m in messages if m["role"] == "tool"]
    return calls, results


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_streamed_calls_whose_pieces_alternate_are_rebuilt_and_run(family):
    result, weather, bodies = run(family, turns.interleaved(family), stream=True)
    assert weather.calls == [{"city": "Paris"}, {"city": "Berlin"}]
    assert result.execution_trace == ["agent", "tools", "agent"]
    messages = result.output["channels"]["messages"]["value"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "tool", "assistant"]
    assert [(c["id"], json.loads(c["arguments"])) for c in messages[1]["tool_calls"]] == [
        ("call_a", {"city": "Paris"}), ("call_b", {"city": "Berlin"})]
    assert stored_pairs(messages) == (["call_a", "call_b"], ["call_a", "call_b"])
    assert wire_pairs(family, bodies[1]) == (["call_a", "call_b"], ["call_a", "call_b"])


@pytest.mark.parametrize("history", ["json", "typed"])
@pytest.mark.parametrize("mode", MODES)
@pytest.mark.parametrize("family", wire.FAMILIES)
def test_a_call_the_token_limit_cut_never_runs(family, mode, history):
    stream = mode == "stream"
    result, weather, bodies = run(family, turns.cut(family, stream), stream, typed=history == "typed")
    # The finished call runs; the cut one neither runs nor reaches the
    # conversation, so no later request names a call without its result.
    assert weather.calls == [{"city": "Paris"}]
    assert result.execution_trace == ["agent", "tools", "agent"]
    messages = result.output["channels"]["messages"]["value"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant"]
    assert messages[1]["content"] == turns.TEXT
    assert stored_pairs(messages) == (["call_a"], ["call_a"])
    assert wire_pairs(family, bodies[1]) == (["call_a"], ["call_a"])
    if history == "typed":
        # The typed reply keeps the cut call, marked as such.
        R = te.ProviderRole
        native = result.native_messages
        assert [m.role for m in native] == [R.User, R.Assistant, R.Tool, R.Assistant]
        cut = [p for p in native[1].parts if isinstance(p, te.InvalidToolCall)]
        assert [(p.id, p.reason) for p in cut] == [("call_b", te.InvalidToolCallReason.Truncated)]
        assert [p.id for p in native[1].parts if isinstance(p, te.ProviderToolCall)] == ["call_a"]


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_the_scripted_turns_are_what_the_vendor_sends(family):
    replies = [turns.interleaved(family), turns.cut(family, True)]
    events = [json.loads(line[6:]) for r in replies for chunk in r["chunks"] for line in chunk.split("\n")
              if line.startswith("data: ") and line != "data: [DONE]"]
    assert [e for doc in events for e in sdk_wire.reply_errors(family, doc, True)] == []
    assert sdk_wire.reply_errors(family, json.loads(turns.cut(family, False)["body"]), False) == []
