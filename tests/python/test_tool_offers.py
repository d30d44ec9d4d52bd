"""What a request offers the model of its tools, in every family: a tool
choice or function-calling config goes out only beside tools (a choice that
forces a call with nothing to call is refused before sending, one that
means nothing without tools is left out); two tools of one name are refused
before anything runs or is sent (at compile time for a graph's tools, at
prepare time for a request made straight on the provider); and a tool loop
whose call turn was made with thinking off, closed by a call with thinking
on, is refused with what happened and the ways on, which complete. Every
request that was sound is the body it was before (a table encoded by the
build before these rules)."""

import copy
import json
import pathlib

import pytest

import provider_wire as wire
import sdk_wire
import tarnel_engine as te
import vendor_rules
from mcp_peers import stdio_argv
from scripted_turns import Turn
from tarnel_engine import mcp
from test_closing_call_after_a_round import ORDER, TOOLS, controls_of, round_messages
from test_paused_reasoning import CONTROLS, FIRST, sent, vendor
from test_vendor_conversations import ScriptedModel
from test_wire_conformance import engine_provider

ANTHROPIC = "anthropic.messages"
GOOGLE = ("google.generate", "google.interactions")
PLAIN = [te.ProviderMessage(te.ProviderRole.User, [te.Text("Refund order A-1, please.")])]
# The keys that carry a tool choice in each family's body.
CHOICE_KEYS = {"openai.chat": "tool_choice", ANTHROPIC: "tool_choice", "openai.responses": "tool_choice",
               "google.generate": "toolConfig", "google.interactions": "generation_config"}


def required(name="issue_refund"):
    return lambda c: setattr(c, "required_tool", name)


def messages_choice(mode, name=""):
    def set_choice(c):
        choice = te.MessagesToolChoice()
        choice.mode, choice.name = getattr(te.MessagesToolChoiceMode, mode), name
        c.messages_tool_choice = choice
    return set_choice


def gemini_choice(mode, names=()):
    def set_choice(c):
        choice = te.GeminiToolChoice()
        choice.mode, choice.allowed_function_names = getattr(te.GeminiToolChoiceMode, mode), list(names)
        c.gemini_tool_choice = choice
    return set_choice


# (family, choice, what a request without tools does with it): "refused"
# before sending, or "left out" of the body.
CHOICES = {
    "openai.chat": [("required_tool", required(), "refused")],
    "openai.responses": [("required_tool", required(), "refused")],
    ANTHROPIC: [("required_tool", required(), "refused"), ("Any", messages_choice("Any"), "refused"),
                ("Tool", messages_choice("Tool", "issue_refund"), "refused"),
                ("Auto", messages_choice("Auto"), "left out"), ("None_", messages_choice("None_"), "left out")],
}
for _family in GOOGLE:
    CHOICES[_family] = [("required_tool", required(), "refused"), ("Any", gemini_choice("Any"), "refused"),
                        ("Validated", gemini_choice("Validated"), "left out"),
                        ("Any, named", gemini_choice("Any", ["issue_refund"]), "refused"),
                        ("Auto", gemini_choice("Auto"), "left out"), ("None_", gemini_choice("None_"), "left out")]
NO_TOOLS = [(f, name, set_choice, rule, history, streamed)
            for f in wire.FAMILIES for name, set_choice, rule in CHOICES[f]
            for history in ("plain", "round") for streamed in (False, True)]


def prepared(family, messages, tools, controls, streamed=False):
    p = engine_provider(te, family, "http://127.0.0.1:9")
    mode = te.ProviderMode.Stream if streamed else te.ProviderMode.Collect
    return p.prepare(te.make_provider_request(p, wire.MODELS[family], messages, tools, controls, mode))


@pytest.mark.parametrize("family, name, set_choice, rule, history, streamed", NO_TOOLS,
                         ids=[f"{f}-{n}-{h}-{'streamed' if s else 'collected'}" for f, n, _, _, h, s in NO_TOOLS])
