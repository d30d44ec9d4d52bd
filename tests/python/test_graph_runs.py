"""Graph runs of Python nodes: routing, interrupts and resume, retries,
cancellation, streaming, worker pools and the per-call views."""

import gc
import threading
import time

import pytest

import tarnel_engine as te
from tarnel_engine import _tarnel


class FnNode(te.GraphNode):
    def __init__(self, name, fn):
        super().__init__(name)
        self.fn = fn

    def run(self, input):  # noqa: A002
        return self.fn(input)


def W(channel, value, mode=None):
    w = te.ChannelWrite(channel, value)
    if mode is not None:
        w.mode = mode
    return w


def log(name):
    return lambda inp: [W("log", name)]


CHANNELS = {"log": {"reducer": "append", "default": []}, "route": {"default": ""}, "x": {}, "messages": {"reducer": "append", "default": []}}


def compile_graph(nodes, edges, store=None, conditional_edges=None, channels=None, defined=None, **extra):
    """Compiles a graph whose nodes are Python callables keyed by name;
    `defined`, when given, holds the definitions of the graph's nodes (each
    a Python node by default)."""
    registry = te.GraphRegistry()
    registry.register_type("fn", lambda name, config, ctx: FnNode(name, nodes[name]))
    definition = {
        "schema_version": 1,
        "name": "test",
        "channels": channels or CHANNELS,
        "nodes": defined or {name: {"type": "fn"} for name in nodes},
        "edges": [{"from": f, "to": t} for f, t in edges],
        **({"conditional_edges": conditional_edges} if conditional_edges else {}),
        **extra,
    }
    return te.GraphEngine.compile(definition, te.NodeContext(), store, registry)


def value(result, channel="log"):
    return result.output["channels"][channel]["value"]


def test_linear_graph_runs_to_output():
    engine = compile_graph({"a": log("a"), "b": log("b")}, [("__start__", "a"), ("a", "b"), ("b", "__end__")])
    r = engine.run(te.RunConfig(thread_id="t", input={"log": "in"}))
    assert value(r) == ["in", "a", "b"]
    assert r.status == te.RunStatus.Completed
    assert r.execution_trace == ["a", "b"]
    assert r.output["_tarnel"] == {"safe_point": False, "max_steps_exhausted": False}
    assert r.checkpoint_id == ""
    assert engine.name == "test"
    assert engine._pycheckpointstore is None


def test_output_is_read_after_the_engine_and_later_runs_are_gone():
    engine = compile_graph({"a": log("a")}, [("__start__", "a"), ("a", "__end__")])
    first = engine.run(te.RunConfig(thread_id="t", input={"log": "one", "x": 1}))
    second = engine.run(te.RunConfig(thread_id="t", input={"log": "two"}))
    del engine
    gc.collect()
    assert value(first) == ["one", "a"] and value(first, "x") == 1
    assert value(second) == ["two", "a"] and value(second, "x") is None
    assert first.output["global_version"] == 3
    # Each read is the caller's own dict: changing one leaves the next intact.
    first.output["channels"].clear()
    assert value(first) == ["one", "a"]


def test_conditional_route_and_barrier_join():
    nodes = {
        "pick": lambda inp: [W("route", "fan")],
        "left": log("left"),
        "right": log("right"),
        "join": lambda inp: [W("log", "join:" + ",".join(inp.state.get("log")))],
        "never": log("never"),
    }
    engine = compile_graph(
        nodes,
        [("__start__", "pick"), ("left", "__end__")],
        conditional_edges=[{"from": "pick", "condition": "route_channel", "routes": {"fan": "left", "no": "never"}}],
    )
    assert value(engine.run(te.RunConfig(thread_id="t"))) == ["left"]
    # A fan-out joined by a barrier.
    definition = {
        "schema_version": 1,
        "channels": CHANNELS,
        "nodes": {n: {"type": "fn"} for n in ("left", "right", "join")},
        "edges": [{"from": "__start__", "to": "left"}, {"from": "__start__", "to": "right"},
                  {"from": ["left", "right"], "to": "join"}],
    }
    registry = te.GraphRegistry()
    registry.register_type("fn", lambda name, config, ctx: FnNode(name, nodes[name]))
    joined = te.GraphEngine.compile(definition, te.NodeContext(), None, registry)
    assert value(joined.run(te.RunConfig(thread_id="t"))) == ["left", "right", "join:left,right"]


