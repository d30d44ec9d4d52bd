"""Lifecycle hooks in graph runs: which phases fire with which data, how
predicates, priorities and mappers select and shape, what a failing hook does
to the run, and the threads and lifetimes around the Python callbacks."""

import asyncio
import gc
import json
import pathlib
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tarnel_engine as te
from test_agent_loop import agent_engine, ask
from test_graph_tools import Fn, compile_tools

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from scripted_llm_server import ScriptedLLMServer  # noqa: E402

P = te.HookPhase


@pytest.fixture
def server():
    with ScriptedLLMServer() as s:
        yield s


def hook(definition_id, phase, target="t", predicate=None, mapper=None, **fields):
    d = te.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = definition_id, target, phase
    for name, value in fields.items():
        setattr(d, name, value)
    if predicate is not None:
        d.predicate = predicate
    if mapper is not None:
        d.input_mapper = mapper
    return te.HookDefinition.create(d)


def predicate(kind, field=te.RuntimeEventField.Type, pointer="", value=None, children=()):
    p = te.HookPredicate()
    p.kind, p.field, p.pointer, p.value, p.children = kind, field, pointer, value, list(children)
    return p


def tool_named(name):
    return predicate(te.HookPredicateKind.Equals, te.RuntimeEventField.DataPointer, "/tool_name", name)


class Recorder:
    """A callback that records (input, event type, data) and can misbehave."""

    def __init__(self, action=None):
        self.calls = []
        self.lock = threading.Lock()
        self.action = action

    def __call__(self, value, event_type, data):
        with self.lock:
            self.calls.append((value, event_type, data))
        if self.action:
            self.action(value, event_type, data)

    def types(self):
        return [c[1] for c in self.calls]


def all_phases_runtime(recorder):
    return te.create_hook_runtime([hook(f"h{int(p)}", p) for p in P.__members__.values()], {"t": recorder})


def test_agent_run_calls_every_phase_in_order_with_its_data(server, tmp_path):
    engine, lookup, refund = agent_engine(server, te.SqliteCheckpointStore(str(tmp_path / "cp.db")))
    rec = Recorder()
    engine.set_hook_runtime(all_phases_runtime(rec))
    result = engine.run(ask("Please refund order A-1001"), te.RunMetadata(run_id="run-7", owner_scope="tenant"))

    model_turn = ["BeforeProviderRequest", "AfterProviderResponse", "CheckpointPublished"]
    tool_turn = ["BeforeToolExecution", "AfterToolExecution", "CheckpointPublished"]
    # The result's checkpoint is saved only once BeforeTerminalPublication let it through.
    assert rec.types() == ["MessageAdmitted", "CheckpointPublished", *model_turn, *tool_turn, *model_turn,
                           *tool_turn, *model_turn[:2], "BeforeTerminalPublication", "CheckpointPublished"]
    # The default mapper hands the whole event data over as the input.
    assert all(value == data and data["thread_id"] == "t" for value, _, data in rec.calls)
    by_type = {}
    for _, event_type, data in rec.calls:
        by_type.setdefault(event_type, []).append(data)
    assert by_type["MessageAdmitted"] == [{"thread_id": "t", "step": -1, "source": "input",
                                           "message": {"role": "user", "content": "Please refund order A-1001"}}]
    published = by_type["CheckpointPublished"]
    assert [(d["step"], d["phase"], d["source"]) for d in published] == [
        (-1, "Completed", "input"), *[(s, "Completed", "loop") for s in range(5)]]
    assert published[-1]["checkpoint_id"] == result.checkpoint_id
    before, after = by_type["BeforeProviderRequest"][0], by_type["AfterProviderResponse"][0]
    assert before == {"thread_id": "t", "step": 0, "node": "agent", "model": "scripted-support-1"}
    assert after == {**before, "status": "Succeeded", "error_kind": None, "message": "Let me look up order A-1001."}
    tool = by_type["AfterToolExecution"][1]
    assert tool == {"thread_id": "t", "step": 3, "node": "tools", "tool_name": "issue_refund",
                    "tool_call_id": tool["tool_call_id"], "arguments": {"order_id": "A-1001", "amount": 39.0},
                    "status": "succeeded", "content": "refunded $39.00 for order A-1001"}
    assert by_type["BeforeToolExecution"][1] == {k: v for k, v in tool.items() if k not in ("status", "content")}
    (terminal,) = by_type["BeforeTerminalPublication"]
    assert terminal["status"] == "Completed" and terminal["checkpoint_id"] == result.checkpoint_id
    assert terminal["output"] == result.output


