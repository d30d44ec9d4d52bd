"""Python tools in graphs: tool owners and the AsyncTool pool, the built-in
tool_dispatch node, the tool gate and the tool execution policy, driven end
to end by a node that writes an assistant message with tool calls."""

import gc
import json
import os
import re
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import tarnel_engine as te

CAST = "Unable to cast Python instance of type "


class Fn(te.Tool):
    """A synchronous tool running `fn(args)`."""

    def __init__(self, name, fn):
        super().__init__(name)
        self.fn = fn

    def execute(self, arguments):
        return self.fn(arguments)


class AsyncFn(Fn, te.AsyncTool):
    """The same, run on the AsyncTool pool."""


class Caller(te.GraphNode):
    """Writes one assistant message carrying `calls` (name, arguments), or
    the calls that `calls(input)` gives."""

    def __init__(self, name, calls):
        super().__init__(name)
        self.calls = calls

    def run(self, inp):  # noqa: A002
        calls = [
            {"id": f"c{i}", "name": n, "arguments": a if isinstance(a, str) else json.dumps(a)}
            for i, (n, a) in enumerate(self.calls(inp) if callable(self.calls) else self.calls)
        ]
        return [te.ChannelWrite("messages", [{"role": "assistant", "content": "", "tool_calls": calls}])]


def compile_tools(tools, calls, store=None, node_config=None):
    registry = te.GraphRegistry()
    registry.register_type("caller", lambda name, config, ctx: Caller(name, calls))
    definition = {
        "schema_version": 1,
        "name": "tools",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"call": {"type": "caller"}, "tools": {"type": "tool_dispatch", **({"config": node_config} if node_config else {})}},
        "edges": [{"from": "__start__", "to": "call"}, {"from": "call", "to": "tools"}, {"from": "tools", "to": "__end__"}],
    }
    ctx = te.NodeContext()
    ctx._pytools = tools
    return te.GraphEngine.compile(definition, ctx, store, registry)


def tool_messages(result):
    return [m for m in result.output["channels"]["messages"]["value"] if m["role"] == "tool"]


def summary(result):
    return [(m["tool_call_id"], m["tool_name"], m["tool_status"], m["content"]) for m in tool_messages(result)]


# ----- owners and dispatch


def test_results_statuses_and_call_order():
    tools = [
        Fn("echo", lambda a: "echo:" + json.dumps(a, sort_keys=True)),
        Fn("boom", lambda a: (_ for _ in ()).throw(ValueError("boom went the tool"))),
        Fn("number", lambda a: 42),
        AsyncFn("later", lambda a: "later:" + a["v"]),
    ]
    calls = [
        ("later", {"v": "x"}),
        ("echo", {"b": 2, "a": 1}),
        ("boom", {}),
        ("number", {}),
        ("missing", {}),
        ("echo", [1, 2]),
        ("echo", "{not json"),
        ("echo", ""),
    ]
    r = compile_tools(tools, calls).run(te.RunConfig(thread_id="t"))
    got = summary(r)
    assert got[:5] == [
        ("c0", "later", "succeeded", "later:x"),
        ("c1", "echo", "succeeded", 'echo:{"a": 1, "b": 2}'),
        ("c2", "boom", "failed", "boom went the tool"),
        ("c3", "number", "failed", got[3][3]),
        ("c4", "missing", "failed", "unknown tool 'missing'"),
    ]
    assert got[3][3].startswith("Unable to cast Python instance of type <class 'int'>: tool 'number' returned int, ")
    assert got[5] == ("c5", "echo", "failed", "tool 'echo': arguments must be a JSON object")
    assert got[6][2] == "failed" and "not valid JSON" in got[6][3]
    assert got[7] == ("c7", "echo", "succeeded", "echo:{}")  # no arguments at all reads as {}


def test_long_error_text_is_clipped():
    r = compile_tools([Fn("big", lambda a: (_ for _ in ()).throw(RuntimeError("é" * 5000)))], [("big", {})]).run(
        te.RunConfig(thread_id="t")
    )
    (msg,) = tool_messages(r)
    assert msg["tool_status"] == "failed"
    assert len(msg["content"].encode()) <= 4096 and set(msg["content"]) == {"é"}


def test_no_tool_calls_writes_nothing():
    r = compile_tools([], []).run(te.RunConfig(thread_id="t"))
    assert tool_messages(r) == []
    assert r.execution_trace == ["call", "tools"]


