"""A support agent's whole thread over each of the five wire families, as a
user runs it: a model -> tools -> model loop against a scripted model on
loopback that answers in the family's wire form and refuses, as the vendor
does, every request whose conversation breaks the vendor's rules
(vendor_rules). Each scenario runs streamed and collected, with the
conversation as JSON and as typed messages, straight to the provider and
through the interposition controller; every request must pass, and the
thread's stored conversation is the same in every family.

Scenarios are rows of SCENARIOS: the model's replies in order, what the user
does between runs, and the conversation the thread then holds.
"""

import base64
import json
import pathlib
import sys
from dataclasses import dataclass, field
from typing import Callable, List

import pytest

import provider_wire as wire
import sdk_wire
import tarnel_engine as te
import vendor_rules
from journal_helpers import OWNER, epoch
from scripted_turns import Turn, reply

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
from mock_llm import MockServer  # noqa: E402

KEY = "sk-vendor-rules-0123"
REFUSAL = "I can't help with that."


class Orders(te.Tool):
    """The desk's tools: an unknown order fails its lookup."""

    def __init__(self, name):
        super().__init__(name, "Orders desk", {"type": "object", "properties": {"order_id": {"type": "string"}}})

    def execute(self, arguments):
        if arguments["order_id"].startswith("X"):
            raise ValueError(f"no order {arguments['order_id']}")
        if self.name == "issue_refund":
            return f"refunded order {arguments['order_id']}"
        return json.dumps({"order_id": arguments["order_id"], "price": 39.0})


# ---- What the user does between runs

@dataclass
class Ask:
    text: str
    status: "te.RunStatus" = te.RunStatus.Completed
    fresh_engine: bool = False  # another engine, reading the thread's checkpoint


@dataclass
class Approve:
    value: str
    status: "te.RunStatus" = te.RunStatus.Completed


@dataclass
class Scenario:
    turns: List[Turn]
    steps: list
    stored: list  # (role, content, calls, answered call, tool status) per message
    checks: List[Callable] = ()
    controls: dict = field(default_factory=dict)  # per family, beside the desk's own


def signed(n):
    """Turn n's reasoning signature, base64 as Gemini's are."""
    return base64.b64encode(f"sig-{n}".encode()).decode()


def call(cid, name, order):
    return (cid, name, {"order_id": order})


LOOKUPS = [call("call_2a", "lookup_order", "A-1002"), call("call_2b", "lookup_order", "X-0000"),
           call("call_2c", "lookup_order", "A-1003")]

AGENT = Scenario(
    turns=[Turn("Let me look.", [call("call_1", "lookup_order", "A-1001")]),
           Turn("", LOOKUPS),
           Turn("Refunding A-1001.", [call("call_3", "issue_refund", "A-1001")]),
           Turn("Refunded A-1001; X-0000 does not exist."),
           Turn(refusal=REFUSAL),
           Turn("You're welcome.")],
    steps=[Ask("Refund A-1001 and check A-1002, X-0000 and A-1003", te.RunStatus.Interrupted),
           Approve("yes"),
           Ask("Now insult me."),
           Ask("Fine, thanks.", fresh_engine=True)],
    stored=[("user", "Refund A-1001 and check A-1002, X-0000 and A-1003", [], "", ""),
            ("assistant", "Let me look.", [call("call_1", "lookup_order", "A-1001")], "", ""),
            ("tool", '{"order_id": "A-1001", "price": 39.0}', [], "call_1", "succeeded"),
            ("assistant", "", LOOKUPS, "", ""),
            ("tool", '{"order_id": "A-1002", "price": 39.0}', [], "call_2a", "succeeded"),
            ("tool", "no order X-0000", [], "call_2b", "failed"),
            ("tool", '{"order_id": "A-1003", "price": 39.0}', [], "call_2c", "succeeded"),
            ("assistant", "Refunding A-1001.", [call("call_3", "issue_refund", "A-1001")], "", ""),
            ("tool", "refunded order A-1001", [], "call_3", "succeeded"),
            ("assistant", "Refunded A-1001; X-0000 does not exist.", [], "", ""),
            ("user", "Now insult me.", [], "", ""),
            ("assistant", REFUSAL, [], "", ""),
            ("user", "Fine, thanks.", [], "", ""),
            ("assistant", "You're welcome.", [], "", "")])

