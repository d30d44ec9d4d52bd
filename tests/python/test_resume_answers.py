"""A resume's answer reaches only what asked the question the run reported:
one task of several that ask in one step (parallel nodes, Send tasks, the
Send children of a subgraph node), one call of a gated batch, one call of a
gate inside a subgraph. Every other one asks again, the run reports it next,
and N questions take N answers, each question shown once."""

import asyncio
import json
import pathlib
import sys
import threading

import pytest

import tarnel_engine as te
from checkpoint_helpers import DictStore, open_store, pg_database
from test_graph_runs import FnNode, W
from test_graph_tools import Caller, tools_subgraph

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from scripted_llm_server import MODEL, ScriptedLLMServer  # noqa: E402

WORKERS = [1, 4]
ASKERS = ["a", "b", "c"]


def resume_with(engine, thread, result, answer, entry):
    if entry == "resume":
        return engine.resume(thread, answer)
    if entry == "resume_async":
        async def go():
            return await engine.resume_async(thread, answer)
        return asyncio.run(go())
    return engine.resume_from(te.RunConfig(thread_id=thread), result.checkpoint_id, answer)


class Asker:
    """Each call asks `approve <who>?` until it is given an answer, and notes
    every answer it sees."""

    def __init__(self):
        self.seen = []
        self.lock = threading.Lock()

    def __call__(self, who, inp):
        answer = inp.ctx.resume_value
        with self.lock:
            self.seen.append((who, answer))
        if answer is None:
            raise te.NodeInterrupt(f"approve {who}?", {"who": who})
        return [W("done", f"{who}={answer}")]

    def answers(self):
        return sorted((who, a) for who, a in self.seen if a is not None)


def parallel_nodes(asker, store):
    """The askers beside a first node that finishes without asking."""
    registry = te.GraphRegistry()
    registry.register_type("ask", lambda name, config, ctx: FnNode(name, lambda inp: asker(name, inp)))
    registry.register_type("note", lambda name, config, ctx: FnNode(name, lambda inp: [W("noted", 1)]))
    definition = {
        "schema_version": 1,
        "channels": {"done": {"reducer": "append", "default": []}, "noted": {}},
        "nodes": {"note": {"type": "note"}, **{who: {"type": "ask"} for who in ASKERS}},
        "edges": [{"from": "__start__", "to": who} for who in ["note", *ASKERS]],
    }
    return te.GraphEngine.compile(definition, te.NodeContext(), store, registry)


def fan_out(asker):
    """A "fan" node that sends each asker to "worker", and the "ask" node
    type that asks as the asker its Send names."""
    registry = te.GraphRegistry()
    registry.register_type("fan", lambda name, config, ctx: FnNode(
        name, lambda inp: [te.Send("worker", {"who": who}) for who in ASKERS]))
    registry.register_type("ask", lambda name, config, ctx: FnNode(name, lambda inp: asker(inp.state.get("who"), inp)))
    return registry


def send_tasks(asker, store):
    registry = fan_out(asker)
    definition = {
        "schema_version": 1,
        "channels": {"done": {"reducer": "append", "default": []}, "who": {}},
        "nodes": {"fan": {"type": "fan"}, "worker": {"type": "ask"}},
        "edges": [{"from": "__start__", "to": "fan"}],
    }
    return te.GraphEngine.compile(definition, te.NodeContext(), store, registry)


def send_children(asker, store):
    registry = fan_out(asker)
    child = {
        "schema_version": 1,
        "channels": {"done": {"reducer": "append", "default": []}, "who": {}},
        "nodes": {"ask": {"type": "ask"}},
        "edges": [{"from": "__start__", "to": "ask"}],
    }
    definition = {
        "schema_version": 1,
        "channels": {"done": {"reducer": "append", "default": []}},
        "nodes": {"fan": {"type": "fan"}, "worker": {"type": "subgraph", "config": {"graph": child}}},
        "edges": [{"from": "__start__", "to": "fan"}],
    }
    return te.GraphEngine.compile(definition, te.NodeContext(), store, registry)


SHAPES = {"parallel-nodes": parallel_nodes, "send-tasks": send_tasks, "send-children": send_children}


def answer_each(engine, result, entry, thread="t"):
    """Answers every question the run reports with `yes-<who>`; the questions
    in the order the run reported them."""
    shown = []
    while result.status == te.RunStatus.Interrupted:
        who = result.interrupt_value["value"]["who"]
        shown.append(who)
        assert len(shown) <= len(ASKERS), shown
        result = resume_with(engine, thread, result, f"yes-{who}", entry)
    return shown, result