def test_sync_tools_run_inline_async_tools_on_the_pool_and_overlap():
    caller = threading.get_ident()
    seen = {}
    # Both AsyncTools must be inside execute at once to pass the barrier.
    barrier = threading.Barrier(2, timeout=20)

    def record(name):
        def fn(arguments):
            seen[name] = threading.get_ident()
            if name.startswith("async"):
                barrier.wait()
            return name

        return fn

    tools = [Fn("sync", record("sync")), AsyncFn("async1", record("async1")), AsyncFn("async2", record("async2"))]
    r = compile_tools(tools, [("async1", {}), ("sync", {}), ("async2", {})]).run(te.RunConfig(thread_id="t"))
    assert [m[2] for m in summary(r)] == ["succeeded"] * 3
    assert seen["sync"] == caller
    assert caller not in (seen["async1"], seen["async2"])
    assert seen["async1"] != seen["async2"]


def test_tools_outlive_the_python_list():
    calls = []
    engine = compile_tools([Fn("keep", lambda a: calls.append(1) or "kept")], [("keep", {})])
    gc.collect()
    r = engine.run(te.RunConfig(thread_id="t"))
    assert summary(r) == [("c0", "keep", "succeeded", "kept")]


@pytest.mark.parametrize("tools, message", [
    ([Fn("x", str)], "NodeContext(tools=...) takes native tools only (MCP tools, for one), not <class "
                     "'test_graph_tools.Fn'>; set Python tools on the context's _pytools attribute (ctx._pytools = "
                     "[...], native tools included), which replaces its tools when the graph is compiled"),
    ("abc", "NodeContext(tools=...) takes a list of native tools, not <class 'str'>"),
    (7, "NodeContext(tools=...) takes a list of native tools, not <class 'int'>"),
])
def test_node_context_refuses_what_is_not_a_native_tool(tools, message):
    with pytest.raises(TypeError, match=re.escape(message) + "$"):
        te.NodeContext(tools=tools)


def lookup_order(arguments):
    return "shipped"


@pytest.mark.parametrize("item, shown", [
    (lookup_order, "<function lookup_order at 0x"),
    (Fn, "<class 'test_graph_tools.Fn'>"),  # the class, not a tool made from it
    ("lookup_order", "'lookup_order'"),
])
def test_compile_refuses_a_tool_list_item_that_is_not_a_tool(item, shown):
    with pytest.raises(TypeError) as raised:
        compile_tools([Fn("ok", str), item], [])
    text = str(raised.value)
    assert text.startswith(f"NodeContext._pytools item 1 is {shown}")
    assert f"of type {type(item)!r}, not a tool; the list takes tarnel_engine.Tool (or AsyncTool) instances" in text


def test_node_context_tools_and_pytools():
    # An empty _pytools list replaces the context's tools.
    r = compile_tools([], [("x", {})]).run(te.RunConfig(thread_id="t"))
    assert summary(r) == [("c0", "x", "failed", "unknown tool 'x'")]


def test_messages_channel_config():
    registry = te.GraphRegistry()
    registry.register_type("caller", lambda name, config, ctx: Caller(name, [("t", {})]))
    with pytest.raises(Exception, match="messages_channel"):
        compile_tools([], [], node_config={"messages_channel": ""})


# ----- the AsyncTool pool, in fresh processes

# Builds `engine`, whose tool_dispatch runs the calls CALLS of the tool TOOL.
SUBPROCESS_GRAPH = """
import json, os, sys, threading, time
import tarnel_engine as te

def build(tool, calls):
    class Caller(te.GraphNode):
        def run(self, inp):
            return [te.ChannelWrite("messages", [{"role": "assistant", "content": "", "tool_calls": [
                {"id": str(i), "name": tool.get_name(), "arguments": json.dumps(a)} for i, a in enumerate(calls)]}])]
    registry = te.GraphRegistry()
    registry.register_type("caller", lambda n, c, ctx: Caller(n))
    ctx = te.NodeContext()
    ctx._pytools = [tool]
    return te.GraphEngine.compile({"schema_version": 1, "channels": {"messages": {"reducer": "append"}},
        "nodes": {"call": {"type": "caller"}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "call"}, {"from": "call", "to": "tools"}]}, ctx, None, registry)
"""

