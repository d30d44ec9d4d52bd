"""A KeyboardInterrupt, SystemExit or any other exception that is not an
Exception, raised by a Python callback of a run, ends the run as its cancel
token would: the call raises that very object once the engine has stopped.
Nothing retries it, turns it into a tool message, prints it or wraps it, and
the thread resumes from the checkpoint before the unfinished step. The last
tests send a real SIGINT to a child process."""

import asyncio
import json
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import tarnel_engine as te
from checkpoint_helpers import DictStore
from provider_wire import json_response, sse_response

TESTS = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(TESTS, "..", "support"))
from mock_llm import MockServer  # noqa: E402


class Halt(BaseException):
    """Neither an Exception nor one of Python's own."""


class Trap:
    """Counts its calls; the call after the first `after` raises `error`,
    once, so a retry or a second attempt would go through."""

    def __init__(self):
        self.error, self.after, self.calls = None, 0, 0

    def arm(self, error, after=0):
        self.error, self.after = error, after

    def __call__(self):
        self.calls += 1
        if self.error is not None and self.calls > self.after:
            error, self.error = self.error, None
            raise error


def answer(request):
    """The model says "hello", streamed in pieces when asked to stream."""
    if json.loads(request["body"]).get("stream"):
        return sse_response("openai.chat", ["hel", "lo"])
    return json_response("openai.chat", "hello")


@pytest.fixture(scope="module")
def provider():
    with MockServer() as server:
        server.script("/v1/chat/completions", answer)
        source = json.dumps({"version": 1, "id": "scripted", "revision": 1, "family": "openai.chat",
                             "base_url": server.url + "/v1"})
        yield te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())


class Write(te.GraphNode):
    def __init__(self, name, trap, value):
        super().__init__(name)
        self.trap, self.value = trap, value

    def run(self, inp):  # noqa: A002
        self.trap()
        return [te.ChannelWrite("log", self.get_name())] + ([te.ChannelWrite("messages", self.value)]
                                                            if self.value else [])


class Echo(te.Tool):
    def __init__(self, trap):
        super().__init__("echo")
        self.trap = trap

    def execute(self, arguments):
        self.trap()
        return "echoed"


CALL = {"role": "assistant", "content": "", "tool_calls": [{"id": "c0", "name": "echo", "arguments": "{}"}]}


def hook_runtime(trap):
    d = te.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = "watch", "t", te.HookPhase.BeforeProviderRequest
    d.delivery = te.HookDelivery.DurableObservational
    return te.create_hook_runtime([te.HookDefinition.create(d)], {"t": lambda *_: trap()}, timeout_ms=30000)


def build(provider, trap, kind):
    """first -> agent (a model call) -> call -> tools -> second, routed to the
    end by a condition; `trap` guards the callback of `kind`."""
    guard = {k: trap if k == kind else Trap() for k in ("node", "tool", "reducer", "condition")}
    registry = te.GraphRegistry()
    registry.register_type("write", lambda name, config, ctx: Write(
        name, guard["node"] if name == "second" else Trap(), CALL if name == "call" else None))
    registry.register_reducer("joined", lambda cur, new: (guard["reducer"](), f"{cur}|{new}" if cur else new)[1])
    registry.register_condition("route", lambda state: (guard["condition"](), "end")[1])
    definition = {
        "schema_version": 1,
        "channels": {"messages": {"reducer": "append", "default": []}, "log": {"reducer": "joined", "default": ""}},
        "nodes": {"first": {"type": "write"}, "agent": {"type": "llm_call", "config": {"use_tools": False}},
                  "call": {"type": "write"}, "tools": {"type": "tool_dispatch"}, "second": {"type": "write"}},
        "edges": [{"from": "__start__", "to": "first"}, {"from": "first", "to": "agent"},
                  {"from": "agent", "to": "call"}, {"from": "call", "to": "tools"}, {"from": "tools", "to": "second"}],
        "conditional_edges": [{"from": "second", "condition": "route", "routes": {"end": "__end__"}}],
    }
    store = DictStore()
    if kind == "store":
        save = store.save
        store.save = lambda cp: (trap(), save(cp))[1]
    ctx = te.NodeContext(provider=provider, model="m")
    ctx._pytools = [Echo(guard["tool"])]
    engine = te.GraphEngine.compile(definition, ctx, store, registry)
    policy = te.RetryPolicy()
    policy.max_retries, policy.initial_delay_ms = 3, 1
    engine.set_retry_policy(policy)
    if kind == "gate":
        engine.set_tool_gate(lambda call, gctx: (trap(), te.ToolDecision.allow())[1])
    if kind == "hook":
        engine.set_hook_runtime(hook_runtime(trap))
    return engine