@pytest.mark.parametrize("entry", ["resume", "resume_async", "resume_from"])
@pytest.mark.parametrize("workers", WORKERS)
@pytest.mark.parametrize("shape", list(SHAPES))
def test_each_question_takes_its_own_answer(shape, workers, entry):
    asker = Asker()
    engine = SHAPES[shape](asker, te.InMemoryCheckpointStore())
    engine.set_worker_count(workers)
    first = engine.run(te.RunConfig(thread_id="t"))
    shown, result = answer_each(engine, first, entry)
    assert shown == ASKERS  # each question shown once, in task order
    assert result.status == te.RunStatus.Completed
    assert sorted(result.output["channels"]["done"]["value"]) == [f"{w}=yes-{w}" for w in ASKERS]
    # Nobody saw an answer given to another's question.
    assert asker.answers() == [(w, f"yes-{w}") for w in ASKERS]


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_answers")


@pytest.mark.parametrize("kind", ["sqlite", "postgres", "python"])
@pytest.mark.parametrize("shape", list(SHAPES))
def test_the_question_is_named_in_every_store(request, tmp_path, kind, shape):
    thread = f"answers-{shape}"
    asker = Asker()
    engine = SHAPES[shape](asker, open_store(request, tmp_path, kind, [thread]))
    engine.set_worker_count(4)
    shown, result = answer_each(engine, engine.run(te.RunConfig(thread_id=thread)), "resume_from", thread)
    assert shown == ASKERS
    assert result.status == te.RunStatus.Completed
    assert asker.answers() == [(w, f"yes-{w}") for w in ASKERS]


class QuestionlessStore(DictStore):
    """Keeps the checkpoints of a first run as an engine that did not name the
    reported question wrote them; those of later runs as they come."""

    def __init__(self):
        super().__init__()
        self.old_form = True

    def save(self, cp):
        meta = cp.metadata
        if self.old_form and isinstance(meta, dict) and meta.pop("question", None) is not None:
            cp.metadata = meta
        super().save(cp)

    def run(self, engine, config):
        result = engine.run(config)
        assert result.status == te.RunStatus.Interrupted
        assert "question" not in self.load_by_id(result.checkpoint_id).metadata
        self.old_form = False
        return result


@pytest.mark.parametrize("shape", list(SHAPES))
def test_a_checkpoint_without_the_question_answers_its_first_asking_task(shape):
    asker = Asker()
    store = QuestionlessStore()
    engine = SHAPES[shape](asker, store)
    shown, result = answer_each(engine, store.run(engine, te.RunConfig(thread_id="t")), "resume")
    assert shown == ASKERS
    assert result.status == te.RunStatus.Completed
    assert asker.answers() == [(w, f"yes-{w}") for w in ASKERS]


# ----- the tool gate

class Orders(te.Tool):
    def __init__(self, name):
        super().__init__(name, "Orders", {"type": "object", "properties": {"order_id": {"type": "string"}}})
        self.calls = []

    def execute(self, arguments):
        self.calls.append(arguments["order_id"])
        if self.name == "issue_refund":
            return f"refunded ${arguments['amount']:.2f} for order {arguments['order_id']}"
        return json.dumps({"order_id": arguments["order_id"], "item": "kettle", "price": 39.0,
                           "days_since_delivery": 3})


class RefundGate:
    """Lookups run; a refund waits for a yes or no to its own question."""

    def __init__(self):
        self.answered = []  # (order, answer) for every consultation that carried an answer

    def __call__(self, call, gctx):
        if call.name != "issue_refund":
            return te.ToolDecision.allow()
        order = json.loads(call.arguments)["order_id"]
        if gctx.resume_value is None:
            return te.ToolDecision.interrupt(f"refund {order}?", {"order": order})
        self.answered.append((order, gctx.resume_value))
        return te.ToolDecision.allow() if gctx.resume_value == "yes" else te.ToolDecision.deny("declined")


def answer_refunds(engine, result, answers, entry, thread="t"):
    """Answers each refund question from `answers` (order -> yes/no); the
    orders in the order they were asked about."""
    shown = []
    while result.status == te.RunStatus.Interrupted:
        call = result.interrupt_value["tool_call"]
        order = json.loads(call["arguments"])["order_id"]
        assert result.interrupt_value["value"] == {"order": order}
        shown.append(order)
        assert len(shown) <= len(answers), shown
        result = resume_with(engine, thread, result, answers[order], entry)
    return shown, result


@pytest.fixture(scope="module")
def server():
    with ScriptedLLMServer() as s:
        yield s


def refund_desk(server, store):
    source = json.dumps({"version": 1, "id": "scripted", "revision": 1, "family": "openai.chat",
                         "base_url": server.base_url})
    provider = te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())
    ctx = te.NodeContext(provider=provider, model=MODEL)
    lookup, refund = Orders("lookup_order"), Orders("issue_refund")
    ctx._pytools = [lookup, refund]
    definition = {
        "schema_version": 1, "name": "desk",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"}],
        "conditional_edges": [{"from": "agent", "condition": "has_tool_calls",
                               "routes": {"true": "tools", "false": "__end__"}}],
    }
    engine = te.GraphEngine.compile(definition, ctx, store)
    gate = RefundGate()
    engine.set_tool_gate(gate)
    return engine, gate, refund