POOL_PROBE = SUBPROCESS_GRAPH + textwrap.dedent(
    """
    class Probe(te.AsyncTool):
        def execute(self, arguments):
            return "ok"

    engine = build(Probe("probe"), [{}])
    before = len(os.listdir("/proc/self/task"))
    engine.run(te.RunConfig(thread_id="t"))
    print(len(os.listdir("/proc/self/task")) - before)
    """
)


def run_python(code, env_value, timeout=60):
    env = dict(os.environ)
    env.pop("TARNEL_TOOL_THREADS", None)
    if env_value is not None:
        env["TARNEL_TOOL_THREADS"] = env_value
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)


@pytest.mark.parametrize(
    "env_value, threads",
    [(None, 32), ("0", 32), ("-4", 32), ("1025", 32), ("abc", 32), ("99999999999", 32), ("1", 1), ("1024", 1024), (" 8 threads", 8)],
)
def test_pool_size_follows_the_variable(env_value, threads):
    done = run_python(POOL_PROBE, env_value)
    assert done.returncode == 0, done.stderr
    assert int(done.stdout.split()[-1]) == threads


def test_exit_with_queued_async_tools_is_prompt():
    code = SUBPROCESS_GRAPH + textwrap.dedent(
        """
        first = threading.Event()
        class Sleepy(te.AsyncTool):
            def execute(self, arguments):
                print("started", arguments["i"], flush=True)
                first.set()
                time.sleep(1)
                return "done"

        engine = build(Sleepy("sleepy"), [{"i": i} for i in range(6)])
        policies = te.ToolExecutionPolicyRegistry()
        p = te.ToolExecutionPolicy()
        p.concurrency = te.ToolConcurrency.Reentrant
        policies.upsert("sleepy", p)
        engine.set_tool_execution_controller(te.ToolExecutionController(policies))
        threading.Thread(target=engine.run, args=(te.RunConfig(thread_id="t"),), daemon=True).start()
        first.wait(30)
        print("exiting", flush=True)
        """
    )
    done = run_python(code, "1", timeout=60)
    assert done.returncode == 0, done.stderr
    # One pool thread: the first call ran, the queued ones never started.
    assert done.stdout.split("\n")[:2] == ["started 0", "exiting"]
    assert done.stdout.count("started") == 1


# ----- the tool gate


def retrying():
    policy = te.RetryPolicy()
    policy.max_retries = 3
    policy.initial_delay_ms = 0
    return policy


def gated(tools, calls, gate, store=None):
    engine = compile_tools(tools, calls, store=store)
    engine.set_tool_gate(gate)
    return engine


def test_decision_records():
    d = te.ToolDecision.allow()
    assert (d.kind, d.reason) == (te.ToolDecision.Kind.Allow, "")
    assert te.ToolDecision.deny("no").kind == te.ToolDecision.Kind.Deny
    assert te.ToolDecision.deny("no").reason == "no"
    i = te.ToolDecision.interrupt("ask", {"q": 1})
    assert (i.kind, i.reason) == (te.ToolDecision.Kind.Interrupt, "ask")
    assert int(te.ToolDecision.Kind.Deny) == 1
    assert not hasattr(te.ToolDecision, "Allow")
    for attr in ("args", "payload"):
        assert not hasattr(d, attr)
    for cls in (te.ToolDecision, te.ToolGateContext):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        d.extra = 1
    with pytest.raises(TypeError):
        te.ToolDecision.deny(3)


def test_gate_sees_calls_and_context_and_allows_with_injected_arguments():
    seen_args, consulted = [], []

    def gate(call, gctx):
        consulted.append((call.id, call.name, call.arguments, gctx.thread_id, gctx.step, gctx.resume_value))
        return te.ToolDecision.allow({**json.loads(call.arguments), "token": "s3cr3t-injected"})

    tool = Fn("use", lambda a: seen_args.append(a) or "used")
    store = te.InMemoryCheckpointStore()
    engine = gated([tool], [("use", {"q": 1})], gate, store=store)
    events = []
    r = engine.run_stream(te.RunConfig(thread_id="t"), lambda e: events.append(e.data))
    assert summary(r) == [("c0", "use", "succeeded", "used")]
    assert seen_args == [{"q": 1, "token": "s3cr3t-injected"}]
    assert consulted == [("c0", "use", '{"q": 1}', "t", 1, None)]
    assert isinstance(consulted[0][4], int)
    # The injected value reaches the tool only.
    for where in (r.output, [cp.channel_values for cp in engine.get_state_history("t")], events):
        assert "s3cr3t" not in json.dumps(where, default=str)