def config(trap, kind):
    c = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]})
    c.cancel_token = te.CancelToken()
    if kind == "observer":
        c.on_provider_event = lambda event: trap()
    return c


def start(entry, engine, c, on_event):
    if entry == "run":
        return engine.run(c)
    if entry == "stream":
        return engine.run_stream(c, on_event)

    async def awaited():
        return await engine.run_async(c)
    return asyncio.run(awaited())


# kind: (the step left unfinished, how many calls go through first)
KINDS = {"node": ("second", 0), "tool": ("tools", 0), "gate": ("tools", 0), "reducer": ("call", 1),
         "condition": ("second", 0), "observer": ("agent", 1), "store": ("agent", 2), "hook": ("agent", 0),
         "stream": ("agent", 0)}
CASES = [(kind, entry, KeyboardInterrupt) for kind in KINDS for entry in ("run", "stream", "async")
         if kind != "stream" or entry == "stream"]
CASES += [(kind, "run", SystemExit) for kind in ("node", "tool", "store")]
CASES += [("stream", "stream", SystemExit)]
CASES += [(kind, "async", Halt) for kind in ("gate", "observer", "hook", "reducer")]


@pytest.mark.parametrize("kind, entry, error_type", CASES)
def test_a_callbacks_interrupt_ends_the_run_as_itself_and_the_thread_resumes(provider, kind, entry, error_type):
    trap = Trap()
    engine = build(provider, trap, kind)
    error = error_type("from the " + kind)
    unfinished, after = KINDS[kind]
    trap.arm(error, after)
    on_event = lambda event: trap() if kind == "stream" and event.type == te.GraphEvent.Type.LLM_TOKEN else None
    c = config(trap, kind)
    with pytest.raises(error_type) as info:
        start(entry, engine, c, on_event)
    assert info.value is error
    assert c.cancel_token.is_cancelled()  # cancelled as the caller would have
    assert trap.calls == after + 1  # never called again: no retry, no second attempt
    assert engine.get_state("t")["next_nodes"] == [unfinished]
    resumed = engine.resume("t")
    assert resumed.output["channels"]["log"]["value"] == "first|call|second"
    statuses = [m.get("tool_status") for m in resumed.output["channels"]["messages"]["value"] if m["role"] == "tool"]
    assert statuses == ["succeeded"]


def test_a_pool_tasks_interrupt_cancels_the_other_tasks_of_its_step():
    """With two workers, the node raising SystemExit once the model call
    beside it reached its server (which holds it for a minute) cancels the
    run: the model call stops at once."""
    arrived, release = threading.Event(), threading.Event()

    def hold(request):
        arrived.set()
        release.wait(60)
        return json_response("openai.chat", "late")

    error = SystemExit("from a pool thread")

    def quits():
        arrived.wait(30)
        raise error

    with MockServer() as server:
        server.script("/v1/chat/completions", hold)
        source = json.dumps({"version": 1, "id": "held", "revision": 1, "family": "openai.chat",
                             "base_url": server.url + "/v1"})
        held = te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())
        registry = te.GraphRegistry()
        registry.register_type("quits", lambda name, config, ctx: Write(name, quits, None))
        definition = {
            "schema_version": 1,
            "channels": {"messages": {"reducer": "append", "default": []}, "log": {"reducer": "append", "default": []}},
            "nodes": {"quits": {"type": "quits"}, "agent": {"type": "llm_call"}},
            "edges": [{"from": "__start__", "to": "quits"}, {"from": "__start__", "to": "agent"}],
        }
        engine = te.GraphEngine.compile(definition, te.NodeContext(provider=held, model="m"), None, registry)
        engine.set_worker_count(2)
        began = time.monotonic()
        try:
            with pytest.raises(SystemExit) as info:
                engine.run(te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]}))
            ended = time.monotonic() - began
        finally:
            release.set()
    assert info.value is error
    assert ended < 30  # the held request would keep the run a minute


