"""A model node that sums up after a tool round: `agent -> tools -> finish`,
`finish` an llm_call with `use_tools: false` (the route graph-runs.md gives
for a thread whose signed thinking is gone). The refund is approved in this
process or in another one, the model calls collected or streamed, and every
request is judged by its vendor's rules: the mock answers 400 where the
vendor does. The Messages API takes tool_use and tool_result blocks only in
a request that defines tools, so its closing request declares the tools the
conversation called (the graph's definitions) and lets the model call none;
the other four vendors take the conversation without tools, and their
requests carry none. Straight to the provider, a conversation with tool
calls and an empty tool list goes out the same way, and every request that
offers tools, or holds no tool blocks, is the body it was before (a table
encoded once by the build before this rule)."""

import dataclasses
import json
import os
import pathlib
import subprocess
import sys

import pytest

import provider_wire as wire
import sdk_wire
import tarnel_engine as te
import vendor_rules
from context_helpers import epoch
from scripted_turns import Turn
from test_paused_reasoning import CONTROLS, FIRST, sent, vendor
from test_signed_history_elsewhere import QUESTION, Refund, approve, ledger, store_of
from test_vendor_conversations import ScriptedModel
from test_wire_conformance import engine_provider

ANTHROPIC = "anthropic.messages"
ORDER = {"order_id": "A-1"}
REFUND = {"name": "issue_refund", "description": "Refund an order",
          "input_schema": {"type": "object", "properties": {"order_id": {"type": "string"}},
                           "required": ["order_id"]}}
# What a request of each family that offers no tools must not carry.
TOOL_KEYS = {"openai.chat": {"tools", "tool_choice", "parallel_tool_calls"},
             "openai.responses": {"tools", "tool_choice", "parallel_tool_calls"},
             "google.generate": {"tools", "toolConfig"},
             "google.interactions": {"tools"}}


class Lookup(te.Tool):
    """A tool of the graph that the conversation never calls."""

    def __init__(self):
        super().__init__("lookup_order", "Look an order up", {"type": "object"})

    def execute(self, arguments):
        return "{}"


def model_turns(family, thinking):
    """The agent asks for the refund (reasoning signed where the vendor signs
    and thinking is on); the finish node sums up."""
    first = dataclasses.replace(FIRST[family], calls=[("call_1", "issue_refund", ORDER)])
    if not thinking:
        first = dataclasses.replace(first, reasoning="", signature="")
    return [first, Turn(text="Refunded.")]


def closing_agent(family, url, store, ledger_path, thinking):
    ctx = te.NodeContext(provider=engine_provider(te, family, url), model=wire.MODELS[family])
    ctx._pytools = [Refund(ledger_path), Lookup()]
    controls = CONTROLS.get(family, {}) if thinking else {}
    definition = {
        "schema_version": 1, "name": "refunds",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call", "config": {"controls": controls}},
                  "tools": {"type": "tool_dispatch"},
                  "finish": {"type": "llm_call", "config": {"use_tools": False}}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "finish"},
                  {"from": "finish", "to": "__end__"}],
        "conditional_edges": [{"from": "agent", "condition": "has_tool_calls",
                               "routes": {"true": "tools", "false": "__end__"}}],
    }
    engine = te.GraphEngine.compile(definition, ctx, store)
    engine.set_tool_gate(approve)
    return engine


def serve(server, family, thinking):
    model = ScriptedModel(family, model_turns(family, thinking))
    for streamed in (False, True):
        server.script(wire.path(family, streamed), model)


def approved(engine, streamed):
    """The approval: a plain resume, or one whose model call streams (a run
    observer makes every model call stream)."""
    if not streamed:
        return engine.resume("t", "yes")
    config = te.RunConfig(thread_id="t")
    config.on_provider_event = lambda event: None
    return engine.resume_from(config, engine.get_state("t")["checkpoint_id"], "yes")


def check_closing(family, bodies, streamed):
    """Both requests pass the vendor's rules; the closing one carries the
    round, streamed as asked, and the tools its vendor wants."""
    assert len(bodies) == 2
    for body in bodies:
        assert vendor_rules.conversation_errors(family, body) == []
    closing = bodies[1]
    assert "call_1" in json.dumps(closing) and "refunded A-1" in json.dumps(closing)
    if family != "google.generate":
        assert closing.get("stream", False) is streamed
    if family == ANTHROPIC:
        assert closing["tools"] == [REFUND] and closing["tool_choice"] == {"type": "none"}
        assert "thinking" not in closing
    else:
        assert not TOOL_KEYS[family] & set(closing), closing


SAME = [(f, t, s) for f in wire.FAMILIES for t in (True, False) for s in (False, True)
        if t or f == ANTHROPIC]


@pytest.mark.parametrize("family, thinking, streamed", SAME,
                         ids=[f"{f}-{'thinking' if t else 'plain'}-{'streamed' if s else 'collected'}"
                              for f, t, s in SAME])