def test_predicates_filter_priorities_order_and_mappers_shape(server):
    engine, _, _ = agent_engine(server)
    rec = Recorder()
    template = te.HookInputMapper()
    template.kind = te.HookInputMapperKind.Template
    template.value_template = {"tool": "{{/tool_name}}", "on": ["{{$type}}", "{{$run_id}}", "{{$owner_scope}}"],
                               "absent": "{{/nothing}}", "kept": "tool {{/tool_name}}"}
    pointer = te.HookInputMapper()
    pointer.json_pointer = "/arguments/order_id"
    either = predicate(te.HookPredicateKind.Any, children=[tool_named("issue_refund"), tool_named("nope")])
    not_refund = predicate(te.HookPredicateKind.Not, children=[tool_named("issue_refund")])
    definitions = [
        hook("z-late", P.BeforeToolExecution, priority=1, predicate=either, mapper=template),
        hook("a-late", P.BeforeToolExecution, priority=1, predicate=either, mapper=pointer),
        hook("first", P.BeforeToolExecution, priority=0, predicate=not_refund, mapper=pointer),
        hook("never", P.BeforeToolExecution, predicate=predicate(te.HookPredicateKind.Exists,
                                                                te.RuntimeEventField.DataPointer, "/missing")),
        hook("owner", P.BeforeTerminalPublication, predicate=predicate(
            te.HookPredicateKind.All, children=[predicate(te.HookPredicateKind.Equals, te.RuntimeEventField.OwnerScope,
                                                          value="tenant"),
                                                predicate(te.HookPredicateKind.Exists, te.RuntimeEventField.RunId)])),
    ]
    engine.set_hook_runtime(te.create_hook_runtime(definitions, {"t": rec}))
    engine.run(ask("Please refund order A-1001"), te.RunMetadata(run_id="r1", owner_scope="tenant"))
    assert [c[0] for c in rec.calls[:3]] == [
        "A-1001", "A-1001",
        {"tool": "issue_refund", "on": ["BeforeToolExecution", "r1", "tenant"], "absent": None,
         "kept": "tool {{/tool_name}}"}]
    assert rec.types() == ["BeforeToolExecution"] * 3 + ["BeforeTerminalPublication"]
    # Without a run id the All predicate fails and the hook stays silent.
    rec.calls.clear()
    engine.run(ask("Please refund order A-1001", thread="u"), te.RunMetadata(owner_scope="tenant"))
    assert rec.types() == ["BeforeToolExecution"] * 3


def raising(*_):
    raise ValueError("not allowed")


def sleeping(*_):
    time.sleep(3)


@pytest.mark.parametrize("callbacks, error", [
    ({"t": raising}, "ValueError: not allowed"),
    ({"t": lambda value, event_type: None}, "TypeError: "),
    ({"t": sleeping}, "timed out after 300 ms"),
    ({}, "KeyError: "),
], ids=["raising", "two-arguments", "sleeping", "missing"])
def test_failed_closed_provider_hook_blocks_before_any_request(server, callbacks, error):
    engine, _, _ = agent_engine(server)
    live = {"t": print}
    runtime = te.create_hook_runtime([hook("gate", P.BeforeProviderRequest)], live, timeout_ms=300)
    live.clear()
    live.update(callbacks)  # the runtime reads the caller's dict at call time
    engine.set_hook_runtime(runtime)
    start = time.monotonic()
    with pytest.raises(te.HookBoundaryBlocked) as info:
        engine.run(ask("Please refund order A-1001"))
    assert str(info.value).startswith("hook 'gate' failed closed at BeforeProviderRequest: " + error)
    assert server.requests == []
    if callbacks.get("t") is sleeping:
        assert time.monotonic() - start < 2.5  # the limit ends the wait, not the callback


RUN_CALLS = {
    "run": lambda engine, config: engine.run(config),
    "run_stream": lambda engine, config: engine.run_stream(config, lambda event: None),
    "run_async": lambda engine, config: asyncio.run(awaited(engine.run_async, config)),
}