@pytest.mark.parametrize("workers", [1, 3])
@pytest.mark.parametrize("p_edges, trace", [
    (["b", "a", "q"], ["a", "p", "b", "a", "q", "j", "b"]),
    (["a", "b", "q"], ["a", "p", "a", "b", "q", "j", "b"]),
])
def test_barrier_fires_once_per_step_whatever_the_edge_order(p_edges, trace, workers):
    # a completes in steps 0 and 1 and b in steps 1 and 2: the barrier
    # completes once, in step 1.
    nodes = {n: log(n) for n in ("a", "b", "p", "q", "j")}
    edges = [("__start__", "a"), ("__start__", "p"), *(("p", t) for t in p_edges), ("q", "b"), (["a", "b"], "j")]
    engine = compile_graph(nodes, edges)
    engine.set_worker_count(workers)
    r = engine.run(te.RunConfig(thread_id="t"))
    assert r.execution_trace == trace and value(r) == trace


@pytest.mark.parametrize("extra_entry", [False, True])
@pytest.mark.parametrize("route, ran", [("left", ["left"]), ("right", ["right", "after"]), ("stop", [])])
def test_conditional_entry_routes_on_the_input(route, ran, extra_entry):
    nodes = {"left": log("left"), "right": log("right"), "after": log("after"), "side": log("side")}
    entry = {"from": "__start__", "condition": "route_channel",
             "routes": {"left": "left", "right": "right", "stop": "__end__"}}
    edges = [("right", "after")] + ([("__start__", "side")] if extra_entry else [])
    engine = compile_graph(nodes, edges, te.InMemoryCheckpointStore(), conditional_edges=[entry])
    r = engine.run(te.RunConfig(thread_id="t", input={"route": route}))
    # Static entry edges come first, then the routed branch; nothing else runs.
    expected = (["side"] if extra_entry else []) + ran
    assert r.execution_trace == expected and value(r) == expected
    # The input step's checkpoint already names the routed branch.
    first = engine.get_state_history("t")[-1]
    assert first.metadata["source"] == "input"
    assert first.next_nodes == (["side"] if extra_entry else []) + ran[:1]


def test_conditional_entry_with_an_unrouted_label_fails_the_run():
    entry = {"from": "__start__", "condition": "route_channel", "routes": {"go": "a"}}
    engine = compile_graph({"a": log("a")}, [], conditional_edges=[entry])
    with pytest.raises(RuntimeError, match="conditional edge from '__start__' .* unrouted label 'elsewhere'"):
        engine.run(te.RunConfig(thread_id="t", input={"route": "elsewhere"}))


def test_send_fan_out_sees_its_input_overlay():
    nodes = {
        "fan": lambda inp: [te.Send("work", {"x": i}) for i in range(3)],
        "work": lambda inp: [W("log", inp.state.get("x") * 10)],
    }
    engine = compile_graph(nodes, [("__start__", "fan")])
    r = engine.run(te.RunConfig(thread_id="t"))
    assert value(r) == [0, 10, 20]
    assert value(r, "x") is None


def test_command_goto_and_updates():
    def a(inp):
        return te.Command("c", [W("log", "u")])

    engine = compile_graph({"a": a, "b": log("b"), "c": log("c")}, [("__start__", "a"), ("a", "b")])
    assert value(engine.run(te.RunConfig(thread_id="t"))) == ["u", "c"]


@pytest.mark.parametrize(
    "returned, expected",
    [
        (None, []),
        ([], []),
        ((), []),
        (iter([]), []),
        ({}, []),
        ("W", ["w"]),
        ("L", ["w1", "w2"]),
        ("R", ["r"]),
        ("G", ["g1", "g2"]),
    ],
)
def test_result_shapes(returned, expected):
    def node(inp):
        if returned == "W":
            return W("log", "w")
        if returned == "L":
            return [W("log", "w1"), te.Send("sink", {}), W("log", "w2")]
        if returned == "R":
            return te.NodeResult(writes=[W("log", "r")])
        if returned == "G":
            return (W("log", f"g{i}") for i in (1, 2))
        return returned

    engine = compile_graph({"a": node, "sink": lambda inp: None}, [("__start__", "a")])
    assert value(engine.run(te.RunConfig(thread_id="t"))) == expected


