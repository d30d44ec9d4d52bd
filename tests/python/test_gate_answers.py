"""An answer to a tool gate's question belongs to the call the question
showed. It never becomes a user turn of any conversation, however deep the
gate sits (a subgraph agent reached by an edge, the Send children of a
subgraph node, a subgraph inside a subgraph); and once an edit changes an
answered call, the answer no longer approves it: the gate asks again."""

import json

import pytest

import tarnel_engine as te
from checkpoint_helpers import open_store, pg_database
from test_graph_runs import FnNode
from test_resume_answers import MODEL, Orders, RefundGate, ScriptedLLMServer, answer_refunds

ORDERS = ["A-1001", "B-2002", "C-3003"]


def asking(*orders):
    return {"role": "user", "content": f"Please refund orders {', '.join(orders)}."}


AGENT = {
    "schema_version": 1,
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"}],
    "conditional_edges": [{"from": "agent", "condition": "has_tool_calls",
                           "routes": {"true": "tools", "false": "__end__"}}],
}


def around(inner, sends=()):
    """A graph whose subgraph node "desk" runs `inner`, reached by an edge or,
    given `sends`, by one Send per order from "plan"; then the model sums up
    (no tools) in "wrap"."""
    nodes = {"desk": {"type": "subgraph", "config": {"graph": inner}},
             "wrap": {"type": "llm_call", "config": {"use_tools": False}}}
    edges = [{"from": "desk", "to": "wrap"}]
    if sends:
        nodes["plan"] = {"type": "plan", "config": {"orders": list(sends)}}
        edges.append({"from": "__start__", "to": "plan"})
    else:
        edges.append({"from": "__start__", "to": "desk"})
    return {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
            "nodes": nodes, "edges": edges}


def plan(name, config, ctx):
    return FnNode(name, lambda inp: [te.Send("desk", {"messages": [asking(o)]}) for o in config["orders"]])


@pytest.fixture
def server():
    with ScriptedLLMServer() as s:
        yield s


def desk(server, definition, store):
    source = json.dumps({"version": 1, "id": "scripted", "revision": 1, "family": "openai.chat",
                         "base_url": server.base_url})
    provider = te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())
    ctx = te.NodeContext(provider=provider, model=MODEL)
    refund = Orders("issue_refund")
    ctx._pytools = [Orders("lookup_order"), refund]
    registry = te.GraphRegistry()
    registry.register_type("plan", plan)
    engine = te.GraphEngine.compile(definition, ctx, store, registry)
    engine.set_tool_gate(RefundGate())
    return engine, refund


def user_turns(messages):
    return [m["content"] for m in messages if m.get("role") == "user"]


SHAPES = {
    "edge-routed": (around(AGENT), ORDERS[:1]),
    "one-send": (around(AGENT, ORDERS[:1]), ORDERS[:1]),
    "two-sends": (around(AGENT, ORDERS[:2]), ORDERS[:2]),
    "two-levels-down": (around(around(AGENT, ORDERS[:1])), ORDERS[:1]),
    "two-levels-two-sends": (around(around(AGENT, ORDERS[:2])), ORDERS[:2]),
}


@pytest.mark.parametrize("workers", [1, 2])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_gate_answer_in_a_subgraph_is_never_a_user_turn(server, shape, workers):
    definition, orders = SHAPES[shape]
    engine, refund = desk(server, definition, te.InMemoryCheckpointStore())
    engine.set_worker_count(workers)
    first = engine.run(te.RunConfig(thread_id="t", input={"messages": [asking(*orders)]}))
    shown, result = answer_refunds(engine, first, dict.fromkeys(orders, "yes"), "resume")
    assert result.status == te.RunStatus.Completed
    assert sorted(shown) == orders and sorted(refund.calls) == orders
    # Every conversation the model was shown holds only the users' own words.
    requests = [json.loads(r["body"]) for r in server.requests]
    assert requests
    for r in requests:
        assert "yes" not in user_turns(r["messages"]), r["messages"]
    assert "yes" not in user_turns(result.output["channels"]["messages"]["value"])


def test_a_node_that_asks_inside_a_subgraph_still_hears_its_answer_as_a_user_turn():
    def ask(inp):
        if inp.ctx.resume_value is None:
            raise te.NodeInterrupt("go on?", None)
        return []

    registry = te.GraphRegistry()
    registry.register_type("ask", lambda name, config, ctx: FnNode(name, ask))
    child = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": {"ask": {"type": "ask"}}, "edges": [{"from": "__start__", "to": "ask"}]}
    definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"desk": {"type": "subgraph", "config": {"graph": child}}},
                  "edges": [{"from": "__start__", "to": "desk"}]}
    engine = te.GraphEngine.compile(definition, te.NodeContext(), te.InMemoryCheckpointStore(), registry)
    assert engine.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    result = engine.resume("t", "go")
    assert user_turns(result.output["channels"]["messages"]["value"]) == ["go"]


# ----- an edit after an answer

@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_gate_answers")


def edited(messages, order, to):
    """The messages with the refund call for `order` changed to refund `to`
    (its id kept), or with only the asking turn's text changed (`to` None)."""
    out = json.loads(json.dumps(messages))
    for m in out:
        for call in m.get("tool_calls") or []:
            args = json.loads(call["arguments"])
            if call["name"] == "issue_refund" and args["order_id"] == order and to:
                call["arguments"] = json.dumps({**args, "order_id": to})
                return out
    out[0]["content"] += " Thanks!"
    return out


def newest(engine, thread, entry, answer):
    if entry == "resume":
        return engine.resume(thread, answer)
    checkpoint = engine.get_state(thread)["checkpoint_id"]
    return engine.resume_from(te.RunConfig(thread_id=thread), checkpoint, answer)


@pytest.mark.parametrize("entry", ["resume", "resume_from"])
@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
@pytest.mark.parametrize("edit", ["changed", "unchanged"])
def test_an_answer_does_not_approve_a_call_edited_after_it(request, tmp_path, server, kind, entry, edit):
    thread = f"edit-{edit}-{entry}"
    engine, refund = desk(server, AGENT, open_store(request, tmp_path, kind, [thread]))
    result = engine.run(te.RunConfig(thread_id=thread, input={"messages": [asking(*ORDERS)]}))
    assert result.interrupt_value["value"] == {"order": "A-1001"}
    result = newest(engine, thread, entry, "yes")
    assert result.interrupt_value["value"] == {"order": "B-2002"}
    # While B-2002's question waits, an operator changes the approved call.
    messages = engine.get_state(thread)["channels"]["messages"]["value"]
    to = "A-9999" if edit == "changed" else None
    engine.update_state(thread, [te.ChannelWrite("messages", edited(messages, "A-1001", to),
                                                 te.ChannelWrite.Mode.OVERWRITE)])
    result = newest(engine, thread, entry, "yes")
    shown = []
    while result.status == te.RunStatus.Interrupted:
        call = result.interrupt_value["tool_call"]
        shown.append((call["id"], json.loads(call["arguments"])["order_id"]))
        assert len(shown) <= 3, shown
        result = newest(engine, thread, entry, "no" if shown[-1][1] == "A-9999" else "yes")
    assert result.status == te.RunStatus.Completed
    if edit == "changed":
        # The changed call is asked about on its own, under its old id.
        a_id = shown[0][0]
        assert shown == [(a_id, "A-9999"), (shown[1][0], "C-3003")]
        assert refund.calls == ["B-2002", "C-3003"]
    else:
        assert [order for _, order in shown] == ["C-3003"]
        assert refund.calls == ORDERS