CHILD = """
    import json, os, signal, sys, threading
    sys.path.insert(0, {tests!r})
    sys.path.insert(0, os.path.join({tests!r}, "..", "support"))
    import tarnel_engine as te
    from mock_llm import MockServer
    from provider_wire import json_response, sse_response

    # Python's own Ctrl-C handler, even when this child inherited SIGINT
    # ignored (a job run in the background).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    def interrupt():
        os.kill(os.getpid(), signal.SIGINT)

    server = MockServer().__enter__()
    source = json.dumps({{"version": 1, "id": "scripted", "revision": 1, "family": "openai.chat",
                          "base_url": server.url + "/v1"}})
    provider = te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())
    definition = {{"schema_version": 1, "channels": {{"messages": {{"reducer": "append", "default": []}}}},
                   "nodes": {{"agent": {{"type": "llm_call"}}}}, "edges": [{{"from": "__start__", "to": "agent"}}]}}
    engine = te.GraphEngine.compile(definition, te.NodeContext(provider=provider, model="m"),
                                    te.InMemoryCheckpointStore())
    config = te.RunConfig(thread_id="a", input={{"messages": [{{"role": "user", "content": "hi"}}]}})

    def interrupted(call):
        # What the call raised, the thread's state and a resumed run; the
        # interrupt is raised again, so the process ends as Ctrl-C ends it.
        try:
            call()
        except KeyboardInterrupt:
            server.script("/v1/chat/completions", json_response("openai.chat", "resumed"))
            next_nodes = engine.get_state("a")["next_nodes"]
            last = engine.resume("a").output["channels"]["messages"]["value"][-1]["content"]
            print(json.dumps({{"next_nodes": next_nodes, "resumed": last}}), flush=True)
            raise
        print(json.dumps({{"returned": True}}), flush=True)
"""

CHILD_CASES = {
    # Ctrl-C lands while the stream callback runs, tokens arriving as fast as
    # the server writes them.
    "fast-tokens": """
        server.script("/v1/chat/completions", sse_response("openai.chat", ["token %d " % i for i in range(50000)]))
        seen, streaming = [], threading.Event()
        threading.Thread(target=lambda: (streaming.wait(30), interrupt()), daemon=True).start()

        def on_event(event):
            seen.append(event.data.get("text"))
            if len(seen) == 100:
                streaming.set()
        interrupted(lambda: engine.run_stream(config, on_event))
    """,
    # Ctrl-C while a hook callback runs on a hook thread for a minute: the run
    # does not wait for it.
    "hook-callback": """
        d = te.HookDefinitionData()
        d.definition_id, d.target_id, d.phase = "slow", "t", te.HookPhase.BeforeProviderRequest
        d.delivery = te.HookDelivery.DurableObservational
        hooked = [False]

        def slow(*_):
            if not hooked[0]:
                hooked[0] = True
                interrupt()
                threading.Event().wait(60)
        engine.set_hook_runtime(te.create_hook_runtime([te.HookDefinition.create(d)], {"t": slow}, timeout_ms=120000))
        server.script("/v1/chat/completions", json_response("openai.chat", "unused"))
        interrupted(lambda: engine.run(config))
    """,
}


@pytest.mark.parametrize("case", sorted(CHILD_CASES))
def test_ctrl_c_in_a_child_raises_keyboard_interrupt_and_the_thread_resumes(case):
    script = textwrap.dedent(CHILD.format(tests=TESTS)) + textwrap.dedent(CHILD_CASES[case])
    for _ in range(5 if case == "fast-tokens" else 1):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=40)
        assert done.returncode != 0, done.stdout
        assert done.stderr.rstrip().endswith("KeyboardInterrupt"), done.stderr
        assert json.loads(done.stdout.strip().splitlines()[-1]) == {"next_nodes": ["agent"], "resumed": "resumed"}
