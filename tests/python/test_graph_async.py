"""Awaitable graph runs under asyncio: results, streamed events, failures,
cancellation, closed loops, the module's future setters and process exit."""

import asyncio
import gc
import json
import os
import pathlib
import subprocess
import sys
import textwrap
import threading

import pytest

import tarnel_engine as te
from tarnel_engine import _tarnel
from test_graph_runs import W, compile_graph, log, value

LINEAR = [("__start__", "a"), ("a", "b")]
PROBE = {"x": "probe"}


def is_probe(inp):
    return inp.state.get("x") == "probe"


async def wait_for(event):
    while not event.is_set():
        await asyncio.sleep(0.005)


async def until_free(engine, thread_id):
    """Waits until no run holds `thread_id`: a probe run on it is accepted.

    The worker serves runs in order, so the outcome of the earlier run has
    been posted to the loop before the probe's result arrives."""
    while True:
        try:
            return await engine.run_async(te.RunConfig(thread_id=thread_id, input=PROBE))
        except RuntimeError as e:
            if "already has a run in progress" not in str(e):
                raise
            await asyncio.sleep(0.01)


def collect_loop_errors(errors):
    asyncio.get_running_loop().set_exception_handler(lambda loop, context: errors.append(context))


def run_python(script, path=os.path.dirname(__file__), env=None):
    """Runs `script` in a new interpreter with `path` first on sys.path."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script), path], capture_output=True, text=True,
                          timeout=60, env=env)


CALLS = {
    "run_async": lambda e: e.run_async(te.RunConfig(thread_id="t")),
    "run_stream_async": lambda e: e.run_stream_async(te.RunConfig(thread_id="t"), print),
    "resume_async": lambda e: e.resume_async("t"),
}


@pytest.mark.parametrize("name", sorted(CALLS))
def test_without_a_running_loop_nothing_starts(name):
    ran = []
    engine = compile_graph({"a": lambda inp: ran.append(1)}, [("__start__", "a")])
    with pytest.raises(RuntimeError, match="no running event loop"):
        CALLS[name](engine)

    async def main():
        await engine.run_async(te.RunConfig(thread_id="t"))

    asyncio.run(main())
    assert ran == [1]


cyclic = []
cyclic.append(cyclic)


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda e: e.run_async(None), TypeError, "incompatible function arguments"),
        (lambda e: e.run_stream_async(te.RunConfig(), None), TypeError, "incompatible function arguments"),
        (lambda e: e.run_stream_async(te.RunConfig(), 5), TypeError, "incompatible function arguments"),
        (lambda e: e.resume_async(5), TypeError, "incompatible function arguments"),
        (lambda e: e.resume_async("t", cyclic), RecursionError, None),
        (lambda e: te.GraphEngine.run_async(object(), te.RunConfig()), RuntimeError,
         "Unable to cast Python instance of type "),
    ],
)
def test_bad_arguments_raise_at_the_call(call, error, message):
    engine = compile_graph({"a": log("a")}, [("__start__", "a")])

    async def main():
        with pytest.raises(error, match=message):
            call(engine)

    asyncio.run(main())


def test_concurrent_runs_complete_with_their_own_results():
    engine = compile_graph({"a": log("a"), "b": log("b")}, LINEAR)
    configs = [te.RunConfig(thread_id=f"t{i}", input={"log": i}) for i in range(20)]

    async def main():
        return await asyncio.gather(*(engine.run_async(c) for c in configs))

    results = asyncio.run(main())
    assert all(isinstance(r, te.RunResult) for r in results)
    assert [value(r) for r in results] == [[i, "a", "b"] for i in range(20)]
    assert {r.status for r in results} == {te.RunStatus.Completed}
    # The call ran on its own copy of the configuration.
    assert all(c.cancel_token is None for c in configs)


def test_streamed_events_arrive_in_order_on_the_loop_thread():
    engine = compile_graph({"a": log("a"), "b": log("b")}, LINEAR)
    mode = te.StreamMode.EVENTS | te.StreamMode.UPDATES
    expected = []
    engine.run_stream(te.RunConfig(thread_id="t", stream_mode=mode), expected.append)
    seen, errors = [], []

    def callback(event):
        seen.append((event, threading.get_ident()))
        if len(seen) == 1:
            raise ValueError("callback failed")

    async def main():
        collect_loop_errors(errors)
        r = await engine.run_stream_async(te.RunConfig(thread_id="t", stream_mode=mode), callback)
        # Every event was delivered before the await resumed.
        return r, len(seen)

    result, count_at_resume = asyncio.run(main())
    assert value(result) == ["a", "b"]
    assert count_at_resume == len(expected) > 4
    assert [(e.type, e.node_name, e.data) for e, _ in seen] == [(e.type, e.node_name, e.data) for e in expected]
    assert {ident for _, ident in seen} == {threading.get_ident()}
    # A failing callback is the loop's to report; the run went on.
    assert [type(c.get("exception")) for c in errors] == [ValueError]


@pytest.mark.parametrize("streamed", [False, True])
def test_failures_raise_what_the_synchronous_run_raises(streamed):
    raised = []

    def broken(inp):
        raised.append(ValueError("boom"))
        raise raised[-1]

    engine = compile_graph({"f": broken}, [("__start__", "f")])
    policy = te.RetryPolicy()
    policy.max_retries = 1
    policy.initial_delay_ms = 1
    engine.set_retry_policy(policy)

    async def main():
        config = te.RunConfig(thread_id="t")
        return await (engine.run_stream_async(config, lambda e: None) if streamed else engine.run_async(config))

    with pytest.raises(ValueError) as info:
        asyncio.run(main())
    assert info.value is raised[-1]
    assert (info.value.node_name, info.value.attempts) == ("f", 2)
    assert info.value.__traceback__ is not None

    # An engine error, not a Python one: the same type and text as resume().
    with pytest.raises(RuntimeError) as sync:
        engine.resume("t")

    async def resume():
        return await engine.resume_async("t")

    with pytest.raises(RuntimeError) as awaited:
        asyncio.run(resume())
    assert str(awaited.value) == str(sync.value)


@pytest.mark.parametrize("through_task", [False, True])
@pytest.mark.parametrize("streamed", [False, True])
@pytest.mark.parametrize("own_token", [False, True])
def test_cancelling_the_future_stops_the_run_in_its_retry_wait(through_task, streamed, own_token):
    attempts = []
    failed = threading.Event()

    def flaky(inp):
        if is_probe(inp):
            return [W("log", "probe")]
        attempts.append(1)
        failed.set()
        raise ValueError("try again later")

    engine = compile_graph({"f": flaky}, [("__start__", "f")])
    policy = te.RetryPolicy()
    policy.max_retries = 3
    # Far beyond the test's timeout: only cancellation ends this wait.
    policy.initial_delay_ms = policy.max_delay_ms = 3_600_000
    engine.set_retry_policy(policy)
    config = te.RunConfig(thread_id="t")
    token = te.CancelToken() if own_token else None
    if token is not None:
        config.cancel_token = token
    errors = []

    async def main():
        collect_loop_errors(errors)
        fut = engine.run_stream_async(config, lambda e: None) if streamed else engine.run_async(config)
        # Cancelling a task cancels the future it awaits.
        target = asyncio.create_task(awaiting(fut)) if through_task else fut
        await wait_for(failed)
        target.cancel()
        probe = await until_free(engine, "t")
        return fut, probe

    async def awaiting(fut):
        return await fut

    fut, probe = asyncio.run(main())
    assert fut.cancelled()
    assert attempts == [1]
    assert errors == []
    # The engine serves further runs on that thread id.
    assert value(probe) == ["probe"]
    if own_token:
        assert token.is_cancelled() and config.cancel_token is token
    else:
        assert config.cancel_token is None


def test_cancelling_the_future_abandons_the_model_request_in_flight():
    sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
    from mock_llm import MockServer

    arrived, release = threading.Event(), threading.Event()

    def hold_the_first(request):
        if not arrived.is_set():
            arrived.set()
            release.wait(60)
        return {"status": 400, "body": "{}"}

    with MockServer() as server:
        try:
            server.script("/v1/chat/completions", hold_the_first)
            source = json.dumps({"version": 1, "id": "mock", "revision": 1, "family": "openai.chat",
                                 "base_url": server.url + "/v1"})
            provider = te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())
            definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                          "nodes": {"agent": {"type": "llm_call"}}, "edges": [{"from": "__start__", "to": "agent"}]}
            engine = te.GraphEngine.compile(definition, te.NodeContext(provider=provider, model="m"))

            ask = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "hi"}]})

            async def main():
                fut = engine.run_async(ask)
                await wait_for(arrived)
                fut.cancel()
                # Wait for the thread id to be free; the probe's own request fails at once.
                while True:
                    try:
                        await engine.run_async(te.RunConfig(thread_id="t"))
                    except Exception as e:  # noqa: BLE001 - only "in progress" matters
                        if "already has a run in progress" in str(e):
                            await asyncio.sleep(0.01)
                            continue
                    return fut

            fut = asyncio.run(main())
            # The run ended while the model still held its first request.
            assert fut.cancelled() and not release.is_set()
            assert len(server.requests) == 2
        finally:
            release.set()


def test_a_resume_is_not_cancelled_with_its_future(capfd):
    store = te.InMemoryCheckpointStore()
    entered, release = threading.Event(), threading.Event()
    after = []

    def ask(inp):
        if is_probe(inp):
            return None
        if inp.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {"n": 1})
        entered.set()
        release.wait(60)
        return [W("log", inp.ctx.resume_value["ok"])]

    engine = compile_graph({"ask": ask, "after": lambda inp: after.append(is_probe(inp))},
                           [("__start__", "ask"), ("ask", "after")], store=store)
    errors = []

    async def main():
        collect_loop_errors(errors)
        first = await engine.run_async(te.RunConfig(thread_id="t"))
        fut = engine.resume_async("t", {"ok": "yes"})
        await wait_for(entered)
        fut.cancel()
        release.set()
        await until_free(engine, "t")
        return first, fut

    first, fut = asyncio.run(main())
    assert first.status == te.RunStatus.Interrupted
    assert fut.cancelled()
    # The resumed run went on to its end, then the probe ran.
    assert after == [False, True]
    assert errors == []
    assert capfd.readouterr().err == ""


def test_resume_async_continues_an_interrupted_run():
    store = te.InMemoryCheckpointStore()

    def ask(inp):
        if inp.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", {"n": 1})
        return [W("log", inp.ctx.resume_value["ok"])]

    engine = compile_graph({"ask": ask, "after": log("after")}, [("__start__", "ask"), ("ask", "after")], store=store)

    async def main():
        first = await engine.run_async(te.RunConfig(thread_id="t"))
        return first, await engine.resume_async("t", {"ok": "yes"})

    first, resumed = asyncio.run(main())
    assert (first.status, first.interrupt_node) == (te.RunStatus.Interrupted, "ask")
    assert resumed.status == te.RunStatus.Completed
    assert value(resumed) == ["yes", "after"]


def test_a_closed_loop_gets_nothing(capfd):
    release = threading.Event()

    def gate(inp):
        if not is_probe(inp):
            release.wait(60)
        return [W("log", "g")]

    engine = compile_graph({"g": gate}, [("__start__", "g")])
    events = []
    loop = asyncio.new_event_loop()

    async def start():
        # Updates only: the node's own start event could beat the loop's close.
        streamed = te.RunConfig(thread_id="streamed", stream_mode=te.StreamMode.UPDATES)
        return (engine.run_async(te.RunConfig(thread_id="plain")),
                engine.run_stream_async(streamed, events.append))

    futures = loop.run_until_complete(start())
    loop.close()
    release.set()

    async def drain():
        await until_free(engine, "plain")
        await until_free(engine, "streamed")

    asyncio.run(drain())
    assert [f.done() for f in futures] == [False, False]
    assert events == []
    assert capfd.readouterr().err == ""


def test_dropping_the_engine_mid_run_keeps_the_run_whole():
    release = threading.Event()

    def gate(inp):
        release.wait(60)
        return [W("log", "g")]

    engine = compile_graph({"g": gate, "b": log("b")}, [("__start__", "g"), ("g", "b")])

    async def main():
        nonlocal engine
        fut = engine.run_async(te.RunConfig(thread_id="t"))
        del engine
        gc.collect()
        release.set()
        return await fut

    assert value(asyncio.run(main())) == ["g", "b"]


def test_a_blocking_node_holds_only_its_own_run():
    release = threading.Event()

    def waiter(inp):
        return [W("log", "released" if release.wait(30) else "starved")]

    def releaser(inp):
        release.set()
        return [W("log", "set")]

    blocked = compile_graph({"w": waiter}, [("__start__", "w")])
    other = compile_graph({"r": releaser}, [("__start__", "r")])

    async def main():
        first = blocked.run_async(te.RunConfig(thread_id="w"))
        await asyncio.sleep(0.05)  # the waiter is (most likely) blocking by now
        return await asyncio.gather(first, other.run_async(te.RunConfig(thread_id="r")))

    assert [value(r) for r in asyncio.run(main())] == [["released"], ["set"]]


def test_a_node_of_an_awaitable_run_cannot_await_another():
    inner = compile_graph({"a": log("inner")}, [("__start__", "a")])
    seen = []

    def nested(inp):
        async def go():
            return await inner.run_async(te.RunConfig(thread_id="inner"))

        seen.append(value(asyncio.run(go())))

    outer = compile_graph({"n": nested}, [("__start__", "n")])
    # A synchronous run's node has the worker to itself.
    outer.run(te.RunConfig(thread_id="t"))
    assert seen == [["inner"]]

    async def main():
        return await outer.run_async(te.RunConfig(thread_id="t"))

    # On the worker it would wait for itself forever.
    with pytest.raises(RuntimeError, match="cannot be started from a node of an awaitable run"):
        asyncio.run(main())


@pytest.mark.parametrize(
    "setter, outcome",
    [
        (_tarnel._safe_set_future_result, lambda f: f.result()),
        (_tarnel._safe_set_future_exception, lambda f: f.exception()),
    ],
)
@pytest.mark.parametrize("state", ["pending", "cancelled", "finished"])
def test_safe_setters_complete_only_pending_futures(setter, outcome, state):
    given = ValueError("given")

    async def main():
        fut = asyncio.get_running_loop().create_future()
        if state == "cancelled":
            fut.cancel()
        elif state == "finished":
            fut.set_result("earlier")
        assert setter(fut, given) is None
        return fut

    fut = asyncio.run(main())
    if state == "pending":
        assert outcome(fut) is given
    elif state == "cancelled":
        assert fut.cancelled()
    else:
        assert fut.result() == "earlier"
    with pytest.raises(AttributeError):
        setter(object(), given)


def test_the_worker_and_node_threads_are_made_once_on_first_use():
    script = """
        import asyncio, os, sys
        os.environ["TARNEL_ASYNC_NODE_THREADS"] = "3"
        sys.path.insert(0, sys.argv[1])
        import tarnel_engine as te
        from process_threads import live_threads as threads
        from test_graph_runs import compile_graph, log

        engine = compile_graph({"a": log("a")}, [("__start__", "a")])
        before = threads()
        try:
            engine.run_async(te.RunConfig(thread_id="t"))
        except RuntimeError:
            pass
        refused = threads()

        async def main():
            return await asyncio.gather(*(engine.run_async(te.RunConfig(thread_id=f"t{i}")) for i in range(50)))

        results = asyncio.run(main())
        print(before, refused, threads(), len(results))
    """
    out = run_python(script)
    assert out.returncode == 0, out.stderr
    before, refused, after, count = map(int, out.stdout.split())
    # The bridge worker and the three node threads, whatever the number of runs.
    assert (refused, after, count) == (before, before + 1 + 3, 50)


def test_completion_without_the_package_name():
    """The module loaded under another name still completes its futures."""
    script = """
        import asyncio, importlib.util, sys
        sys.path.insert(0, sys.argv[1])
        import _tarnel as t
        assert importlib.util.find_spec("tarnel_engine") is None

        class Node:
            def __init__(self, name):
                self.name = name
            def get_name(self):
                return self.name
            def run(self, inp):
                return [t.ChannelWrite("log", "x")]

        registry = t.GraphRegistry()
        registry.register_type("fn", lambda name, config, ctx: Node(name))
        definition = {"schema_version": 1, "channels": {"log": {"reducer": "append", "default": []}},
                      "nodes": {"a": {"type": "fn"}}, "edges": [{"from": "__start__", "to": "a"}]}
        engine = t.GraphEngine.compile(definition, t.NodeContext(), None, registry)

        async def main():
            ok = await engine.run_async(t.RunConfig(thread_id="t"))
            try:
                await engine.resume_async("t")
            except RuntimeError as e:
                return ok.output["channels"]["log"]["value"], str(e)

        print(asyncio.run(main()))
    """
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    out = run_python(script, os.path.dirname(_tarnel.__file__), env)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "(['x'], 'resume needs a checkpoint store')"


def test_exit_with_runs_in_flight_is_clean():
    script = """
        import asyncio, sys, threading, time
        sys.path.insert(0, sys.argv[1])
        import tarnel_engine as te
        from test_graph_runs import W, compile_graph

        waiting, busy = threading.Event(), threading.Event()

        def flaky(inp):
            waiting.set()
            raise ValueError("again")

        def slow(inp):
            busy.set()
            time.sleep(0.3)
            print("slow done", flush=True)
            return [W("log", "slow")]

        waiter = compile_graph({"f": flaky}, [("__start__", "f")])
        policy = te.RetryPolicy()
        policy.max_retries = 3
        policy.initial_delay_ms = policy.max_delay_ms = 3_600_000
        waiter.set_retry_policy(policy)
        streamer = compile_graph({"a": slow, "b": slow}, [("__start__", "a"), ("a", "b")])
        futures = []

        async def main():
            futures.append(waiter.run_async(te.RunConfig(thread_id="w")))
            futures.append(streamer.run_stream_async(te.RunConfig(thread_id="s"), print))
            while not (waiting.is_set() and busy.is_set()):
                await asyncio.sleep(0.005)

        asyncio.run(main())
        print("leaving", flush=True)
    """
    out = run_python(script)
    assert (out.returncode, out.stderr) == (0, "")
    # Exit waited for the node in progress; nothing entered Python after it.
    assert out.stdout.endswith("leaving\nslow done\n")