async def awaited(method, *args):
    return await method(*args)


@pytest.mark.parametrize("call", RUN_CALLS.values(), ids=RUN_CALLS.keys())
def test_blocked_tool_hook_runs_no_tool_of_the_batch(call):
    ran = []
    tools = [Fn("a", lambda args: ran.append("a") or "A"), Fn("b", lambda args: ran.append("b") or "B")]
    engine = compile_tools(tools, [("a", {}), ("b", {})])
    rec = Recorder(lambda value, event_type, data: data["tool_name"] == "b" and raising())
    engine.set_hook_runtime(te.create_hook_runtime([hook("check", P.BeforeToolExecution)], {"t": rec}))
    with pytest.raises(te.HookBoundaryBlocked, match="^hook 'check' failed closed at BeforeToolExecution: ValueError"):
        call(engine, te.RunConfig(thread_id="t"))
    assert ran == [] and [c[2]["tool_name"] for c in rec.calls] == ["a", "b"]


def test_continue_and_observational_hooks_never_change_the_outcome(server):
    engine, _, refund = agent_engine(server)
    rec = Recorder(raising)
    definitions = [
        hook("cont", P.BeforeToolExecution, failure_mode=te.HookFailureMode.Continue),
        hook("obs", P.AfterToolExecution, delivery=te.HookDelivery.DurableObservational),
        hook("once", P.BeforeProviderRequest, delivery=te.HookDelivery.DurableObservational,
             idempotency=te.HookIdempotency.NonIdempotent),
    ]
    engine.set_hook_runtime(te.create_hook_runtime(definitions, {"t": rec}))
    result = engine.run(ask("Please refund order A-1001"))
    assert result.status == te.RunStatus.Completed and len(refund.calls) == 1
    # Every call happened before run() returned; idempotent observers are tried three times.
    assert rec.types().count("BeforeToolExecution") == 2
    assert rec.types().count("AfterToolExecution") == 6
    assert rec.types().count("BeforeProviderRequest") == 3