def test_a_tool_choice_without_tools(family, name, set_choice, rule, history, streamed):
    controls = controls_of()
    set_choice(controls)
    messages = PLAIN if history == "plain" else round_messages()
    handle = prepared(family, messages, [], controls, streamed)
    if rule == "refused":
        assert not handle.valid
        assert handle.error.kind == te.ProviderErrorKind.InvalidRequest
        assert "the request offers no tools" in handle.error.safe_message, handle.error.safe_message
        return
    assert handle.valid, handle.error.safe_message
    body = json.loads(handle.encoded_body)
    assert vendor_rules.conversation_errors(family, body) == []
    assert sdk_wire.request_errors(family, handle.encoded_body) == []
    if family == ANTHROPIC and history == "round":
        # The conversation's calls are declared, and the model may call none.
        assert body["tool_choice"] == {"type": "none"}
    else:
        assert "tool_choice" not in json.dumps(body) and "toolConfig" not in body, body


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_the_mock_vendor_refuses_a_tool_choice_without_tools_and_two_tools_of_one_name(family):
    controls = controls_of()
    NAMED[family][0][1](controls)
    body = json.loads(prepared(family, PLAIN, TOOLS, controls).encoded_body)
    assert vendor_rules.conversation_errors(family, body) == []
    doubled = copy.deepcopy(body)
    offered = doubled["tools"][0]["functionDeclarations"] if family == "google.generate" else doubled["tools"]
    offered.append(offered[0])
    assert any("Tool names must be unique" in e for e in vendor_rules.conversation_errors(family, doubled))
    del body["tools"]
    assert vendor_rules.conversation_errors(family, body) != []


# ---- two tools of one name

class Named(te.Tool):
    def __init__(self, name):
        super().__init__(name, "A tool", {"type": "object"})

    def execute(self, arguments):
        return "done"


class Echo(Named):
    def __init__(self):
        super().__init__("echo")


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_a_request_offering_two_tools_of_one_name_is_refused(family):
    tools = TOOLS + [te.ChatTool("issue_refund", "Refund it again", None)]
    handle = prepared(family, PLAIN, tools, controls_of())
    assert not handle.valid
    assert handle.error.kind == te.ProviderErrorKind.InvalidRequest
    assert handle.error.safe_message == ('two tools of the request are named "issue_refund": tools[0] and tools[2]; '
                                         'a request offers each name once'), handle.error.safe_message


AGENT = {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}}
ONE_NODE = [(f, node) for f in wire.FAMILIES for node in AGENT]


@pytest.mark.parametrize("family, node", ONE_NODE, ids=[f"{f}-{n}" for f, n in ONE_NODE])
def test_a_graph_whose_node_has_two_tools_of_one_name_does_not_compile(family, node):
    client = mcp.MCPClient(stdio_argv())
    ctx = te.NodeContext(provider=engine_provider(te, family, "http://127.0.0.1:9"), model=wire.MODELS[family])
    ctx._pytools = client.get_tools() + [Echo()]  # the docs' own way to combine them
    echo = [t.get_name() for t in client.get_tools()].index("echo")
    definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {node: AGENT[node]},
                  "edges": [{"from": "__start__", "to": node}, {"from": node, "to": "__end__"}]}
    with pytest.raises(ValueError) as refused:
        te.GraphEngine.compile(definition, ctx)
    text = str(refused.value)
    assert f"node '{node}': two of its tools are named \"echo\": tools[{echo}] (" in text, text
    assert "an MCP server's tool" in text and "Python tool test_tool_offers.Echo" in text, text


def test_a_model_node_without_tools_compiles_beside_two_tools_of_one_name():
    ctx = te.NodeContext(provider=engine_provider(te, ANTHROPIC, "http://127.0.0.1:9"), model=wire.MODELS[ANTHROPIC])
    ctx._pytools = [Named("lookup"), Named("lookup")]
    definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"finish": {"type": "llm_call", "config": {"use_tools": False}}},
                  "edges": [{"from": "__start__", "to": "finish"}, {"from": "finish", "to": "__end__"}]}
    assert te.GraphEngine.compile(definition, ctx) is not None


# ---- thinking off for the round's reply, on for the call that closes it

THINKING_ON = {ANTHROPIC: {"thinking_budget": 1024}}


def loop_graph(family, url, store, agent_thinks):
    ctx = te.NodeContext(provider=engine_provider(te, family, url), model=wire.MODELS[family])
    ctx._pytools = [Named("issue_refund")]
    finish = THINKING_ON.get(family, CONTROLS.get(family, {}))
    definition = {
        "schema_version": 1, "name": "refunds",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call", "config": {"controls": finish if agent_thinks else {}}},
                  "tools": {"type": "tool_dispatch"},
                  "finish": {"type": "llm_call", "config": {"controls": finish}}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "tools"},
                  {"from": "tools", "to": "finish"}, {"from": "finish", "to": "__end__"}],
    }
    return te.GraphEngine.compile(definition, ctx, store)


def first_turn(family, thinking):
    turn = FIRST[family]
    return Turn(text="Checking.", calls=[("call_1", "issue_refund", ORDER)],
                reasoning=turn.reasoning if thinking else "", signature=turn.signature if thinking else "")


def serve(server, family, turns):
    model = ScriptedModel(family, turns)
    for streamed in (False, True):
        server.script(wire.path(family, streamed), model)