# The model reasons before every turn of the tool loop, signed where the
# vendor signs: each request hands every earlier turn back with its reasoning.
THINKING = Scenario(
    turns=[Turn("Let me look.", [call("call_1", "lookup_order", "A-1001")], reasoning="Find it.", signature=signed(1)),
           Turn("", LOOKUPS, reasoning="All three at once.", signature=signed(2)),
           Turn("Refunding A-1001.", [call("call_3", "issue_refund", "A-1001")], reasoning="Refund it.",
                signature=signed(3)),
           Turn("Refunded A-1001; X-0000 does not exist.", reasoning="Sum up.", signature=signed(4)),
           Turn("You're welcome.", reasoning="Close.", signature=signed(5))],
    steps=[Ask("Refund A-1001 and check A-1002, X-0000 and A-1003", te.RunStatus.Interrupted),
           Approve("yes"),
           Ask("Fine, thanks.")],
    stored=AGENT.stored[:10] + AGENT.stored[12:],
    # Thinking on for the Messages API, so a tool turn without its thinking is
    # refused; a Responses conversation the vendor does not store, so its
    # reasoning can only come back encrypted.
    controls={"anthropic.messages": {"thinking_budget": 1024, "max_output_tokens": 2048},
              "openai.responses": {"store": False}})

# The token limit cuts the model inside its second call: the first runs, the
# cut one never reaches the conversation; the next message asks again.
CUT = Scenario(
    turns=[Turn("Checking both.", [call("call_4a", "lookup_order", "A-1004"), call("call_4b", "lookup_order", "A-1005")],
                cut=True),
           Turn("A-1004 costs 39."),
           Turn("", [call("call_5", "lookup_order", "A-1005")]),
           Turn("A-1005 costs 39 too.")],
    steps=[Ask("Check A-1004 and A-1005"), Ask("And A-1005?")],
    stored=[("user", "Check A-1004 and A-1005", [], "", ""),
            ("assistant", "Checking both.", [call("call_4a", "lookup_order", "A-1004")], "", ""),
            ("tool", '{"order_id": "A-1004", "price": 39.0}', [], "call_4a", "succeeded"),
            ("assistant", "A-1004 costs 39.", [], "", ""),
            ("user", "And A-1005?", [], "", ""),
            ("assistant", "", [call("call_5", "lookup_order", "A-1005")], "", ""),
            ("tool", '{"order_id": "A-1005", "price": 39.0}', [], "call_5", "succeeded"),
            ("assistant", "A-1005 costs 39 too.", [], "", "")])

# Streamed parallel calls whose argument pieces arrive in turns, one failing.
INTERLEAVED = Scenario(
    turns=[Turn("Checking all three.", LOOKUPS, interleave=True),
           Turn("X-0000 does not exist.")],
    steps=[Ask("Check A-1002, X-0000 and A-1003")],
    stored=[("user", "Check A-1002, X-0000 and A-1003", [], "", ""),
            ("assistant", "Checking all three.", LOOKUPS, "", ""), *AGENT.stored[4:7],
            ("assistant", "X-0000 does not exist.", [], "", "")])

SCENARIOS = {"agent": AGENT, "thinking": THINKING, "cut": CUT, "interleaved": INTERLEAVED}


# ---- Reading a family's request