def failing_graph_engine(fail):
    class Boom(te.GraphNode):
        def run(self, inp):  # noqa: A002
            return fail(inp)

    registry = te.GraphRegistry()
    registry.register_type("boom", lambda name, config, ctx: Boom(name))
    definition = {"schema_version": 1, "name": "g", "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"boom": {"type": "boom"}}, "edges": [{"from": "__start__", "to": "boom"}]}
    return te.GraphEngine.compile(definition, te.NodeContext(), None, registry)


def test_run_failed_reports_the_error_and_never_masks_it():
    def fail(_):
        raise KeyError("lost")

    engine = failing_graph_engine(fail)
    rec = Recorder(raising)
    engine.set_hook_runtime(te.create_hook_runtime([hook("f", P.RunFailed), hook("c", P.RunCancelled)], {"t": rec}))
    with pytest.raises(KeyError):
        engine.run(te.RunConfig(thread_id="t"))
    ((value, event_type, data),) = rec.calls
    assert event_type == "RunFailed" and data == {"thread_id": "t", "step": 0, "error": "'lost'", "node": "boom"}


def test_run_cancelled_fires_its_own_phase():
    token = te.CancelToken()

    def cancel(_):
        token.cancel()

    engine = failing_graph_engine(cancel)
    rec = Recorder()
    engine.set_hook_runtime(te.create_hook_runtime([hook("f", P.RunFailed), hook("c", P.RunCancelled)], {"t": rec}))
    config = te.RunConfig(thread_id="t")
    config.cancel_token = token
    with pytest.raises(RuntimeError, match="run cancelled"):
        engine.run(config)
    assert rec.types() == ["RunCancelled"] and rec.calls[0][2]["error"] == "run cancelled"


def test_resume_answer_is_admitted_and_interrupts_publish(tmp_path):
    engine = failing_graph_engine(lambda inp: None)
    engine = te.GraphEngine.compile(
        {"schema_version": 1, "name": "g", "channels": {"messages": {"reducer": "append", "default": []}},
         "nodes": {"n": {"type": "boom"}}, "edges": [{"from": "__start__", "to": "n"}], "interrupt_before": ["n"]},
        te.NodeContext(), te.InMemoryCheckpointStore(), registry_with_noop())
    rec = Recorder()
    engine.set_hook_runtime(te.create_hook_runtime([hook("m", P.MessageAdmitted), hook("e", P.BeforeTerminalPublication)],
                                                   {"t": rec}))
    assert engine.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Interrupted
    assert rec.calls[-1][2]["status"] == "Interrupted"
    engine.resume("t", "go on")
    assert rec.calls[-2][2] == {"thread_id": "t", "step": -1, "source": "resume",
                                "message": {"role": "user", "content": "go on"}}


def test_a_held_resume_answer_passes_its_hook_before_any_checkpoint_holds_it(server):
    # Stopped before the tool round closes, the answer joins the conversation
    # after the round; a hook refusing it leaves no checkpoint with it saved.
    engine, _, _ = agent_engine(server, te.InMemoryCheckpointStore())
    assert engine.run(ask("Refund A-1001", max_steps=1)).status == te.RunStatus.StepLimit
    stopped = engine.get_state("t")["checkpoint_id"]
    refuse = Recorder(lambda value, event_type, data: data["source"] == "resume" and raising())
    engine.set_hook_runtime(te.create_hook_runtime([hook("admit", P.MessageAdmitted)], {"t": refuse}))
    with pytest.raises(te.HookBoundaryBlocked, match="^hook 'admit' failed closed at MessageAdmitted"):
        engine.resume("t", "my card number is 4111")
    saved = [cp.channel_values["messages"] for cp in engine.get_state_history("t")]
    assert not any(m.get("content") == "my card number is 4111" for messages in saved for m in messages)
    # The answer is judged before the resume claims anything: the thread
    # stays where it stopped.
    assert engine.get_state("t")["checkpoint_id"] == stopped


def registry_with_noop():
    class Noop(te.GraphNode):
        def run(self, inp):  # noqa: A002
            return None

    registry = te.GraphRegistry()
    registry.register_type("boom", lambda name, config, ctx: Noop(name))
    return registry


def test_many_threads_and_run_async_with_hooks_installed():
    engine = compile_tools([Fn("a", lambda args: "A")], [("a", {})])
    rec = Recorder()
    runtime = te.create_hook_runtime([hook(f"h{int(p)}", p) for p in P.__members__.values()], {"t": rec})
    engine.set_hook_runtime(runtime)
    errors = []

    def worker(i):
        try:
            for j in range(5):
                engine.run(te.RunConfig(thread_id=f"t{i}-{j}"))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(6)]
    for th in threads:
        th.start()

    async def several():
        return await asyncio.gather(*(engine.run_async(te.RunConfig(thread_id=f"async{i}")) for i in range(4)))

    results = asyncio.run(several())
    for th in threads:
        th.join()
    assert errors == [] and all(r.status == te.RunStatus.Completed for r in results)
    per_run = len(rec.calls) // 34
    assert len(rec.calls) == 34 * per_run and rec.types().count("BeforeTerminalPublication") == 34


def test_runtime_outlives_its_python_object():
    engine = compile_tools([Fn("a", lambda args: "A")], [("a", {})])
    rec = Recorder()
    engine.set_hook_runtime(te.create_hook_runtime([hook("h", P.AfterToolExecution)], {"t": rec}))
    gc.collect()
    engine.run(te.RunConfig(thread_id="t"))
    assert rec.types() == ["AfterToolExecution"]
    engine.set_hook_runtime(None)
    engine.run(te.RunConfig(thread_id="u"))
    assert len(rec.calls) == 1


SCRIPT = textwrap.dedent("""
    import sys, threading, time
    sys.path.insert(0, {tests!r})
    import tarnel_engine as te
    from test_graph_tools import Fn, compile_tools

    d = te.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = "h", "t", te.HookPhase.BeforeToolExecution
    started = threading.Event()

    def slow(*_):
        started.set()
        time.sleep({sleep})

    engine = compile_tools([Fn("a", lambda args: "A")], [("a", {{}})])
    engine.set_hook_runtime(te.create_hook_runtime([te.HookDefinition.create(d)], {{"t": slow}}, timeout_ms=200))
    if {mid_run}:
        threading.Thread(target=lambda: engine.run(te.RunConfig(thread_id="t")), daemon=True).start()
        started.wait()
    else:
        try:
            engine.run(te.RunConfig(thread_id="t"))
        except te.HookBoundaryBlocked:
            pass
        del engine  # the last holder goes while the hook thread still sleeps
    print("done")
""")