@pytest.mark.parametrize(
    "returned, message",
    [
        (5, "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; got <class 'int'>"),
        ("ab", "run(input) result list must contain ChannelWrite / Send / Command instances; got <class 'str'>"),
        ({"k": 1}, "run(input) result list must contain ChannelWrite / Send / Command instances; got <class 'str'>"),
        ("CC", "run(input) returned multiple Command instances; only one is allowed per node."),
    ],
)
def test_bad_result_shapes_raise_type_error(returned, message):
    def node(inp):
        if returned == "CC":
            return [te.Command("a"), te.Command("a")]
        return returned

    engine = compile_graph({"a": node}, [("__start__", "a")])
    with pytest.raises(TypeError) as info:
        engine.run(te.RunConfig(thread_id="t"))
    assert str(info.value) == message
    assert info.value.node_name == "a"
    assert info.value.attempts == 1


def test_node_interrupt_then_resume_with_value():
    store = te.InMemoryCheckpointStore()
    seen = []

    def ask(inp):
        seen.append(inp.ctx.resume_value)
        if inp.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {"n": 1})
        return [W("log", inp.ctx.resume_value["ok"])]

    ran = []
    nodes = {"side": lambda inp: ran.append(1) or [W("log", "side")], "ask": ask, "after": log("after")}
    engine = compile_graph(nodes, [("__start__", "side"), ("__start__", "ask"), ("ask", "after")], store=store)
    r = engine.run(te.RunConfig(thread_id="t"))
    assert r.status == te.RunStatus.Interrupted
    assert (r.interrupt_node, r.interrupt_value) == ("ask", {"reason": "approve?", "value": {"n": 1}})
    assert r.checkpoint_id
    r = engine.resume("t", {"ok": "yes"})
    assert r.status == te.RunStatus.Completed
    assert value(r) == ["side", "yes", "after"]
    assert ran == [1]  # the finished sibling was not re-run
    assert seen == [None, {"ok": "yes"}]
    # The answer also reaches a declared messages channel as a user turn.
    assert value(r, "messages") == [{"role": "user", "content": '{"ok":"yes"}'}]
    with pytest.raises(RuntimeError):
        engine.resume("t")


def test_interrupt_attributes_default_when_missing():
    class Bare(te.NodeInterrupt):
        def __init__(self):
            Exception.__init__(self)

    def node(inp):
        if inp.ctx.resume_value is None:
            raise Bare()
        return None

    engine = compile_graph({"a": node}, [("__start__", "a")], store=te.InMemoryCheckpointStore())
    r = engine.run(te.RunConfig(thread_id="t"))
    assert r.interrupt_value == {"reason": "", "value": None}


def test_resume_without_store_or_checkpoint_raises():
    engine = compile_graph({"a": log("a")}, [("__start__", "a")])
    with pytest.raises(RuntimeError):
        engine.resume("t")
    engine.set_checkpoint_store(te.InMemoryCheckpointStore())
    with pytest.raises(RuntimeError):
        engine.resume("nobody")


def test_resume_from_never_substitutes_a_newer_checkpoint():
    store = te.InMemoryCheckpointStore()
    engine = compile_graph({"a": log("a"), "b": log("b")}, [("__start__", "a"), ("a", "b")], store=store,
                           interrupt_before=["b"])
    first = engine.run(te.RunConfig(thread_id="t"))
    second = engine.run(te.RunConfig(thread_id="t", input={"log": "newer"}))
    assert first.interrupted and second.interrupted
    config = te.RunConfig(thread_id="t")
    r = engine.resume_from(config, first.checkpoint_id)
    assert value(r) == ["a", "b"]
    assert config.input == {}
    r = engine.resume_from(te.RunConfig(thread_id="t"), second.checkpoint_id)
    assert value(r) == ["newer", "a", "b"]