def test_the_closing_call_completes_in_one_process(tmp_path, family, thinking, streamed):
    ledger_path = str(tmp_path / "ledger")
    with vendor(family) as server:
        serve(server, family, thinking)
        engine = closing_agent(family, server.url, te.SqliteCheckpointStore(str(tmp_path / "cp.db")), ledger_path,
                               thinking)
        config = te.RunConfig(thread_id="t", input=QUESTION)
        asked = engine.run_stream(config, lambda event: None) if streamed else engine.run(config)
        assert asked.status == te.RunStatus.Interrupted
        result = approved(engine, streamed)
        bodies = sent(server)
    assert result.status == te.RunStatus.Completed
    assert ledger(ledger_path) == ["A-1"]
    check_closing(family, bodies, streamed)


def test_the_closing_call_through_the_interposition_controller_declares_the_graphs_tools(tmp_path):
    ledger_path = str(tmp_path / "ledger")
    with vendor(ANTHROPIC) as server:
        serve(server, ANTHROPIC, False)
        engine = closing_agent(ANTHROPIC, server.url, te.InMemoryCheckpointStore(), ledger_path, False)
        controller = te.RuntimeInterpositionController(
            engine_provider(te, ANTHROPIC, server.url), te.InMemoryContextStore(),
            te.InMemoryProviderDispatchReceiptStore(), "refunds/v1")
        controller.activate("tenant", epoch())
        engine.set_runtime_interposition(controller)
        assert engine.run(te.RunConfig(thread_id="t", input=QUESTION)).status == te.RunStatus.Interrupted
        result = engine.resume("t", "yes")
        bodies = sent(server)
    assert result.status == te.RunStatus.Completed and ledger(ledger_path) == ["A-1"]
    check_closing(ANTHROPIC, bodies, False)


CHILD = """
import json, sys
sys.path.insert(0, {tests!r})
from test_closing_call_after_a_round import approved, closing_agent
from test_signed_history_elsewhere import store_of
engine = closing_agent({family!r}, {url!r}, store_of("sqlite", {where!r}), {ledger!r}, {thinking!r})
try:
    print(json.dumps({{"status": str(approved(engine, {streamed!r}).status)}}))
except Exception as e:
    print(json.dumps({{"error": type(e).__name__ + ": " + str(e)}}))
"""

OTHER = [(t, s) for t in (True, False) for s in (False, True)]


@pytest.mark.parametrize("thinking, streamed", OTHER,
                         ids=[f"{'thinking' if t else 'plain'}-{'streamed' if s else 'collected'}" for t, s in OTHER])
def test_the_closing_call_completes_after_an_approval_in_another_process(tmp_path, thinking, streamed):
    # Without the thread's native archive the other process has only the
    # chat form of the agent's reply (its thinking gone): the finish node,
    # thinking off, takes the request, and the refund is paid once.
    where, ledger_path = str(tmp_path / "cp.db"), str(tmp_path / "ledger")
    with vendor(ANTHROPIC) as server:
        serve(server, ANTHROPIC, thinking)
        engine = closing_agent(ANTHROPIC, server.url, store_of("sqlite", where), ledger_path, thinking)
        assert engine.run(te.RunConfig(thread_id="t", input=QUESTION)).status == te.RunStatus.Interrupted
        code = CHILD.format(tests=str(pathlib.Path(__file__).parent), family=ANTHROPIC, url=server.url, where=where,
                            ledger=ledger_path, thinking=thinking, streamed=streamed)
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy(),
                              timeout=120)
        bodies = sent(server)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.strip().splitlines()[-1]) == {"status": "RunStatus.Completed"}, done.stdout
    assert ledger(ledger_path) == ["A-1"]
    check_closing(ANTHROPIC, bodies, streamed)


# ---- straight to the provider

def round_messages(thinking=False):
    """The user's question, the model's call (after its signed thinking),
    and the call's result."""
    call = te.ProviderToolCall()
    call.id, call.name, call.input = "call_1", "issue_refund", ORDER
    said = [te.Thinking("Refund it.", "sig-1")] if thinking else []
    return [te.ProviderMessage(te.ProviderRole.User, [te.Text("Refund order A-1, please.")]),
            te.ProviderMessage(te.ProviderRole.Assistant, said + [call]),
            te.ProviderMessage(te.ProviderRole.Tool, [te.ProviderToolResult("call_1", "refunded A-1")])]


def controls_of(thinking=False, choice=None):
    controls = te.ProviderControls()
    controls.max_output_tokens = 2048
    if thinking:
        controls.thinking_budget = 1024
    if choice is not None:
        controls.messages_tool_choice = choice
    return controls


def none_choice():
    choice = te.MessagesToolChoice()
    choice.mode = te.MessagesToolChoiceMode.None_
    return choice


DIRECT = [(f, s) for f in wire.FAMILIES for s in (False, True)]


@pytest.mark.parametrize("family, streamed", DIRECT, ids=[f"{f}-{'streamed' if s else 'collected'}"
                                                          for f, s in DIRECT])