def test_gate_allow_none_keeps_the_model_arguments():
    seen = []
    engine = gated([Fn("use", lambda a: seen.append(a) or "ok")], [("use", {"k": "v"})], lambda c, g: te.ToolDecision.allow(None))
    engine.run(te.RunConfig(thread_id="t"))
    assert seen == [{"k": "v"}]


def test_gate_deny_and_non_object_rewrite():
    ran = []

    def gate(call, gctx):
        if call.name == "a":
            return te.ToolDecision.deny("not today")
        return te.ToolDecision.allow([1])

    engine = gated([Fn("a", ran.append), Fn("b", ran.append)], [("a", {}), ("b", {})], gate)
    r = engine.run(te.RunConfig(thread_id="t"))
    assert summary(r)[0] == ("c0", "a", "denied", "not today")
    assert summary(r)[1][2] == "failed"
    assert ran == []


def test_gate_interrupt_then_resume_runs_the_tool_exactly_once():
    runs, answers = [], []

    def gate(call, gctx):
        answers.append(gctx.resume_value)
        if call.name != "danger":
            return te.ToolDecision.allow()
        if gctx.resume_value is None:
            return te.ToolDecision.interrupt("approve?", {"tool": call.name})
        return te.ToolDecision.allow() if gctx.resume_value == "yes" else te.ToolDecision.deny("refused")

    store = te.InMemoryCheckpointStore()
    tools = [Fn("danger", lambda a: runs.append("danger") or "boom!"), Fn("safe", lambda a: runs.append("safe") or "fine")]
    engine = gated(tools, [("safe", {}), ("danger", {"rm": "-rf"})], gate, store=store)
    r = engine.run(te.RunConfig(thread_id="t"))
    assert r.status == te.RunStatus.Interrupted
    assert r.interrupt_node == "tools"
    assert r.interrupt_value == {
        "reason": "approve?",
        "value": {"tool": "danger"},
        "tool_call": {"id": "c1", "name": "danger", "arguments": '{"rm": "-rf"}'},
    }
    assert runs == []  # nothing of the batch ran, not even the allowed sibling
    r = engine.resume("t", "yes")
    assert r.status == te.RunStatus.Completed
    assert runs == ["safe", "danger"]
    assert summary(r) == [("c0", "safe", "succeeded", "fine"), ("c1", "danger", "succeeded", "boom!")]
    # The answer is the reported call's only: its sibling was never asked about.
    assert answers == [None, None, None, "yes"]


async def async_gate(call, gctx):
    return te.ToolDecision.allow()


def not_a_decision(type_, what):
    # The binding library's cast error, naming what the gate returned and what it returns.
    return re.escape(f"{CAST}<class '{type_}'>: the tool gate returned {what}, not a ToolDecision; a gate is a plain "
                     "function that answers each call with ToolDecision.allow(), ToolDecision.deny(reason) or "
                     "ToolDecision.interrupt(reason)") + "$"


@pytest.mark.parametrize(
    "gate, error, match",
    [
        (lambda c, g: (_ for _ in ()).throw(PermissionError("gate down")), PermissionError, "gate down"),
        (lambda c, g: None, RuntimeError, not_a_decision("NoneType", "None")),
        (lambda c, g: True, RuntimeError, not_a_decision("bool", "bool")),
        (lambda c, g: "allow", RuntimeError, not_a_decision("str", "str")),
        (lambda c, g: te.ToolDecision.Kind.Allow, RuntimeError, not_a_decision("tarnel_engine._tarnel.ToolDecision.Kind", "Kind")),
        (async_gate, RuntimeError, not_a_decision("coroutine", "a coroutine")),
        (42, TypeError, "not callable"),
    ],
)
def test_failing_gate_fails_closed(gate, error, match):
    ran = []
    engine = gated([Fn("t", lambda a: ran.append(1) or "ran")], [("t", {})], gate)
    engine.set_retry_policy(retrying())
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(error, match=match):
            engine.run(te.RunConfig(thread_id="t"))
        gc.collect()
    assert ran == []
    # A coroutine is closed, not left to warn that it was never awaited.
    assert [str(w.message) for w in caught] == []