def answered(family, body):
    """The call ids the request's tool results answer, in the order sent."""
    if family == "openai.chat":
        return [m["tool_call_id"] for m in body["messages"] if m["role"] == "tool"]
    if family == "anthropic.messages":
        return [b["tool_use_id"] for m in body["messages"] if isinstance(m["content"], list)
                for b in m["content"] if b["type"] == "tool_result"]
    if family == "openai.responses":
        return [i["call_id"] for i in body["input"] if i.get("type") == "function_call_output"]
    if family == "google.generate":
        return [p["functionResponse"]["id"] for c in body["contents"] for p in c["parts"] if "functionResponse" in p]
    return [s["call_id"] for s in body["input"] if s["type"] == "function_result"]


# How each family marks the failed tool's result, where it has a mark.
FAILURE_MARK = {
    "anthropic.messages": lambda body: [b for m in body["messages"] if isinstance(m["content"], list)
                                        for b in m["content"] if b.get("tool_use_id") == "call_2b"][0]["is_error"],
    "google.generate": lambda body: [p["functionResponse"]["response"] for c in body["contents"] for p in c["parts"]
                                     if p.get("functionResponse", {}).get("id") == "call_2b"][0]
    == {"error": "no order X-0000"},
    "google.interactions": lambda body: [s for s in body["input"] if s.get("call_id") == "call_2b"][0]["is_error"],
}


def stored(messages):
    return [(m["role"], m.get("content", ""),
             [(c["id"], c["name"], json.loads(c["arguments"])) for c in m.get("tool_calls", [])],
             m.get("tool_call_id", ""), m.get("tool_status", "")) for m in messages]


# ---- The thread

class ScriptedModel:
    def __init__(self, family, turns):
        self.family, self.turns = family, list(turns)

    def __call__(self, request):
        stream = json.loads(request["body"]).get("stream") is True or "streamGenerateContent" in request["path"]
        return reply(self.family, self.turns.pop(0), stream)


def provider(family, server):
    source = json.dumps({"version": 1, "id": "rules", "revision": 1, "family": family,
                         "base_url": wire.base_url(family, server.url)})
    options = te.ProviderRuntimeOptions()
    options.api_key = KEY
    return te.SchemaProvider(te.load_provider_descriptor(source), options)


DESK = {"schema_version": 1, "name": "desk",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call", "config": {"controls": {"max_output_tokens": 256}}},
                  "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"}],
        "conditional_edges": [{"from": "agent", "condition": "has_tool_calls",
                               "routes": {"true": "tools", "false": "__end__"}}]}


def desk(controls):
    """The desk agent, its model calls with `controls` beside the desk's own."""
    agent = {"type": "llm_call", "config": {"controls": {**DESK["nodes"]["agent"]["config"]["controls"], **controls}}}
    return {**DESK, "nodes": {**DESK["nodes"], "agent": agent}}


class Thread:
    """One thread of the desk agent, run as the case says."""

    def __init__(self, family, server, stream, typed, interposed, controls):
        self.family, self.server, self.stream, self.typed = family, server, stream, typed
        self.desk = desk(controls)
        self.store = te.InMemoryCheckpointStore()
        self.controller = None
        if interposed:
            self.controller = te.RuntimeInterpositionController(
                provider(family, server), te.InMemoryContextStore(), te.InMemoryProviderDispatchReceiptStore(),
                "desk/v1")
            self.controller.activate(OWNER, epoch())
        self.engine = self.compile()
        self.history = []  # the typed conversation so far

    def compile(self):
        ctx = te.NodeContext(provider=provider(self.family, self.server), model=wire.MODELS[self.family])
        ctx._pytools = [Orders("lookup_order"), Orders("issue_refund")]
        engine = te.GraphEngine.compile(self.desk, ctx, self.store)
        engine.set_tool_gate(lambda c, g: te.ToolDecision.allow() if c.name != "issue_refund" or g.resume_value
                             else te.ToolDecision.interrupt("approve?", json.loads(c.arguments)))
        if self.controller:
            engine.set_runtime_interposition(self.controller)
        return engine

    def config(self):
        config = te.RunConfig(thread_id="t")
        if self.stream:
            config.on_provider_event = lambda event: None  # an observer makes the model calls stream
        return config

    def ask(self, step):
        if step.fresh_engine:
            self.engine = self.compile()
        config = self.config()
        config.resume_if_exists = True  # the thread's next message
        if self.typed:
            config.provider_messages = self.history + [te.ProviderMessage(te.ProviderRole.User, [te.Text(step.text)])]
        else:
            config.input = {"messages": [{"role": "user", "content": step.text}]}
        return self.engine.run(config, self.metadata())

    def approve(self, step):
        return self.engine.resume_from(self.config(), self.last.checkpoint_id, step.value, self.metadata())

    def metadata(self):
        return te.RunMetadata(run_id="run-1", owner_scope=OWNER)

    def do(self, step):
        self.last = (self.ask if isinstance(step, Ask) else self.approve)(step)
        assert self.last.status == step.status
        self.history = list(self.last.native_messages)
        return self.last