def test_a_conversation_with_tool_calls_and_no_tools_goes_out_as_its_vendor_takes_it(family, streamed):
    mode = te.ProviderMode.Stream if streamed else te.ProviderMode.Collect
    with vendor(family) as server:
        server.script(wire.path(family, streamed), ScriptedModel(family, [Turn(text="Refunded.")]))
        p = engine_provider(te, family, server.url)
        handle = p.prepare(te.make_provider_request(p, wire.MODELS[family], round_messages(), [], controls_of(),
                                                    mode))
        body = json.loads(handle.encoded_body)
        outcome = p.dispatch(handle)
    assert outcome.failure is None, outcome.failure.error.safe_message
    assert outcome.text == "Refunded."
    assert vendor_rules.conversation_errors(family, body) == []
    assert sdk_wire.request_errors(family, json.dumps(body)) == []
    if family == ANTHROPIC:
        # No definition is known here: the tool is declared by its name alone.
        assert body["tools"] == [{"name": "issue_refund",
                                  "description": "A tool this conversation called; not offered in this request.",
                                  "input_schema": {"type": "object", "properties": {}}}]
        assert body["tool_choice"] == {"type": "none"}
    else:
        assert not TOOL_KEYS[family] & set(body), body


@pytest.mark.parametrize("thinking, choice", [(False, None), (True, None), (False, "auto"), (True, "none")],
                         ids=["plain", "thinking", "auto choice", "thinking, none choice"])
def test_the_declared_tools_can_never_be_called(thinking, choice):
    # Whatever the caller's choice says, the model may call none of the tools
    # the conversation needs declared, thinking on or off.
    chosen = {"auto": te.MessagesToolChoice(), "none": none_choice()}.get(choice)
    p = engine_provider(te, ANTHROPIC, "http://127.0.0.1:9")
    handle = p.prepare(te.make_provider_request(p, wire.MODELS[ANTHROPIC], round_messages(thinking), [],
                                                controls_of(thinking, chosen)))
    assert handle.valid, handle.error.safe_message
    body = json.loads(handle.encoded_body)
    assert body["tool_choice"] == {"type": "none"} and [t["name"] for t in body["tools"]] == ["issue_refund"]
    assert vendor_rules.conversation_errors(ANTHROPIC, body) == []
    assert sdk_wire.request_errors(ANTHROPIC, handle.encoded_body) == []


def test_forced_tool_use_without_tools_is_still_refused():
    for set_choice in (lambda c: setattr(c, "required_tool", "issue_refund"),
                       lambda c: setattr(c, "messages_tool_choice", forced())):
        controls = controls_of()
        set_choice(controls)
        p = engine_provider(te, ANTHROPIC, "http://127.0.0.1:9")
        handle = p.prepare(te.make_provider_request(p, wire.MODELS[ANTHROPIC], round_messages(), [], controls))
        assert not handle.valid and handle.error.kind == te.ProviderErrorKind.InvalidRequest


def forced():
    choice = te.MessagesToolChoice()
    choice.mode = te.MessagesToolChoiceMode.Any
    return choice


# ---- what did not change, byte for byte

GOLDEN = pathlib.Path(__file__).parent / "golden" / "provider" / "unchanged_tool_bodies.json"
TOOLS = [te.ChatTool("issue_refund", "Refund an order", REFUND["input_schema"]),
         te.ChatTool("lookup_order", "Look an order up", None)]


def unchanged_cases():
    """(name, family, messages, tools, controls) of requests that offer tools
    or hold no tool blocks, and of the other families' requests that hold
    tool blocks without tools."""
    plain = [te.ProviderMessage(te.ProviderRole.User, [te.Text("Hello")]),
             te.ProviderMessage(te.ProviderRole.Assistant, [te.Text("Hi. How can I help?")]),
             te.ProviderMessage(te.ProviderRole.User, [te.Text("Refund order A-1, please.")])]
    cases = []
    for family in wire.FAMILIES:
        thinking = family == ANTHROPIC
        cases += [("tools, round", family, round_messages(), TOOLS, controls_of()),
                  ("tools, plain", family, plain, TOOLS, controls_of()),
                  ("no tools, plain", family, plain, [], controls_of())]
        if thinking:
            cases += [("tools, thinking round", family, round_messages(True), TOOLS, controls_of(True)),
                      ("tools, round, none choice", family, round_messages(), TOOLS, controls_of(False, none_choice())),
                      ("no tools, plain, auto choice", family, plain, [],
                       controls_of(False, te.MessagesToolChoice()))]
        else:
            cases += [("no tools, round", family, round_messages(), [], controls_of())]
    return cases


def encoded_bodies():
    bodies = {}
    for name, family, messages, tools, controls in unchanged_cases():
        p = engine_provider(te, family, "http://127.0.0.1:9")
        for mode in (te.ProviderMode.Collect, te.ProviderMode.Stream):
            handle = p.prepare(te.make_provider_request(p, wire.MODELS[family], messages, tools, controls, mode))
            assert handle.valid, (name, family, handle.error.safe_message)
            bodies[f"{family} {name} {'stream' if mode == te.ProviderMode.Stream else 'collect'}"] = \
                handle.encoded_body
    return bodies


def test_requests_that_offer_tools_or_hold_no_tool_blocks_are_unchanged():
    assert wire.same_as_golden(GOLDEN, encoded_bodies())