def test_raising_gate_is_not_retried_and_raises_its_own_error():
    calls, err = [], PermissionError("nope")

    def gate(call, gctx):
        calls.append(1)
        raise err

    engine = gated([Fn("t", str)], [("t", {})], gate)
    engine.set_retry_policy(retrying())
    with pytest.raises(PermissionError) as info:
        engine.run(te.RunConfig(thread_id="t"))
    assert info.value is err
    assert calls == [1]


def test_gate_keeping_its_decision_and_removal():
    kept = []

    def gate(call, gctx):
        d = te.ToolDecision.deny("kept")
        kept.append(d)
        return d

    engine = gated([Fn("t", lambda a: "ran")], [("t", {})], gate)
    assert summary(engine.run(te.RunConfig(thread_id="a")))[0][2:] == ("denied", "kept")
    assert kept[0].reason == "kept"
    engine.set_tool_gate(None)
    assert summary(engine.run(te.RunConfig(thread_id="b")))[0][2:] == ("succeeded", "ran")


# ----- the tool execution policy


def test_policy_records():
    p = te.ToolExecutionPolicy()
    assert (p.concurrency, p.capacity, p.max_pending, p.resource_key_template) == (
        te.ToolConcurrency.KeyedExclusive, 1, 128, "tool:{tool}")
    assert (int(te.ToolConcurrency.Reentrant), int(te.ToolConcurrency.ExternalLimited)) == (0, 5)
    p.capacity = 4294967295
    for bad in (-1, 4294967296, 1.5):
        with pytest.raises(TypeError):
            p.capacity = bad
    assert p.capacity == 4294967295
    p.validate()

    reg = te.ToolExecutionPolicyRegistry()
    p.capacity = 3
    reg.upsert("x", p)
    p.capacity = 7
    assert reg.resolve("x").capacity == 3
    first = reg.resolve("x")
    first.capacity = 9
    assert reg.resolve("x").capacity == 3 and reg.resolve("x") is not reg.resolve("x")
    assert reg.resolve("other").capacity == 1
    reg.erase("x")
    assert reg.resolve("x").capacity == 1
    d = te.ToolExecutionPolicy()
    d.max_pending = 5
    reg.set_default(d)
    assert reg.resolve("y").max_pending == 5
    for call in (lambda: reg.upsert("x", None), lambda: reg.set_default(None)):
        with pytest.raises(RuntimeError):
            call()
    with pytest.raises(TypeError):
        reg.upsert("x", "policy")

    assert te.ToolExecutionController().policies is None
    assert te.ToolExecutionController(None).policies is None
    a, b = te.ToolExecutionController(reg), te.ToolExecutionController(reg)
    assert a.policies is reg
    reg.upsert("z", p)
    assert b.policies.resolve("z").capacity == 7


@pytest.mark.parametrize(
    "change",
    [
        {"concurrency": te.ToolConcurrency.Capacity, "capacity": 0},
        {"resource_key_template": ""},
        {"resource_key_template": "tool:{user}"},
    ],
)
def test_policy_validation(change):
    p = te.ToolExecutionPolicy()
    for k, v in change.items():
        setattr(p, k, v)
    with pytest.raises(ValueError):
        p.validate()


def concurrency_probe(policy_changes, n_calls=4, inside=lambda: time.sleep(0.05)):
    """Runs n_calls of one AsyncTool under a policy, each calling `inside`
    while in execute; returns the peak number of calls inside execute at once
    and the tool messages."""
    lock = threading.Lock()
    state = {"active": 0, "peak": 0}

    def fn(arguments):
        with lock:
            state["active"] += 1
            state["peak"] = max(state["peak"], state["active"])
        inside()
        with lock:
            state["active"] -= 1
        return "ok"

    engine = compile_tools([AsyncFn("t", fn)], [("t", {"i": i}) for i in range(n_calls)])
    if policy_changes is not None:
        reg = te.ToolExecutionPolicyRegistry()
        p = te.ToolExecutionPolicy()
        for k, v in policy_changes.items():
            setattr(p, k, v)
        reg.upsert("t", p)
        engine.set_tool_execution_controller(te.ToolExecutionController(reg))
    r = engine.run(te.RunConfig(thread_id="t"))
    return state["peak"], tool_messages(r)


