"""Model nodes over real HTTP: llm_call and intent_classifier against the
scripted OpenAI-compatible model of the demo, on loopback."""

import json
import pathlib
import sys

import pytest

import tarnel_engine as te

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from scripted_llm_server import MODEL, ScriptedLLMServer  # noqa: E402


@pytest.fixture
def server():
    with ScriptedLLMServer() as s:
        yield s


def provider(server):
    source = json.dumps({"version": 1, "id": "scripted", "revision": 1, "family": "openai.chat",
                         "base_url": server.base_url})
    return te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())


def graph(nodes, edges, conditional=(), channels=None):
    return {"schema_version": 1, "name": "agent",
            "channels": channels or {"messages": {"reducer": "append", "default": []}},
            "nodes": nodes, "edges": [{"from": f, "to": t} for f, t in edges],
            "conditional_edges": list(conditional)}


def ask(text, thread="t", **kwargs):
    return te.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": text}]}, **kwargs)


def sent(server, i):
    return json.loads(server.requests[i]["body"])


@pytest.mark.parametrize("streamed", [False, True], ids=["run", "run_stream"])
def test_llm_call_answers_and_accounts(server, streamed):
    ctx = te.NodeContext(provider=provider(server), model=MODEL, instructions="Be brief.")
    engine = te.GraphEngine.compile(graph({"agent": {"type": "llm_call"}}, [("__start__", "agent")]), ctx)
    usage, outcomes = te.UsageAccumulator(), te.ProviderOutcomes()
    config = ask("Hello there", stream_mode=te.StreamMode.TOKENS)
    config.usage, config.provider_outcomes = usage, outcomes
    tokens = []
    if streamed:
        result = engine.run_stream(config, lambda e: tokens.append((e.type, e.node_name, e.data)))
    else:
        result = engine.run(config)

    answer = "Happy to help! Which order is this about?"
    assert result.status == te.RunStatus.Completed
    assert result.output["channels"]["messages"]["value"][-1] == {"role": "assistant", "content": answer}
    body = sent(server, 0)
    assert body["model"] == MODEL and body.get("stream", False) == streamed
    assert body["messages"][0] == {"role": "system", "content": "Be brief."}
    assert body["messages"][1] == {"role": "user", "content": "Hello there"}
    if streamed:
        assert all(t == te.GraphEvent.Type.LLM_TOKEN and n == "agent" and d["step"] == 0 for t, n, d in tokens)
        assert len(tokens) > 1 and "".join(d["text"] for _, _, d in tokens) == answer
    assert [o.text for o in result.provider_outcomes] == [answer]
    assert [o.text for o in outcomes.snapshot()] == [answer]
    assert result.usage.output_total.value == usage.snapshot().output_total.value == len(answer.split())
    assert usage.authority_snapshot().reserved == 0


def test_failed_call_raises_the_provider_error(server):
    server._server.script("/v1/chat/completions", {"status": 429, "body": json.dumps({"error": {"message": "slow"}})})
    ctx = te.NodeContext(provider=provider(server), model=MODEL)
    engine = te.GraphEngine.compile(graph({"agent": {"type": "llm_call"}}, [("__start__", "agent")]), ctx)
    with pytest.raises(te.ProviderOutcomeError) as info:
        engine.run(ask("Hi"))
    assert str(info.value).startswith("provider call failed (RateLimited)")
    assert info.value.node_name == "agent"


def test_token_budget_stops_at_a_safe_point_and_resumes(server):
    ctx = te.NodeContext(provider=provider(server), model=MODEL)
    definition = graph({"agent": {"type": "llm_call", "config": {"controls": {"max_output_tokens": 64}}}},
                       [("__start__", "agent")])
    engine = te.GraphEngine.compile(definition, ctx, te.InMemoryCheckpointStore())
    config = ask("Hi")
    config.model_token_budget = 10  # less than any call's conservative bound
    result = engine.run(config)
    assert result.status == te.RunStatus.SafePoint and result.safe_point_reached
    assert server.requests == []
    assert engine.get_state("t")["next_nodes"] == ["agent"]
    resumed = engine.resume("t")
    assert resumed.status == te.RunStatus.Completed
    assert len(server.requests) == 1