def test_run_stream_delivers_events_in_order_and_survives_callback_errors(capfd):
    engine = compile_graph({"a": log("a"), "b": log("b")}, [("__start__", "a"), ("a", "b")])
    events = []
    r = engine.run_stream(te.RunConfig(thread_id="t", stream_mode=te.StreamMode.EVENTS), events.append)
    kinds = [(e.type, e.node_name) for e in events]
    T = te.GraphEvent.Type
    assert kinds == [(T.NODE_START, "a"), (T.NODE_END, "a"), (T.NODE_START, "b"), (T.NODE_END, "b")]
    assert events[1].data["writes"] == [{"channel": "log", "value": "a", "mode": "REDUCE"}]

    def boom(event):
        raise ValueError("callback broke")

    r = engine.run_stream(te.RunConfig(thread_id="t"), boom)
    assert value(r) == ["a", "b"]
    assert "ValueError: callback broke" in capfd.readouterr().err


def test_nodes_emit_through_stream_cb_filtered_by_mode():
    def talk(inp):
        if inp.stream_cb is not None:
            e = te.GraphEvent()
            e.type = te.GraphEvent.Type.LLM_TOKEN
            e.data = {"text": "hi"}
            inp.stream_cb(e)
        return None

    engine = compile_graph({"a": talk}, [("__start__", "a")])
    events = []
    engine.run_stream(te.RunConfig(thread_id="t", stream_mode=te.StreamMode.TOKENS), events.append)
    assert [(e.type, e.data) for e in events] == [(te.GraphEvent.Type.LLM_TOKEN, {"text": "hi"})]
    events.clear()
    engine.run_stream(te.RunConfig(thread_id="t", stream_mode=te.StreamMode.EVENTS), events.append)
    assert te.GraphEvent.Type.LLM_TOKEN not in [e.type for e in events]


class Annotated(Exception):
    node_name = "mine"


@pytest.mark.parametrize(
    "exc_type, name_attr",
    [(ValueError, "node_name"), (Annotated, "_tarnel_node_name")],
)
def test_retries_then_the_nodes_own_error_annotated(exc_type, name_attr):
    raised = []

    def flaky(inp):
        raised.append(exc_type("boom"))
        raise raised[-1]

    engine = compile_graph({"f": flaky}, [("__start__", "f")])
    policy = te.RetryPolicy()
    policy.max_retries = 2
    policy.initial_delay_ms = 1
    engine.set_retry_policy(policy)
    with pytest.raises(exc_type) as info:
        engine.run(te.RunConfig(thread_id="t"))
    assert info.value is raised[-1]
    assert getattr(info.value, name_attr) == "f"
    assert info.value.attempts == 3
    assert info.value.__traceback__ is not None
    none = te.RetryPolicy()
    engine.set_node_retry_policy("f", none)
    raised.clear()
    with pytest.raises(exc_type):
        engine.run(te.RunConfig(thread_id="t"))
    assert len(raised) == 1


def test_step_limit_and_safe_point():
    engine = compile_graph({"a": log("a")}, [("__start__", "a"), ("a", "a")])
    r = engine.run(te.RunConfig(thread_id="t", max_steps=3))
    assert (r.status, r.max_steps_exhausted, len(value(r))) == (te.RunStatus.StepLimit, True, 3)
    r = engine.run(te.RunConfig(thread_id="t"), te.RunMetadata(timeout_ms=0))
    assert (r.status, r.safe_point_reached) == (te.RunStatus.SafePoint, True)
    with pytest.raises(RuntimeError):
        engine.run(te.RunConfig(thread_id="t"), metadata={})


def test_cancel_from_another_thread_stops_before_the_next_node():
    token = te.CancelToken()
    started = threading.Event()
    ran_b = []

    def slow(inp):
        started.set()
        deadline = time.monotonic() + 30
        while not inp.ctx.cancel_token.is_cancelled() and time.monotonic() < deadline:
            time.sleep(0.005)
        return None

    engine = compile_graph({"a": slow, "b": lambda inp: ran_b.append(1)}, [("__start__", "a"), ("a", "b")])
    config = te.RunConfig(thread_id="t")
    config.cancel_token = token
    threading.Thread(target=lambda: (started.wait(), token.cancel())).start()
    with pytest.raises(RuntimeError, match="run cancelled"):
        engine.run(config)
    assert ran_b == []