def test_default_policy_serialises_calls_of_one_tool():
    peak, msgs = concurrency_probe(None)
    assert peak == 1 and [m["tool_status"] for m in msgs] == ["succeeded"] * 4


def other_tools_only():
    reg = te.ToolExecutionPolicyRegistry()
    reg.upsert("other", te.ToolExecutionPolicy())
    return te.ToolExecutionController(reg)


@pytest.mark.parametrize("controller", [lambda: None, te.ToolExecutionController, other_tools_only],
                         ids=["none", "without-registry", "policy-for-another-tool"])
def test_conversations_never_wait_for_each_others_tool_calls(controller):
    # 200 conversations at once, each calling one 50 ms tool twice in a batch:
    # a tool no host policy names is limited per conversation, not engine-wide.
    lock, active, peak, results = threading.Lock(), {}, {}, {}

    def fn(arguments):
        thread = arguments["thread"]
        with lock:
            active[thread] = active.get(thread, 0) + 1
            peak[thread] = max(peak.get(thread, 0), active[thread])
        time.sleep(0.05)
        with lock:
            active[thread] -= 1
        return "ok"

    engine = compile_tools([AsyncFn("t", fn)], lambda inp: [("t", {"thread": inp.ctx.thread_id})] * 2)
    engine.set_tool_execution_controller(controller())

    def run(thread):
        results[thread] = [m["tool_status"] for m in tool_messages(engine.run(te.RunConfig(thread_id=thread)))]

    threads = [threading.Thread(target=run, args=(f"c{i}",)) for i in range(200)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(60)
    assert results == {f"c{i}": ["succeeded", "succeeded"] for i in range(200)}
    # Each conversation still runs one call of the tool at a time.
    assert peak == {f"c{i}": 1 for i in range(200)}


def test_capacity_two_lets_two_overlap_and_no_more():
    barrier = threading.Barrier(2, timeout=20)  # passes only when two calls are inside at once
    peak, msgs = concurrency_probe({"concurrency": te.ToolConcurrency.Capacity, "capacity": 2}, inside=barrier.wait)
    assert [m["tool_status"] for m in msgs] == ["succeeded"] * 4
    assert peak == 2


def test_capacity_one_serialises():
    peak, _ = concurrency_probe({"concurrency": te.ToolConcurrency.Capacity, "capacity": 1})
    assert peak == 1


def test_full_queue_fails_the_call_as_retryable():
    peak, msgs = concurrency_probe({"max_pending": 0}, n_calls=2)
    assert [m["tool_status"] for m in msgs] == ["succeeded", "failed"]
    assert msgs[1].get("tool_retryable") is True
    assert "waiting" in msgs[1]["content"]


def test_controller_removal_restores_the_default():
    engine = compile_tools([Fn("t", lambda a: "ok")], [("t", {})])
    engine.set_tool_execution_controller(te.ToolExecutionController())
    engine.set_tool_execution_controller(None)
    assert summary(engine.run(te.RunConfig(thread_id="t")))[0][2] == "succeeded"


def tools_subgraph(caller_type):
    """A parent whose one node is a subgraph: the child's node of type
    `caller_type` writes tool calls, which its tool_dispatch node runs."""
    child = {
        "schema_version": 1,
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"call": {"type": caller_type}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "call"}, {"from": "call", "to": "tools"}],
    }
    return {
        "schema_version": 1,
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"sub": {"type": "subgraph", "config": {"graph": child}}},
        "edges": [{"from": "__start__", "to": "sub"}],
    }


def test_subgraph_tool_calls_answer_to_the_parent_gate():
    te.NodeFactory.register_type("test.tools_caller", lambda name, config, ctx: Caller(name, [("t", {})]))
    definition = tools_subgraph("test.tools_caller")
    ran = []
    ctx = te.NodeContext()
    ctx._pytools = [Fn("t", lambda a: ran.append(1) or "ran")]
    engine = te.GraphEngine.compile(definition, ctx)
    engine.set_tool_gate(lambda call, gctx: te.ToolDecision.deny("parent says no"))
    r = engine.run(te.RunConfig(thread_id="t"))
    assert summary(r) == [("c0", "t", "denied", "parent says no")]
    assert ran == []


# ----- native tools shared into a graph