@pytest.mark.parametrize("mid_run", [True, False], ids=["exit-mid-run", "drop-with-late-callback"])
def test_processes_exit_cleanly(mid_run):
    tests = str(pathlib.Path(__file__).resolve().parent)
    code = SCRIPT.format(tests=tests, sleep=1.0, mid_run=mid_run)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"


def test_nodes_inside_a_subgraph_answer_to_the_hooks(server):
    from test_agent_loop import graph, provider, scripted_intent

    scripted_intent(server)
    channels = {"messages": {"reducer": "append"}, "route": {}}
    classify = graph({"classify": {"type": "intent_classifier", "config": {"intents": ["question", "refund"]}}},
                     [("__start__", "classify")], channels=channels)
    definition = graph({"inner": {"type": "subgraph", "config": {"graph": classify}}}, [("__start__", "inner")],
                       channels=channels)
    engine = te.GraphEngine.compile(definition, te.NodeContext(provider=provider(server), model="m"))
    rec = Recorder()
    engine.set_hook_runtime(all_phases_runtime(rec))
    engine.run(ask("My kettle leaks"))
    # The nested run's model call is hooked; its input and result are the enclosing run's business.
    assert rec.types() == ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse",
                           "BeforeTerminalPublication"]
    assert rec.calls[1][2]["node"] == "classify"
    blocked = te.create_hook_runtime([hook("no-model", P.BeforeProviderRequest)], {"t": raising})
    engine.set_hook_runtime(blocked)
    requests = len(server.requests)
    with pytest.raises(te.HookBoundaryBlocked, match="^hook 'no-model' failed closed at BeforeProviderRequest"):
        engine.run(ask("My kettle leaks", thread="u"))
    assert len(server.requests) == requests


def test_hooks_inside_nested_subgraphs_see_the_enclosing_runs_owner_and_id(server):
    from test_agent_loop import MODEL, Orders, graph, provider

    loop = graph({"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
                 [("__start__", "agent"), ("tools", "agent")],
                 [{"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}}])
    middle = graph({"inner": {"type": "subgraph", "config": {"graph": loop}}}, [("__start__", "inner")])
    outer = graph({"middle": {"type": "subgraph", "config": {"graph": middle}}}, [("__start__", "middle")])
    ctx = te.NodeContext(provider=provider(server), model=MODEL)
    ctx._pytools = [Orders(), Orders("issue_refund")]
    engine = te.GraphEngine.compile(outer, ctx)
    # An observer of one tenant: it sees only events carrying that owner scope.
    tenant = predicate(te.HookPredicateKind.Equals, te.RuntimeEventField.OwnerScope, value="tenant")
    mapper = te.HookInputMapper()
    mapper.kind = te.HookInputMapperKind.Template
    mapper.value_template = {"owner": "{{$owner_scope}}", "run": "{{$run_id}}", "thread": "{{/thread_id}}"}
    rec = Recorder()
    engine.set_hook_runtime(te.create_hook_runtime(
        [hook(f"h{int(p)}", p, predicate=tenant, mapper=mapper) for p in P.__members__.values()], {"t": rec}))
    result = engine.run(ask("Please refund order A-1001"), te.RunMetadata(run_id="run-9", owner_scope="tenant"))

    assert result.status == te.RunStatus.Completed
    model_turn, tool_turn = ["BeforeProviderRequest", "AfterProviderResponse"], ["BeforeToolExecution",
                                                                                 "AfterToolExecution"]
    assert rec.types() == ["MessageAdmitted", *model_turn, *tool_turn, *model_turn, *tool_turn, *model_turn,
                           "BeforeTerminalPublication"]
    # The nodes two levels down fire with the run's owner scope and run id, on the nested thread.
    assert {(c[0]["owner"], c[0]["run"]) for c in rec.calls} == {("tenant", "run-9")}
    assert {c[0]["thread"] for c in rec.calls[1:-1]} == {"t::middle::inner"}