def test_two_workers_overlap_fan_out_branches():
    inside = []
    overlap = threading.Event()
    lock = threading.Lock()

    def branch(inp):
        with lock:
            inside.append(1)
            if len(inside) == 2:
                overlap.set()
        overlap.wait(10)
        return None

    engine = compile_graph({"a": branch, "b": branch}, [("__start__", "a"), ("__start__", "b")])
    engine.set_worker_count(2)
    engine.run(te.RunConfig(thread_id="t"))
    assert overlap.is_set()
    with pytest.raises(TypeError):
        engine.set_worker_count(-1)


@pytest.mark.parametrize("count", [1025, 100000])
def test_a_worker_count_past_the_cap_is_refused_before_any_thread_starts(count):
    engine = compile_graph({"a": lambda inp: None}, [("__start__", "a")])
    with pytest.raises(ValueError, match=rf"^worker count must be at most 1024 \(got {count}\)$"):
        engine.set_worker_count(count)
    assert engine.run(te.RunConfig(thread_id="t")).status == te.RunStatus.Completed


def test_views_raise_after_their_call():
    kept = {}

    def keep(inp):
        kept["input"], kept["state"], kept["ctx"] = inp, inp.state, inp.ctx
        assert inp.state.get("log") == []
        assert inp.ctx.thread_id == "t" and inp.ctx.step == 0
        assert inp.ctx.has_deadline is False and inp.ctx.deadline_remaining_ms is None
        assert inp.stream_cb is None
        return None

    compile_graph({"a": keep}, [("__start__", "a")]).run(te.RunConfig(thread_id="t"))
    for name, view, use in [
        ("NodeInput", kept["input"], lambda v: v.state),
        ("GraphState", kept["state"], lambda v: v.get("log")),
        ("RunContext", kept["ctx"], lambda v: v.step),
    ]:
        with pytest.raises(RuntimeError, match=f"^{name} used after the call that provided it returned$"):
            use(view)


@pytest.mark.parametrize("keep", ["input", "state", "ctx", "weakref", "nothing"])
def test_views_of_later_calls_leave_kept_views_closed(keep):
    import weakref

    kept, seen, reopened = [], [], []
    keepers = {"input": lambda inp: inp, "state": lambda inp: inp.state, "ctx": lambda inp: inp.ctx,
               "weakref": weakref.ref, "nothing": lambda inp: None}
    uses = {"input": lambda v: v.state, "state": lambda v: v.get("x"), "ctx": lambda v: v.step,
            "weakref": lambda ref: ref().state}

    def usable(view):
        try:
            uses[keep](view)
            return True
        except (RuntimeError, AttributeError):  # closed, or (weakref) gone
            return False

    def step(inp):
        n = inp.state.get("x")
        seen.append((n, inp.ctx.step, inp.ctx.thread_id))
        # A view kept from an earlier call must not come back to life in a
        # later one (for instance by being handed out again).
        reopened.extend(n for view in kept if keep in uses and usable(view))
        if n == 1:
            kept.append(keepers[keep](inp))
        return [W("x", n + 1)]

    engine = compile_graph({"a": step}, [("__start__", "a"), ("a", "a")])
    for thread in ("t", "u"):
        engine.run(te.RunConfig(thread_id=thread, input={"x": 0}, max_steps=4))
    assert seen == [(n, n, thread) for thread in ("t", "u") for n in range(4)]
    assert reopened == []
    if keep == "weakref":
        assert all(ref() is None for ref in kept)
    for view in kept if keep in ("input", "state", "ctx") else []:
        with pytest.raises(RuntimeError, match="used after the call that provided it returned$"):
            uses[keep](view)


def test_state_view_reads_versions_and_messages():
    def reader(inp):
        s = inp.state
        return [W("x", {"names": s.channel_names(), "v": s.channel_version("log"), "g": s.global_version(),
                        "missing": s.get("nope"), "msgs": len(s.get_messages())})]

    engine = compile_graph({"w": log("w"), "r": reader}, [("__start__", "w"), ("w", "r")])
    r = engine.run(te.RunConfig(thread_id="t", input={"messages": {"role": "user", "content": "hi"}}))
    assert value(r, "x") == {"names": list(CHANNELS), "v": 1, "g": 2, "missing": None, "msgs": 1}