@pytest.fixture
def hooks():
    return pytest.importorskip("_tarnel_testhooks")


def cancellable(thread_id, token):
    config = te.RunConfig(thread_id=thread_id)
    config.cancel_token = token
    return config


def test_native_tool_runs_through_its_shared_reference(hooks):
    tool, calls = hooks.counting_tool("native")
    engine = compile_tools([tool], [("native", {"a": 1}), ("native", {"a": 2})])
    del tool
    gc.collect()
    r = engine.run(te.RunConfig(thread_id="t"))
    assert summary(r) == [
        ("c0", "native", "succeeded", 'native:{"a":1}'),
        ("c1", "native", "succeeded", 'native:{"a":2}'),
    ]
    assert calls() == 2


def test_native_tool_cancelled_while_running_loses_its_result(hooks):
    token = te.CancelToken()
    tool, calls = hooks.counting_tool("native", token)
    engine = compile_tools([tool], [("native", {})])
    with pytest.raises(RuntimeError, match="run cancelled"):
        engine.run(cancellable("t", token))
    assert calls() == 1
    # Cancelled before the call: the tool is not run at all.
    with pytest.raises(RuntimeError, match="run cancelled"):
        engine.run(cancellable("t2", token))
    assert calls() == 1


def test_tool_messages_extend_the_typed_capture():
    """A run started from typed messages keeps its capture through the tool
    round: the tool results join it instead of dropping it."""
    registry = te.GraphRegistry()
    definition = {
        "schema_version": 1,
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "tools"}],
    }
    ctx = te.NodeContext()
    ctx._pytools = [Fn("t", lambda a: "result")]
    engine = te.GraphEngine.compile(definition, ctx, None, registry)
    assistant = te.ChatMessage("assistant", "", [te.ToolCall("c0", "t", "{}")])
    config = te.RunConfig(thread_id="t")
    config.provider_messages = [te.portable_message(assistant)]
    r = engine.run(config)
    assert summary(r) == [("c0", "t", "succeeded", "result")]
    projected = [te.project_message(m) for m in r.native_messages]
    assert [(m.role, m.tool_call_id, m.content) for m in projected] == [("assistant", "", ""), ("tool", "c0", "result")]


def test_single_flight_shares_one_execution_among_identical_calls():
    runs = []

    def fn(arguments):
        runs.append(arguments)
        return f"run {len(runs)}"

    engine = compile_tools([AsyncFn("t", fn)], [("t", {"q": 1}), ("t", {"q": 2}), ("t", {"q": 1}), ("t", {"q": 1})])
    reg = te.ToolExecutionPolicyRegistry()
    p = te.ToolExecutionPolicy()
    p.concurrency = te.ToolConcurrency.SingleFlight
    reg.upsert("t", p)
    engine.set_tool_execution_controller(te.ToolExecutionController(reg))
    r = engine.run(te.RunConfig(thread_id="t"))
    assert runs == [{"q": 1}, {"q": 2}]
    assert [m["content"] for m in tool_messages(r)] == ["run 1", "run 2", "run 1", "run 1"]


def test_async_tool_without_the_package_class_runs_inline(monkeypatch):
    seen = []
    tool = AsyncFn("t", lambda a: seen.append(threading.get_ident()) or "ok")
    monkeypatch.delattr(te, "AsyncTool")  # the owner's lookup fails quietly
    engine = compile_tools([tool], [("t", {})])
    monkeypatch.undo()
    assert summary(engine.run(te.RunConfig(thread_id="t")))[0][2] == "succeeded"
    assert seen == [threading.get_ident()]


def test_awaitable_runs_are_gated_and_resume():
    import asyncio

    runs = []

    def gate(call, gctx):
        if gctx.resume_value is None:
            return te.ToolDecision.interrupt("ok?")
        return te.ToolDecision.allow()

    engine = gated([AsyncFn("t", lambda a: runs.append(1) or "done")], [("t", {})], gate, store=te.InMemoryCheckpointStore())

    async def main():
        first = await engine.run_async(te.RunConfig(thread_id="t"))
        ran_before = list(runs)
        second = await engine.resume_async("t", "yes")
        return first, ran_before, second

    first, ran_before, second = asyncio.run(main())
    assert first.status == te.RunStatus.Interrupted and ran_before == []
    assert summary(second) == [("c0", "t", "succeeded", "done")] and runs == [1]
