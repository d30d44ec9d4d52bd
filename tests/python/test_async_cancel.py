"""Cancelled awaitable runs give back the threads they were queued for: a
node body or an AsyncTool call still waiting for a thread never starts once
its run is cancelled; what already runs finishes and is discarded."""

import json

import pytest

from test_graph_async import run_python

SCRIPT = """
    import asyncio, json, os, sys, threading, time
    os.environ["TARNEL_ASYNC_NODE_THREADS"] = "4"
    os.environ["TARNEL_TOOL_THREADS"] = "4"
    sys.path.insert(0, sys.argv[1])
    import tarnel_engine as te
    from test_graph_runs import W, compile_graph
    from test_graph_tools import AsyncFn, compile_tools

    KIND, RUNS = sys.argv[2], 20
    lock, started = threading.Lock(), []

    def slow(_):
        with lock:
            started.append(time.monotonic())
        time.sleep(1.0)
        return "slept"

    if KIND == "node":
        engine = compile_graph({"s": lambda inp: slow(inp) and [W("log", "slept")]}, [("__start__", "s")])
    else:
        engine = compile_tools([AsyncFn("slow", slow)], [("slow", {})])
        policies = te.ToolExecutionPolicyRegistry()
        policy = te.ToolExecutionPolicy()
        policy.concurrency = te.ToolConcurrency.Reentrant  # no permit queue: the pool's queue alone
        policies.upsert("slow", policy)
        engine.set_tool_execution_controller(te.ToolExecutionController(policies))

    async def busy():
        # Every thread of the pool is inside a body once none starts for a while.
        while True:
            count = len(started)
            await asyncio.sleep(0.3)
            if count and len(started) == count:
                return count

    async def main():
        runs = [engine.run_async(te.RunConfig(thread_id=f"t{i}")) for i in range(RUNS)]
        running = await busy()
        for run in runs:
            run.cancel()
        fresh = await engine.run_async(te.RunConfig(thread_id="fresh"))
        return running, fresh.status.name

    running, status = asyncio.run(main())
    print(json.dumps({"running": running, "started": len(started), "status": status}))
"""


@pytest.mark.parametrize("kind", ["node", "tool"])
def test_cancelled_runs_start_nothing_that_waits_for_a_thread(kind):
    out = run_python(SCRIPT.replace("sys.argv[2]", repr(kind)))
    assert out.returncode == 0, out.stderr
    got = json.loads(out.stdout)
    # The pool's four threads ran a body each; the sixteen runs queued behind
    # them never started one, and the fresh run, queued last, did.
    assert got["status"] == "Completed"
    assert 1 <= got["running"] <= 4
    assert got["started"] == got["running"] + 1