ORDERS = ["A-1001", "B-2002", "C-3003"]


@pytest.mark.parametrize("entry", ["resume", "resume_from"])
@pytest.mark.parametrize("verdicts", ["yes yes yes", "yes no yes", "no yes no", "no no yes"])
@pytest.mark.parametrize("store", [te.InMemoryCheckpointStore, QuestionlessStore], ids=["named", "saved-unnamed"])
def test_a_gated_batch_of_three_refunds_takes_one_answer_per_refund(server, verdicts, entry, store):
    answers = dict(zip(ORDERS, verdicts.split()))
    store = store()
    engine, gate, refund = refund_desk(server, store)
    ask = te.RunConfig(thread_id="t", input={"messages": [
        {"role": "user", "content": f"Please refund orders {', '.join(ORDERS)}."}]})
    first = store.run(engine, ask) if isinstance(store, QuestionlessStore) else engine.run(ask)
    shown, result = answer_refunds(engine, first, answers, entry)
    assert result.status == te.RunStatus.Completed
    assert shown == ORDERS  # one question per refund, each shown once
    # Every consultation that carried an answer carried its own call's (calls
    # answered earlier see theirs again while the batch waits for the rest).
    assert set(gate.answered) == set(answers.items())
    assert refund.calls == [o for o in ORDERS if answers[o] == "yes"]
    messages = result.output["channels"]["messages"]["value"]
    refunds = [(m["content"], m["tool_status"]) for m in messages if m.get("tool_name") == "issue_refund"]
    assert [status for _, status in refunds] == ["succeeded" if answers[o] == "yes" else "denied" for o in ORDERS]


@pytest.mark.parametrize("entry", ["resume", "resume_async", "resume_from"])
def test_a_review_before_the_tools_approves_no_call_the_gate_asks_about(entry):
    # The reviewer of an interrupt_before stop answered no gate question: the
    # gate still asks about each refund, and only its own answers approve.
    registry = te.GraphRegistry()
    registry.register_type("caller", lambda name, config, ctx: Caller(
        name, [("issue_refund", {"order_id": o, "amount": 1.0}) for o in ORDERS[:2]]))
    refund = Orders("issue_refund")
    ctx = te.NodeContext()
    ctx._pytools = [refund]
    definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"call": {"type": "caller"}, "tools": {"type": "tool_dispatch"}},
                  "edges": [{"from": "__start__", "to": "call"}, {"from": "call", "to": "tools"}],
                  "interrupt_before": ["tools"]}
    engine = te.GraphEngine.compile(definition, ctx, te.InMemoryCheckpointStore(), registry)
    gate = RefundGate()
    engine.set_tool_gate(gate)
    stopped = engine.run(te.RunConfig(thread_id="t"))
    assert stopped.interrupt_value == {"reason": "interrupt_before", "value": None}
    asked = resume_with(engine, "t", stopped, "yes", entry)
    assert asked.interrupt_value["tool_call"]["id"] == "c0"
    assert refund.calls == [] and gate.answered == []
    shown, result = answer_refunds(engine, asked, {"A-1001": "no", "B-2002": "yes"}, entry)
    assert result.status == te.RunStatus.Completed
    assert shown == ORDERS[:2]
    assert refund.calls == ["B-2002"]


@pytest.mark.parametrize("entry", ["resume", "resume_async", "resume_from"])
def test_a_gate_question_inside_a_subgraph_names_its_call(entry):
    definition = tools_subgraph("caller")
    refunds = [("issue_refund", {"order_id": o, "amount": 1.0}) for o in ORDERS[:2]]
    registry = te.GraphRegistry()
    registry.register_type("caller", lambda name, config, ctx: Caller(name, refunds))
    refund = Orders("issue_refund")
    ctx = te.NodeContext()
    ctx._pytools = [refund]
    engine = te.GraphEngine.compile(definition, ctx, te.InMemoryCheckpointStore(), registry)
    gate = RefundGate()
    engine.set_tool_gate(gate)
    first = engine.run(te.RunConfig(thread_id="t"))
    assert first.interrupt_value["tool_call"] == {
        "id": "c0", "name": "issue_refund", "arguments": json.dumps({"order_id": "A-1001", "amount": 1.0})}
    answers = {"A-1001": "no", "B-2002": "yes"}
    shown, result = answer_refunds(engine, first, answers, entry)
    assert result.status == te.RunStatus.Completed
    assert shown == ["A-1001", "B-2002"]
    assert set(gate.answered) == set(answers.items())
    assert refund.calls == ["B-2002"]


def test_the_tools_page_example_asks_about_each_refund_on_its_own():
    from test_quickstart import python_blocks

    (example,) = [b for b in python_blocks("tools.md", "The tool gate") if "AskForRefunds" in b]
    namespace = {"__name__": "tools_gate"}
    exec(compile(example, "tools.md, the tool gate", "exec"), namespace)  # noqa: S102
    assert namespace["refund"].refunded == ["A-1"]
