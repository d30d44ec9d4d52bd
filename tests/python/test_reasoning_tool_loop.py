"""A model -> tool -> model loop in every family, with a first reply that
reasons (signed where the vendor signs), run as the quickstart runs it. Every
request the mock receives passes the vendor's request types and rules, and
the second one hands the reply back exactly as the vendor sent it, its
reasoning and signatures included: JSON or typed input, collected or
streamed, straight to the provider or through an interposition controller.
The thread's next message hands its earlier replies back the same way.
Where the engine no longer holds the reply (a resume in another process
without a native archive), the request leaves the reasoning out and keeps
the rest (a Gemini call then carries the placeholder signature)."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
from mock_llm import MockServer  # noqa: E402

import provider_replies as replies  # noqa: E402
import provider_wire as wire  # noqa: E402
import sdk_wire  # noqa: E402
import tarnel_engine as te  # noqa: E402
from context_helpers import epoch  # noqa: E402
from test_schema_provider import descriptor  # noqa: E402
from test_wire_conformance import KEY, _replayed_turn, _vendor_turn, engine_provider, mismatches  # noqa: E402

QUESTION = "Weather in Paris?"
ANSWER = "Sunny in Paris."
OWNER = "tenant"

# What each family needs for its reasoning to be checked: thinking on for the
# Messages API (so a tool turn without its thinking is refused), a Responses
# conversation the vendor does not store (so reasoning can only come back
# encrypted).
CONTROLS = {"anthropic.messages": {"thinking_budget": 1024}, "openai.responses": {"store": False}}


class Weather(te.Tool):
    def __init__(self):
        super().__init__("get_weather", "Looks the weather up",
                         {"type": "object", "properties": {"city": {"type": "string"}}, "required": ["city"]})

    def execute(self, arguments):
        return "sunny in " + arguments["city"]


def agent_engine(family, url, controls, store=None, gated=False):
    ctx = te.NodeContext(provider=engine_provider(te, family, url), model=wire.MODELS[family])
    ctx._pytools = [Weather()]
    definition = {
        "schema_version": 1, "name": "weather",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call", "config": {"controls": controls}}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"}],
        "conditional_edges": [{"from": "agent", "condition": "has_tool_calls",
                               "routes": {"true": "tools", "false": "__end__"}}],
    }
    if gated:
        definition["interrupt_before"] = ["tools"]
    return te.GraphEngine.compile(definition, ctx, store)


def script(server, family, stream):
    if stream:
        first, last = replies.sse_response(family), wire.sse_response(family, ["Sunny ", "in Paris."])
    else:
        first, last = replies.json_response(family), wire.json_response(family, ANSWER)
    server.script(wire.path(family, stream), first, last)


def run_config(form):
    config = te.RunConfig(thread_id="t")
    if form == "json":
        config.input = {"messages": [{"role": "user", "content": QUESTION}]}
    else:
        config.provider_messages = [te.ProviderMessage(te.ProviderRole.User, [te.Text(QUESTION)], "q1")]
    return config


def interposed(engine, family, url):
    controller = te.RuntimeInterpositionController(engine_provider(te, family, url), te.InMemoryContextStore(),
                                                   te.InMemoryProviderDispatchReceiptStore(), "weather/v1")
    controller.activate(OWNER, epoch())
    engine.set_runtime_interposition(controller)


def wire_server(family):
    """A mock that answers as the family's vendor and refuses what it refuses."""
    return MockServer(check=sdk_wire.vendor_check(family, KEY))


def bodies(server):
    return [r["body"] for r in server.requests]


def check_include(family, sent):
    """A Responses conversation the vendor does not store asks for its reasoning encrypted."""
    for body in sent:
        doc = json.loads(body)
        if family == "openai.responses":
            assert doc["store"] is False and "reasoning.encrypted_content" in doc["include"]
        else:
            assert "include" not in doc


CASES = [(family, form, mode, route) for family in wire.FAMILIES for form in ("json", "typed")
         for mode in ("collect", "stream") for route in ("direct", "interposed")]


@pytest.mark.parametrize("family, form, mode, route", CASES, ids=["-".join(c) for c in CASES])
def test_a_tool_loop_hands_the_reasoning_back_as_the_vendor_sent_it(family, form, mode, route):
    stream = mode == "stream"
    with wire_server(family) as server:
        script(server, family, stream)
        engine = agent_engine(family, server.url, CONTROLS.get(family, {}))
        if route == "interposed":
            interposed(engine, family, server.url)
        config = run_config(form)
        if stream:
            config.stream_mode = te.StreamMode.TOKENS
            result = engine.run_stream(config, lambda event: None)
        else:
            result = engine.run(config)
        sent = bodies(server)
    assert result.status == te.RunStatus.Completed
    messages = result.output["channels"]["messages"]["value"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant"]
    assert messages[2]["content"] == "sunny in Paris" and messages[3]["content"] == ANSWER
    assert len(sent) == 2
    check_include(family, sent)
    assert mismatches(_replayed_turn(family, sent[1]), _vendor_turn(family)) == []


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_the_next_message_of_a_thread_hands_the_earlier_reasoning_back(family):
    with wire_server(family) as server:
        server.script(wire.path(family), replies.json_response(family), wire.json_response(family, ANSWER),
                      wire.json_response(family, "Sunny tomorrow too."))
        engine = agent_engine(family, server.url, CONTROLS.get(family, {}), te.InMemoryCheckpointStore())
        assert engine.run(run_config("json")).status == te.RunStatus.Completed
        follow = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "And tomorrow?"}]},
                              resume_if_exists=True)
        result = engine.run(follow)
        sent = bodies(server)
    assert result.status == te.RunStatus.Completed and len(sent) == 3
    assert [m["role"] for m in result.output["channels"]["messages"]["value"]] == [
        "user", "assistant", "tool", "assistant", "user", "assistant"]
    check_include(family, sent)
    expected, replayed = _vendor_turn(family), _replayed_turn(family, sent[2])
    if isinstance(expected, list):
        replayed = replayed[:len(expected)]  # the tool turn, before the answer that followed it
    assert mismatches(replayed, expected) == []