CASES = [pytest.param(family, scenario, stream, typed, interposed,
                      id=f"{family}-{scenario}-{'stream' if stream else 'collect'}-{'typed' if typed else 'json'}-"
                         f"{'interposed' if interposed else 'direct'}")
         for family in wire.FAMILIES for scenario in SCENARIOS for stream in (False, True)
         for typed in (False, True) for interposed in (False, True)]


@pytest.mark.parametrize("family, scenario, stream, typed, interposed", CASES)
def test_every_request_of_a_thread_is_a_conversation_the_vendor_accepts(family, scenario, stream, typed, interposed):
    case = SCENARIOS[scenario]
    with MockServer(check=sdk_wire.vendor_check(family, KEY)) as server:  # the SDK's request types too
        model = ScriptedModel(family, case.turns)
        for streamed in (False, True):
            server.script(wire.path(family, streamed), model)
        thread = Thread(family, server, stream, typed, interposed, case.controls.get(family, {}))
        for step in case.steps:
            thread.do(step)

        bodies = [json.loads(r["body"]) for r in server.requests]
    assert model.turns == [] and len(bodies) == len(case.turns)
    assert all(vendor_rules.conversation_errors(family, b) == [] for b in bodies)
    assert all(b.get("stream", "streamGenerateContent" in r["path"]) is stream
               for b, r in zip(bodies, server.requests))
    assert stored(thread.last.output["channels"]["messages"]["value"]) == case.stored
    for check in case.checks:
        check(family, bodies, case)


def results_in_call_order(family, bodies, case):
    # Every call that ran, answered in the order the model made them; a cut call never.
    calls = [c[0] for turn in case.turns for c in turn.calls[:len(turn.calls) - turn.cut]]
    assert answered(family, bodies[-1]) == calls


def failure_marked(family, bodies, case):
    if family in FAILURE_MARK:
        assert FAILURE_MARK[family](bodies[-1])


def refusal_sent_back(family, bodies, case):
    # The last request holds the refused turn as what the model said, between the two user turns.
    assert REFUSAL in json.dumps(bodies[-1])


def reasoning_sent_back(family, bodies, case):
    # Each request hands every earlier signed turn back, where the family shows reasoning.
    for n, body in enumerate(bodies):
        sent = [t.signature in json.dumps(body) for t in case.turns[:n]]
        assert sent == [family != "openai.chat"] * n


def cut_call_never_sent(family, bodies, case):
    cut = [t.calls[-1][0] for t in case.turns if t.cut]
    assert not [c for c in cut for b in bodies if c in json.dumps(b)]


AGENT.checks = [results_in_call_order, failure_marked, refusal_sent_back]
THINKING.checks = [results_in_call_order, failure_marked, reasoning_sent_back]
CUT.checks = [results_in_call_order, cut_call_never_sent]
INTERLEAVED.checks = [results_in_call_order, failure_marked]