def test_nested_sync_run_from_inside_a_node():
    inner = compile_graph({"i": log("inner")}, [("__start__", "i")])

    def outer(inp):
        r = inner.run(te.RunConfig(thread_id="inner"))
        return [W("log", value(r)[0])]

    engine = compile_graph({"o": outer}, [("__start__", "o")])
    assert value(engine.run(te.RunConfig(thread_id="t"))) == ["inner"]


@pytest.mark.timeout(60)
def test_sixteen_threads_share_one_engine():
    engine = compile_graph(
        {"a": log("a"), "b": lambda inp: [W("log", inp.ctx.thread_id)], "c": log("c")},
        [("__start__", "a"), ("__start__", "b"), ("a", "c")],
        store=te.InMemoryCheckpointStore(),
    )
    engine.set_worker_count(4)
    errors, results = [], {}

    def worker(i):
        try:
            for k in range(20):
                tid = f"t{i}"
                results[tid] = value(engine.run(te.RunConfig(thread_id=tid)))
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(i,)) for i in range(16)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(50)
    assert not any(t.is_alive() for t in threads)
    assert errors == []
    assert results == {f"t{i}": ["a", f"t{i}", "c"] for i in range(16)}
    gc.collect()


def test_concurrent_run_on_one_thread_id_is_refused():
    release = threading.Event()
    entered = threading.Event()

    def slow(inp):
        entered.set()
        release.wait(10)
        return None

    engine = compile_graph({"a": slow}, [("__start__", "a")])
    t = threading.Thread(target=lambda: engine.run(te.RunConfig(thread_id="same")))
    t.start()
    entered.wait(10)
    try:
        with pytest.raises(RuntimeError, match="thread 'same' already has a run in progress"):
            engine.run(te.RunConfig(thread_id="same"))
    finally:
        release.set()
        t.join()


def test_compile_argument_errors():
    with pytest.raises(RuntimeError):
        te.GraphEngine.compile({"nodes": {}}, None)
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        te.GraphEngine.compile({"nodes": {}}, te.NodeContext(), store=object())
    with pytest.raises(TypeError):
        te.GraphEngine()


@pytest.mark.parametrize(
    "make, attr, expected",
    [
        (te.RunConfig, "thread_id", ""),
        (te.RunConfig, "input", {}),
        (te.RunConfig, "max_steps", 50),
        (te.RunConfig, "stream_mode", te.StreamMode.ALL),
        (te.RunConfig, "resume_if_exists", False),
        (te.RunConfig, "model_token_budget", 0),
        (te.RunConfig, "cancel_token", None),
        (te.RunConfig, "usage", None),
        (te.RunConfig, "provider_messages", None),
        (te.RetryPolicy, "max_retries", 0),
        (te.RetryPolicy, "initial_delay_ms", 100),
        (te.RetryPolicy, "backoff_multiplier", 2.0),
        (te.RetryPolicy, "max_delay_ms", 5000),
        (te.RetryPolicy, "jitter_pct", 0.0),
        (te.RunMetadata, "has_deadline", False),
        (te.RunResult, "output", None),
        (te.RunResult, "interrupted", False),
        (te.RunResult, "interrupt_node", ""),
        (te.RunResult, "interrupt_value", None),
        (te.RunResult, "execution_trace", []),
        (te.RunResult, "status", te.RunStatus.Completed),
        (te.RunResult, "max_steps_exhausted", False),
        (te.RunResult, "safe_point_reached", False),
    ],
)
def test_record_defaults(make, attr, expected):
    assert getattr(make(), attr) == expected