QUESTION = {"messages": [{"role": "user", "content": "Refund order A-1, please."}]}
REFUSED = ("thinking is on and a tool call turn of the current tool loop was made with thinking off, so it holds no "
           "signed thinking to replay")


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_a_loop_made_with_thinking_off_closed_with_thinking_on(family):
    store = te.InMemoryCheckpointStore()
    with vendor(family) as server:
        serve(server, family, [first_turn(family, False), Turn(text="Refunded.")])
        engine = loop_graph(family, server.url, store, agent_thinks=False)
        if family != ANTHROPIC:
            assert engine.run(te.RunConfig(thread_id="t", input=QUESTION)).status == te.RunStatus.Completed
            return
        with pytest.raises(te.ProviderOutcomeError) as refused:
            engine.run(te.RunConfig(thread_id="t", input=QUESTION))
        assert len(server.requests) == 1  # the closing call was never sent
    text = str(refused.value)
    assert REFUSED in text and "read back from its JSON form" not in text, text
    assert "thinking off for this call" in text and "resume_from" in text, text


WAYS_ON = ["thinking off for the closing call", "thinking on for the reply, from before it"]


@pytest.mark.parametrize("way", WAYS_ON)
def test_the_ways_on_from_a_loop_made_with_thinking_off_complete(way):
    store = te.InMemoryCheckpointStore()
    with vendor(ANTHROPIC) as server:
        serve(server, ANTHROPIC, [first_turn(ANTHROPIC, False)])
        with pytest.raises(te.ProviderOutcomeError):
            loop_graph(ANTHROPIC, server.url, store, agent_thinks=False).run(
                te.RunConfig(thread_id="t", input=QUESTION))
        config = te.RunConfig(thread_id="t")
        if way == WAYS_ON[0]:
            serve(server, ANTHROPIC, [Turn(text="Refunded.")])
            engine = off_for_finish(server.url, store)
            result = engine.resume_from(config, engine.get_state("t")["checkpoint_id"])
        else:
            serve(server, ANTHROPIC, [first_turn(ANTHROPIC, True), Turn(text="Refunded.")])
            engine = loop_graph(ANTHROPIC, server.url, store, agent_thinks=True)
            before = next(cp for cp in engine.get_state_history("t", 1000) if list(cp.next_nodes) == ["agent"])
            result = engine.resume_from(config, before.id)
        bodies = sent(server)
    assert result.status == te.RunStatus.Completed
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "Refunded."
    for body in bodies:
        assert vendor_rules.conversation_errors(ANTHROPIC, body) == []


def off_for_finish(url, store):
    ctx = te.NodeContext(provider=engine_provider(te, ANTHROPIC, url), model=wire.MODELS[ANTHROPIC])
    ctx._pytools = [Named("issue_refund")]
    definition = {
        "schema_version": 1, "name": "refunds",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"},
                  "finish": {"type": "llm_call"}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "tools"},
                  {"from": "tools", "to": "finish"}, {"from": "finish", "to": "__end__"}],
    }
    return te.GraphEngine.compile(definition, ctx, store)


# ---- what did not change, byte for byte

GOLDEN = pathlib.Path(__file__).parent / "golden" / "provider" / "tool_choice_bodies.json"
NAMED = {"openai.chat": [("required_tool", required())], "openai.responses": [("required_tool", required())],
         ANTHROPIC: [("Any", messages_choice("Any")), ("Tool", messages_choice("Tool", "issue_refund")),
                     ("Auto", messages_choice("Auto")), ("None_", messages_choice("None_")),
                     ("required_tool", required())]}
for _family in GOOGLE:
    NAMED[_family] = [("Any", gemini_choice("Any")), ("Validated", gemini_choice("Validated")),
                      ("Any, named", gemini_choice("Any", ["issue_refund"])), ("Auto", gemini_choice("Auto")),
                      ("None_", gemini_choice("None_")), ("required_tool", required())]


def choice_bodies():
    """Every family's tool choices beside the tools they choose from, plain
    and after a round, collected and streamed."""
    bodies = {}
    for family in wire.FAMILIES:
        for name, set_choice in NAMED[family]:
            controls = controls_of()
            set_choice(controls)
            for history, messages in (("plain", PLAIN), ("round", round_messages())):
                for streamed in (False, True):
                    handle = prepared(family, messages, TOOLS, controls, streamed)
                    assert handle.valid, (family, name, handle.error.safe_message)
                    bodies[f"{family} {name} {history} {'stream' if streamed else 'collect'}"] = handle.encoded_body
    return bodies


def test_tool_choices_beside_tools_are_unchanged():
    assert wire.same_as_golden(GOLDEN, choice_bodies())