# ----- a resume in another process, without the native archive

RESUME = """
import json, sys
sys.path.insert(0, {tests!r})
import tarnel_engine as te
from test_reasoning_tool_loop import agent_engine
engine = agent_engine({family!r}, {url!r}, {controls!r}, te.SqliteCheckpointStore({db!r}), gated=True)
result = engine.resume("t")
print(json.dumps([str(result.status), result.output["channels"]["messages"]["value"][-1]]))
"""


def resume_elsewhere(family, url, controls, db):
    """Resumes the gated thread "t" of the SQLite file `db` in a child process."""
    code = RESUME.format(tests=str(pathlib.Path(__file__).parent), family=family, url=url, controls=controls, db=db)
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy(),
                          timeout=120)


def without_reasoning(family, turn):
    """The vendor's turn less what only the engine that received it can replay."""
    if family == "anthropic.messages":
        return [b for b in turn if b["type"] not in ("thinking", "redacted_thinking")]
    if family == "google.generate":
        # A call whose signature is gone carries the placeholder Google documents.
        return [{k: v for k, v in p.items() if k != "thoughtSignature"} |
                ({"thoughtSignature": "skip_thought_signature_validator"} if "functionCall" in p else {})
                for p in turn if not p.get("thought")]
    if family in ("google.interactions", "openai.responses"):
        return [s for s in turn if s["type"] not in ("thought", "reasoning")]
    return turn


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_a_resume_in_another_process_without_the_archive_leaves_the_reasoning_out(family, tmp_path):
    # Thinking stays off for the Messages API here: it refuses a tool turn
    # whose thinking is gone while thinking is on.
    controls = {k: v for k, v in CONTROLS.get(family, {}).items() if k != "thinking_budget"}
    db = str(tmp_path / "cp.db")
    with wire_server(family) as server:
        script(server, family, False)
        first = agent_engine(family, server.url, controls, te.SqliteCheckpointStore(db), gated=True)
        assert first.run(run_config("json")).status == te.RunStatus.Interrupted
        done = resume_elsewhere(family, server.url, controls, db)
        sent = bodies(server)
    assert done.returncode == 0, done.stderr
    status, last = json.loads(done.stdout.strip().splitlines()[-1])
    assert status.endswith("Completed") and last == {"role": "assistant", "content": ANSWER}
    assert len(sent) == 2
    check_include(family, sent)
    replayed = _replayed_turn(family, sent[1])
    assert mismatches(replayed, without_reasoning(family, _vendor_turn(family))) == []


def test_a_python_node_reads_a_conversation_with_stored_reasoning():
    from test_graph_runs import compile_graph
    seen = {}

    def look(inp):
        seen["messages"] = inp.state.get_provider_messages()

    engine = compile_graph({"look": look}, [("__start__", "look")])
    stored = [{"role": "user", "content": QUESTION}, {"role": "assistant", "content": ANSWER, "reasoning": "mull"}]
    engine.run(te.RunConfig(thread_id="t", input={"messages": stored}))
    assert [(m.role, [type(p).__name__ for p in m.parts]) for m in seen["messages"]] == [
        (te.ProviderRole.User, ["Text"]), (te.ProviderRole.Assistant, ["Text"])]


INCLUDE = te.ResponsesInclude
ENCRYPTED, SOURCES = "reasoning.encrypted_content", "web_search_call.action.sources"
INCLUDE_CASES = [  # (store from, store, the caller's include, the include sent)
    ("control", None, None, None),
    ("control", True, None, None),
    ("control", True, [INCLUDE.WebSearchSources], [SOURCES]),
    ("control", False, None, [ENCRYPTED]),
    ("control", False, [], [ENCRYPTED]),
    ("control", False, [INCLUDE.WebSearchSources], [SOURCES, ENCRYPTED]),
    ("control", False, [INCLUDE.ReasoningEncryptedContent, INCLUDE.WebSearchSources], [ENCRYPTED, SOURCES]),
    ("default", False, None, [ENCRYPTED]),
]


@pytest.mark.parametrize("where, store, include, sent", INCLUDE_CASES)
def test_an_unstored_responses_conversation_asks_for_its_reasoning_encrypted(where, store, include, sent):
    defaults, controls = te.SchemaProviderDefaults(), te.ProviderControls()
    if where == "default":
        defaults.responses_store = store
    else:
        controls.store = store
    controls.responses_include = include
    p = te.SchemaProvider(descriptor(te, "openai.responses"), defaults=defaults)
    user = te.ProviderMessage(te.ProviderRole.User, [te.Text(QUESTION)])
    body = json.loads(p.prepare(te.make_provider_request(p, "gpt-5-mini", [user], controls=controls)).encoded_body)
    assert body.get("include") == sent