def test_run_config_and_metadata_conversions():
    c = te.RunConfig(input=None)
    assert c.input is None
    c.input = {"a": [1]}
    c.input["a"].append(2)
    assert c.input == {"a": [1]}
    token = te.CancelToken()
    c.cancel_token = token
    assert c.cancel_token is token
    with pytest.raises(TypeError):
        c.model_token_budget = -1
    c.model_token_budget = 2**64 - 1
    assert c.model_token_budget == 2**64 - 1
    p = te.RetryPolicy()
    p.jitter_pct = 0.1
    assert p.jitter_pct == 0.10000000149011612
    with pytest.raises(OverflowError):
        te.RunMetadata(timeout_ms=-1)
    with pytest.raises(TypeError):
        te.RunMetadata(timeout_ms=1.5)
    with pytest.raises(ValueError, match="^timeout_ms exceeds the remaining steady-clock range$"):
        te.RunMetadata(timeout_ms=2**62)
    m = te.RunMetadata(timeout_ms=10_000)
    with pytest.raises(TypeError):
        m.set_timeout_ms(None)
    assert m.has_deadline
    m.clear_deadline()
    assert not m.has_deadline


def test_python_condition_reads_the_state_view():
    kept = []

    def by_x(state):
        kept.append(state)
        return "big" if state.get("x") > 1 else "small"

    registry = te.GraphRegistry()
    registry.register_condition("by_x", by_x)
    nodes = {"w": lambda inp: [W("x", 5)], "big": log("big"), "small": log("small")}
    registry.register_type("fn", lambda name, config, ctx: FnNode(name, nodes[name]))
    definition = {
        "schema_version": 1, "channels": CHANNELS, "nodes": {n: {"type": "fn"} for n in nodes},
        "edges": [{"from": "__start__", "to": "w"}],
        "conditional_edges": [{"from": "w", "condition": "by_x", "routes": {"big": "big", "small": "small"}}],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext(), None, registry)
    assert value(engine.run(te.RunConfig(thread_id="t"))) == ["big"]
    with pytest.raises(RuntimeError, match="^GraphState used after the call that provided it returned$"):
        kept[0].get("x")


class NoSetattr(Exception):
    def __setattr__(self, name, value):
        raise AttributeError("read-only")


class BothTaken(Exception):
    node_name = "x"
    _tarnel_node_name = "y"


@pytest.mark.parametrize(
    "exc_type, expected",
    [(NoSetattr, {"node_name": "f", "attempts": 1}), (BothTaken, {"node_name": "x", "_tarnel_node_name": "y"})],
)
def test_error_annotation_edge_cases(exc_type, expected):
    def fail(inp):
        raise exc_type("boom")

    engine = compile_graph({"f": fail}, [("__start__", "f")])
    with pytest.raises(exc_type) as info:
        engine.run(te.RunConfig(thread_id="t"))
    for attr, want in expected.items():
        assert getattr(info.value, attr) == want


def test_nested_failure_keeps_the_innermost_node_name():
    def bad(inp):
        raise KeyError("inner")

    inner = compile_graph({"inner_node": bad}, [("__start__", "inner_node")])
    outer = compile_graph({"outer_node": lambda inp: inner.run(te.RunConfig(thread_id="i"))},
                          [("__start__", "outer_node")])
    with pytest.raises(KeyError) as info:
        outer.run(te.RunConfig(thread_id="o"))
    assert info.value.node_name == "inner_node"
    assert info.value._tarnel_node_name == "outer_node"
    assert info.value.attempts == 1


def test_provider_messages_replace_the_messages_channel_with_their_typed_history():
    seen = {}

    def look(inp):
        s = inp.state
        seen["captured"] = [m.id for m in s.captured_provider_messages()]
        seen["full"] = [m.id for m in s.get_provider_messages()]
        seen["other"] = s.captured_provider_messages("log")
        seen["outcomes"] = s.provider_outcomes()
        return None

    engine = compile_graph({"a": look}, [("__start__", "a")])
    config = te.RunConfig(thread_id="t")
    config.provider_messages = [te.ProviderMessage(te.ProviderRole.User, [te.Text("hi")], "m1")]
    r = engine.run(config)
    assert seen == {"captured": ["m1"], "full": ["m1"], "other": None, "outcomes": []}
    assert value(r, "messages") == [{"role": "user", "content": "hi"}]
    assert [m.id for m in r.native_messages] == ["m1"]
    assert r.provider_outcomes == []