def test_intent_classifier_routes_on_the_model_answer(server):
    server._server.script("/v1/chat/completions", lambda request: {"status": 200, "body": json.dumps({
        "id": "c", "object": "chat.completion", "model": MODEL,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": " Refund\n"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}})})
    ctx = te.NodeContext(provider=provider(server), model=MODEL)
    definition = graph({"classify": {"type": "intent_classifier", "config": {"intents": ["question", "refund"]}}},
                       [("__start__", "classify")],
                       channels={"messages": {"reducer": "append"}, "route": {}})
    result = te.GraphEngine.compile(definition, ctx).run(ask("My kettle leaks"))
    assert result.output["channels"]["route"]["value"] == "refund"
    assert "question, refund" in sent(server, 0)["messages"][0]["content"]
    assert result.usage.total.value == 4


def scripted_intent(server):
    server._server.script("/v1/chat/completions", lambda request: {"status": 200, "body": json.dumps({
        "id": "c", "object": "chat.completion", "model": MODEL,
        "choices": [{"index": 0, "message": {"role": "assistant", "content": "refund"}, "finish_reason": "stop"}],
        "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}})})


@pytest.mark.parametrize("nested", [False, True], ids=["graph", "subgraph"])
def test_run_accounts_its_own_calls_while_shared_records_keep_all(server, nested):
    scripted_intent(server)
    channels = {"messages": {"reducer": "append"}, "route": {}}
    classify = graph({"classify": {"type": "intent_classifier", "config": {"intents": ["question", "refund"]}}},
                     [("__start__", "classify")], channels=channels)
    definition = graph({"inner": {"type": "subgraph", "config": {"graph": classify}}}, [("__start__", "inner")],
                       channels=channels) if nested else classify
    engine = te.GraphEngine.compile(definition, te.NodeContext(provider=provider(server), model=MODEL))
    usage, outcomes = te.UsageAccumulator(), te.ProviderOutcomes()
    for n in (1, 2, 3):
        config = ask("My kettle leaks", thread=f"t{n}")
        config.usage, config.provider_outcomes = usage, outcomes
        result = engine.run(config)
        assert result.usage.total.value == 4 and [o.text for o in result.provider_outcomes] == ["refund"]
        assert usage.snapshot().total.value == 4 * n and len(outcomes.snapshot()) == n
    alone = engine.run(ask("Again", thread="alone"))
    assert alone.usage.total.value == 4 and len(alone.provider_outcomes) == 1
    assert usage.snapshot().total.value == 12 and len(outcomes.snapshot()) == 3


class Orders(te.Tool):
    def __init__(self, name="lookup_order"):
        super().__init__(name, "Look an order up", {"type": "object", "properties": {"order_id": {"type": "string"}}})
        self.calls = []

    def execute(self, arguments):
        self.calls.append(arguments)
        if self.name == "issue_refund":
            return f"refunded ${arguments['amount']:.2f} for order {arguments['order_id']}"
        return json.dumps({"order_id": arguments["order_id"], "item": "kettle", "price": 39.0,
                           "days_since_delivery": 3})


def agent_engine(server, store=None, interrupt_before=(), channel="messages", declared=("messages",)):
    ctx = te.NodeContext(provider=provider(server), model=MODEL)
    lookup, refund = Orders(), Orders("issue_refund")
    ctx._pytools = [lookup, refund]
    named = {} if channel == "messages" else {"config": {"messages_channel": channel}}
    definition = graph({"agent": {"type": "llm_call", **named}, "tools": {"type": "tool_dispatch", **named}},
                       [("__start__", "agent"), ("tools", "agent")],
                       [{"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}}],
                       channels={c: {"reducer": "append", "default": []} for c in declared})
    definition["interrupt_before"] = list(interrupt_before)
    return te.GraphEngine.compile(definition, ctx, store), lookup, refund


def test_model_tools_loop_runs_until_the_model_stops(server):
    engine, lookup, refund = agent_engine(server)
    usage = te.UsageAccumulator()
    config = ask("Please refund order A-1001", stream_mode=te.StreamMode.TOKENS)
    config.usage = usage
    tokens = []
    result = engine.run_stream(config, lambda e: tokens.append((e.data["step"], e.data["text"])))

    assert result.status == te.RunStatus.Completed
    assert result.execution_trace == ["agent", "tools", "agent", "tools", "agent"]
    messages = result.output["channels"]["messages"]["value"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant", "tool", "assistant"]
    assert [(m["tool_name"], m["tool_status"]) for m in messages if m["role"] == "tool"] == [
        ("lookup_order", "succeeded"), ("issue_refund", "succeeded")]
    assert messages[-1]["content"].startswith("Done: refunded $39.00 for order A-1001.")
    assert lookup.calls == [{"order_id": "A-1001"}] and refund.calls == [{"order_id": "A-1001", "amount": 39.0}]
    # Each model turn streamed its own text, tagged with its step.
    by_step = {}
    for step, text in tokens:
        by_step[step] = by_step.get(step, "") + text
    assert by_step == {0: messages[1]["content"], 2: messages[3]["content"], 4: messages[5]["content"]}
    # Usage is the sum of the three answers' reports.
    reported = [json.loads(r["body"]) for r in server.requests]
    assert len(reported) == 3 and len(result.provider_outcomes) == 3
    assert result.usage.total.value == sum(o.usage.total.value for o in result.provider_outcomes)
    assert usage.snapshot().total.value == result.usage.total.value
    # The tool results reach the model as tool messages answering its calls.
    last = reported[-1]["messages"]
    assert [m["role"] for m in last] == ["user", "assistant", "tool", "assistant", "tool"]
    assert last[2]["tool_call_id"] == last[1]["tool_calls"][0]["id"]


@pytest.mark.parametrize("channel, declared", [
    ("messages", ["messages"]),
    ("chat", ["chat"]),
    ("chat", ["messages", "chat"]),  # a "messages" channel nobody writes stays out of the routing
], ids=["messages", "renamed", "renamed-beside-messages"])
def test_has_tool_calls_routes_on_the_conversation_the_model_node_names(server, channel, declared):
    engine, lookup, refund = agent_engine(server, channel=channel, declared=declared)
    result = engine.run(te.RunConfig(thread_id="t", input={
        channel: [{"role": "user", "content": "Please refund order A-1001"}]}))
    assert result.execution_trace == ["agent", "tools", "agent", "tools", "agent"]
    assert lookup.calls == [{"order_id": "A-1001"}] and refund.calls == [{"order_id": "A-1001", "amount": 39.0}]
    messages = result.output["channels"][channel]["value"]
    assert [m["role"] for m in messages] == ["user", "assistant", "tool", "assistant", "tool", "assistant"]


def test_gated_tool_waits_for_approval_and_the_answer_stays_out_of_the_conversation(server):
    engine, lookup, refund = agent_engine(server, te.InMemoryCheckpointStore())
    engine.set_tool_gate(lambda call, g: te.ToolDecision.allow() if call.name != "issue_refund" or g.resume_value
                         else te.ToolDecision.interrupt("approve?", json.loads(call.arguments)))
    result = engine.run(ask("Refund A-1001"))
    assert result.status == te.RunStatus.Interrupted
    assert result.interrupt_value["value"] == {"order_id": "A-1001", "amount": 39.0}
    assert refund.calls == []
    result = engine.resume("t", "yes")
    assert result.status == te.RunStatus.Completed
    assert len(refund.calls) == 1
    roles = [m["role"] for m in json.loads(server.requests[-1]["body"])["messages"]]
    assert roles == ["user", "assistant", "tool", "assistant", "tool"]


def test_max_steps_stops_the_loop(server):
    engine, _, refund = agent_engine(server)
    config = ask("Refund A-1001", max_steps=3)
    result = engine.run(config)
    assert result.status == te.RunStatus.StepLimit and result.max_steps_exhausted
    assert result.execution_trace == ["agent", "tools", "agent"]
    assert refund.calls == []


def test_a_typed_history_stays_typed_through_the_loop(server):
    engine, _, _ = agent_engine(server)
    config = te.RunConfig(thread_id="t")
    config.provider_messages = [te.ProviderMessage(te.ProviderRole.User, [te.Text("Refund A-1001")], "q1")]
    result = engine.run(config)
    R = te.ProviderRole
    assert [m.role for m in result.native_messages] == [R.User, R.Assistant, R.Tool, R.Assistant, R.Tool, R.Assistant]
    assert result.native_messages[0].id == "q1"
    assert result.native_messages[-1].parts[0].value.startswith("Done: refunded")


def open_calls(messages):
    """The tool calls still waiting for their results where a user turn
    appears; a valid conversation has none."""
    waiting, split = set(), []
    for m in messages:
        if m["role"] == "assistant":
            waiting = {c["id"] for c in m.get("tool_calls") or []}
        elif m["role"] == "tool":
            waiting.discard(m.get("tool_call_id"))
        elif m["role"] == "user" and waiting:
            split.append(sorted(waiting))
    return split


def stop_before_tools(server, store):
    engine, lookup, _ = agent_engine(server, store, interrupt_before=["tools"])
    return engine, lookup, engine.run(ask("Refund A-1001"))


def stop_at_the_step_limit(server, store):
    engine, lookup, _ = agent_engine(server, store)
    return engine, lookup, engine.run(ask("Refund A-1001", max_steps=1))


def stop_a_typed_history_at_the_step_limit(server, store):
    engine, lookup, _ = agent_engine(server, store)
    config = te.RunConfig(thread_id="t", max_steps=1)
    config.provider_messages = [te.ProviderMessage(te.ProviderRole.User, [te.Text("Refund A-1001")], "q1")]
    return engine, lookup, engine.run(config)


def answer(engine, how, value):
    if how == "resume":
        return engine.resume("t", value)
    return engine.resume_from(te.RunConfig(thread_id="t"), engine.get_state("t")["checkpoint_id"], value)


@pytest.mark.parametrize("how", ["resume", "resume_from"])
@pytest.mark.parametrize("stop", [stop_before_tools, stop_at_the_step_limit, stop_a_typed_history_at_the_step_limit],
                         ids=["interrupt_before", "step_limit", "typed-step_limit"])
def test_a_resume_answer_waits_for_the_tool_round_it_would_split(server, stop, how):
    engine, lookup, stopped = stop(server, te.InMemoryCheckpointStore())
    assert stopped.status in (te.RunStatus.Interrupted, te.RunStatus.StepLimit)
    assert engine.get_state("t")["next_nodes"] == ["tools"] and lookup.calls == []

    resumed = answer(engine, how, "go ahead, but be quick")
    if resumed.native_messages:  # a typed history gets the answer in the same place
        R = te.ProviderRole
        assert [m.role for m in resumed.native_messages][:4] == [R.User, R.Assistant, R.Tool, R.User]
    stored = engine.get_state("t")["channels"]["messages"]["value"]
    assert open_calls(stored) == []
    # The answer follows the results of the round it was given during.
    roles = [m["role"] for m in stored]
    assert roles[:4] == ["user", "assistant", "tool", "user"]
    assert stored[3]["content"] == "go ahead, but be quick" and stored[2]["tool_name"] == "lookup_order"
    # Every conversation the model was sent was valid too.
    sent_messages = [sent(server, i)["messages"] for i in range(len(server.requests))]
    assert len(sent_messages) >= 2 and all(open_calls(m) == [] for m in sent_messages)
    assert [m["role"] for m in sent_messages[1]] == ["user", "assistant", "tool", "user"]


def test_an_answer_held_through_a_gate_question_follows_the_round_it_waited_for(server):
    # Stopped at the step limit before the refund's round; the answer waits
    # while the gate asks about the refund, and follows the refund's result.
    engine, _, refund = agent_engine(server, te.InMemoryCheckpointStore())
    engine.set_tool_gate(lambda call, g: te.ToolDecision.allow() if call.name != "issue_refund" or g.resume_value == "yes"
                         else te.ToolDecision.interrupt("approve?", json.loads(call.arguments)))
    assert engine.run(ask("Refund A-1001", max_steps=3)).status == te.RunStatus.StepLimit
    asked = engine.resume("t", "please hurry")
    assert asked.status == te.RunStatus.Interrupted and refund.calls == []
    stored = engine.get_state("t")["channels"]["messages"]["value"]
    assert "please hurry" not in [m["content"] for m in stored]

    engine.resume("t", "yes")
    stored = engine.get_state("t")["channels"]["messages"]["value"]
    assert open_calls(stored) == [] and len(refund.calls) == 1
    turns = [(m["role"], m.get("tool_name")) for m in stored][:6]
    assert turns == [("user", None), ("assistant", None), ("tool", "lookup_order"), ("assistant", None),
                     ("tool", "issue_refund"), ("user", None)]
    assert [m["content"] for m in stored if m["role"] == "user"] == ["Refund A-1001", "please hurry"]