def test_without_a_capture_the_portable_form_of_the_chat_messages_is_returned():
    seen = {}

    def look(inp):
        seen["captured"] = inp.state.captured_provider_messages()
        seen["roles"] = [m.role for m in inp.state.get_provider_messages()]
        return None

    engine = compile_graph({"a": look}, [("__start__", "a")])
    r = engine.run(te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]}))
    assert seen == {"captured": None, "roles": [te.ProviderRole.User]}
    assert r.native_messages == []


def test_run_config_observer_and_messages_properties():
    c = te.RunConfig()
    assert c.on_provider_event is None
    events = []
    c.on_provider_event = events.append
    assert c.on_provider_event == events.append
    with pytest.raises(TypeError):
        c.on_provider_event = 3
    c.provider_messages = []
    assert c.provider_messages == []
    c.provider_messages = None
    assert c.provider_messages is None
    with pytest.raises(TypeError):
        c.provider_messages = "text"
    assert te.ProviderOutcomes().snapshot() == []


def subgraph_engine(inner_fn, store=None):
    te.NodeFactory.register_type("test.subgraph_inner", lambda name, config, ctx: FnNode(name, inner_fn))
    child = {
        "schema_version": 1,
        "channels": {"log": {"reducer": "append", "default": []}},
        "nodes": {"inner": {"type": "test.subgraph_inner"}},
        "edges": [{"from": "__start__", "to": "inner"}],
    }
    nodes = {"after": log("after")}
    registry = te.GraphRegistry(global_fallback=True)
    registry.register_type("fn", lambda name, config, ctx: FnNode(name, nodes[name]))
    definition = {
        "schema_version": 1,
        "channels": CHANNELS,
        "nodes": {"sub": {"type": "subgraph", "config": {"graph": child}}, "after": {"type": "fn"}},
        "edges": [{"from": "__start__", "to": "sub"}, {"from": "sub", "to": "after"}],
    }
    return te.GraphEngine.compile(definition, te.NodeContext(), store, registry)


def test_subgraph_runs_nested_and_writes_changed_channels_back():
    seen = []

    def inner(inp):
        seen.append(inp.ctx.thread_id)
        return [W("log", "inner")]

    r = subgraph_engine(inner).run(te.RunConfig(thread_id="p", input={"log": "in"}))
    assert value(r) == ["in", "inner", "after"]
    assert seen == ["p::sub"]


def test_subgraph_interrupt_interrupts_the_parent_and_resume_reaches_the_child():
    def inner(inp):
        if inp.ctx.resume_value is None:
            raise te.NodeInterrupt("child asks", {"q": 1})
        return [W("log", inp.ctx.resume_value)]

    store = te.InMemoryCheckpointStore()
    engine = subgraph_engine(inner, store)
    r = engine.run(te.RunConfig(thread_id="p"))
    assert (r.interrupt_node, r.interrupt_value) == ("sub", {"reason": "child asks", "value": {"q": 1}})
    assert engine.get_state("p::sub") is not None
    r = engine.resume("p", "answer")
    assert r.status == te.RunStatus.Completed
    assert value(r) == ["answer", "after"]


def test_subgraph_failures_nest():
    def inner(inp):
        raise LookupError("deep")

    with pytest.raises(LookupError) as info:
        subgraph_engine(inner).run(te.RunConfig(thread_id="p"))
    assert (info.value.node_name, info.value._tarnel_node_name) == ("inner", "sub")


def test_stream_cb_callables_are_fresh_and_fall_silent_after_the_run():
    kept = {}

    def node(inp):
        a, b = inp.stream_cb, inp.stream_cb
        kept["distinct"] = a is not b
        kept["cb"] = a
        e = te.GraphEvent()
        e.type = te.GraphEvent.Type.LLM_TOKEN
        b(e)
        return None

    engine = compile_graph({"a": node}, [("__start__", "a")])
    events = []
    engine.run_stream(te.RunConfig(thread_id="t", stream_mode=te.StreamMode.TOKENS), events.append)
    assert kept["distinct"] and len(events) == 1
    kept["cb"](te.GraphEvent())
    assert len(events) == 1
    with pytest.raises(TypeError):
        kept["cb"](5)
