"""Engine objects used before os.fork(), in the forked children: a
multiprocessing fork pool after warm-up runs whose graph calls a model over
HTTP, fires hooks with a time limit, runs a step on the engine pool and a tool
on the AsyncTool pool and saves to a SQLite store; asyncio runs in a child;
MCP sessions opened by the parent. Each scenario runs in a fresh interpreter
with a hard timeout, and each pool task with its own, so a hang fails."""

from __future__ import annotations

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest

TESTS = pathlib.Path(__file__).resolve().parent
EXAMPLES = TESTS.parents[1] / "examples"

PRELUDE = """
    import asyncio, json, multiprocessing, os, sys, time
    sys.path[:0] = [{tests!r}, {examples!r}]
    import tarnel_engine as te
    from scripted_llm_server import MODEL, ScriptedLLMServer
    from test_agent_loop import ask, provider
    from test_graph_runs import FnNode, W
    from test_graph_tools import AsyncFn
    from test_hook_runs import hook

    def order(args):
        return json.dumps({{"order_id": args["order_id"], "item": "kettle", "price": 39.0,
                           "days_since_delivery": 3}})

    def in_children(tasks):
        # One result per task, or "hung" when a child did not answer in time.
        pool = multiprocessing.get_context("fork").Pool(2)
        pending = [pool.apply_async(task, args) for task, *args in tasks]
        deadline = time.monotonic() + 40
        out = []
        for p in pending:
            try:
                out.append(p.get(timeout=max(0.1, deadline - time.monotonic())))
            except multiprocessing.TimeoutError:
                out.append("hung")
        if "hung" in out:
            for child in multiprocessing.active_children():
                child.kill()  # the report must not wait for them
        else:
            pool.close()
            pool.join()
        return out

    def exit_code_of_a_child(body=lambda: None):
        # A plain fork whose child runs `body` and leaves through the
        # interpreter's exit (atexit handlers included), as a web server's
        # worker does.
        pid = os.fork()
        if pid == 0:
            body()
            sys.exit(0)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(pid, 9)
        return "hung"

    def report(results):
        print(json.dumps(results), flush=True)
        os._exit(0)
"""

AGENT = """
    server = ScriptedLLMServer()
    seen = []
    registry = te.GraphRegistry()
    registry.register_type("stamp", lambda name, config, ctx: FnNode(name, lambda inp: [W("log", "stamped")]))
    ctx = te.NodeContext(provider=provider(server), model=MODEL)
    ctx._pytools = [AsyncFn("lookup_order", order)]
    definition = {{
        "schema_version": 1, "name": "agent",
        "channels": {{"messages": {{"reducer": "append", "default": []}},
                      "log": {{"reducer": "append", "default": []}}}},
        "nodes": {{"agent": {{"type": "llm_call"}}, "tools": {{"type": "tool_dispatch"}}, "stamp": {{"type": "stamp"}}}},
        "edges": [{{"from": "__start__", "to": "agent"}}, {{"from": "__start__", "to": "stamp"}},
                  {{"from": "tools", "to": "agent"}}],
        "conditional_edges": [{{"from": "agent", "condition": "has_tool_calls",
                                "routes": {{"true": "tools", "false": "__end__"}}}}]}}
    engine = te.GraphEngine.compile(definition, ctx, te.SqliteCheckpointStore({db!r}), registry)
    engine.set_worker_count(2)  # the first step runs its two tasks on the engine pool
    watched = te.create_hook_runtime([hook("seen", te.HookPhase.BeforeToolExecution)],
                                     {{"t": lambda value, event_type, data: seen.append(data["tool_name"])}},
                                     timeout_ms=300)
    stuck = te.create_hook_runtime([hook("gate", te.HookPhase.BeforeProviderRequest)],
                                   {{"t": lambda *_: time.sleep(3)}}, timeout_ms=300)

    def reply(result):
        return result.output["channels"]["messages"]["value"][-1]["content"]

    def agent_run(thread):
        engine.set_hook_runtime(watched)
        result = engine.run(ask("Please refund order A-1001", thread=thread))
        state = engine.get_state(thread)
        return [reply(result), result.output["channels"]["log"]["value"], seen[-1:],
                state["checkpoint_id"] == result.checkpoint_id]

    async def awaited(thread):
        return await engine.run_async(ask("Please refund order A-1001", thread=thread))

    def awaited_run(thread):
        engine.set_hook_runtime(watched)
        return reply(asyncio.run(awaited(thread)))

    def limited_run(thread):
        engine.set_hook_runtime(stuck)
        start = time.monotonic()
        try:
            engine.run(ask("Please refund order A-1001", thread=thread))
            return ["ran", 0]
        except te.HookBoundaryBlocked as e:
            return [str(e), time.monotonic() - start]
"""

STORE_AND_POOLS = AGENT + """
    warm = [agent_run("warm"), awaited_run("warm-async"), limited_run("warm-limit")]
    time.sleep(3.2)  # the parent's stuck callback returns before the fork
    results = in_children([(agent_run, "c1"), (agent_run, "c2"), (awaited_run, "c3"), (limited_run, "c4")])
    engine.set_hook_runtime(watched)
    after = [[t, engine.get_state(t) is not None] for t in ("c1", "c2", "c3")] + [agent_run("parent-after")[0]]
    report({{"warm": warm, "children": results, "after": after}})
"""

REPLY = "Order A-1001 qualifies for a refund; a colleague will issue it."


def run_script(body, **fields):
    code = textwrap.dedent(PRELUDE + body).format(tests=str(TESTS), examples=str(EXAMPLES), **fields)
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=100)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_engine_objects_made_before_a_fork_work_in_the_children(tmp_path):
    out = run_script(STORE_AND_POOLS, db=str(tmp_path / "cp.db"))
    limited = "hook 'gate' failed closed at BeforeProviderRequest: timed out after 300 ms"
    assert out["warm"][0] == [REPLY, ["stamped"], ["lookup_order"], True]
    agent_c1, agent_c2, awaited, (blocked, waited) = out["children"]
    assert agent_c1 == agent_c2 == [REPLY, ["stamped"], ["lookup_order"], True]
    assert awaited == REPLY
    # The limit ends the wait in the child too, long before the callback would.
    assert blocked.startswith(limited) and waited < 2.5
    # The children's checkpoints are in the file, and the parent still works.
    assert out["after"] == [["c1", True], ["c2", True], ["c3", True], REPLY]


STORES = """
    from test_graph_runs import compile_graph, log

    store = {store}
    engine = compile_graph({{"a": log("a")}}, [("__start__", "a")], store=store)
    engine.run(te.RunConfig(thread_id="warm", input={{"log": "warm"}}))

    def child_run(thread):
        try:
            result = engine.run(te.RunConfig(thread_id=thread, input={{"log": thread}}))
            return engine.get_state(thread)["checkpoint_id"] == result.checkpoint_id
        except RuntimeError as e:
            return str(e)

    results = in_children([(child_run, "c1"), (child_run, "c2")])
    exited = exit_code_of_a_child(lambda: child_run("exiting"))  # the exit drops the store there
    engine.run(te.RunConfig(thread_id="after", input={{"log": "after"}}))
    reconnects = getattr(store, "reconnect_count", 0)
    report({{"children": results, "exited": exited, "reconnects": reconnects}})
"""


PRIVATE = ("SqliteCheckpointStore: a private database opened before a fork cannot be used in the forked "
           "process")


@pytest.fixture
def pg_dsn():
    from checkpoint_helpers import pg_database

    yield from pg_database("fork")


@pytest.mark.parametrize("kind, expected", [
    ("sqlite", [True, True]),
    ("sqlite-memory", [PRIVATE, PRIVATE]),
    ("postgres", [True, True]),
])
def test_durable_stores_reopen_in_a_child_and_leave_the_parents_connection_alone(request, tmp_path, kind, expected):
    store = {"sqlite": f"te.SqliteCheckpointStore({str(tmp_path / 'cp.db')!r})",
             "sqlite-memory": "te.SqliteCheckpointStore(':memory:')",
             "postgres": f"te.PostgresCheckpointStore({request.getfixturevalue('pg_dsn') if kind == 'postgres' else ''!r}, 1)"}
    out = run_script(STORES, store=store[kind])
    assert out == {"children": expected, "exited": 0, "reconnects": 0}


MCP = """
    from tarnel_engine import mcp
    import subprocess
    from mcp_peers import SDK_PEER, stdio_argv

    def text(response):
        return [block["text"] for block in response["content"] if block["type"] == "text"]

    def call(name, then_initialize):
        client = globals()[name]  # the parent's client, as the fork copied it
        start = time.monotonic()
        try:
            answer = ["answered", text(client.call_tool("echo", {{"text": "child"}}))]
        except mcp.MCPError as e:
            answer = [str(e), time.monotonic() - start < 5]
        if then_initialize:
            client.initialize()
            answer.append(text(client.call_tool("echo", {{"text": "again"}})))
        return answer

    # Started by hand: a child leaving through the interpreter's exit must not
    # stop it, as a context manager's cleanup would.
    peer = subprocess.Popen([sys.executable, SDK_PEER, "http", "sse", "stateful"], stdout=subprocess.PIPE, text=True)
    url = f"http://127.0.0.1:{{int(peer.stdout.readline())}}/mcp"
    stdio, http = mcp.MCPClient(stdio_argv()), mcp.MCPClient(url)
    warm = [text(c.call_tool("echo", {{"text": "warm"}})) for c in (stdio, http)]
    results = in_children([(call, "stdio", False), (call, "http", True)])
    exited = exit_code_of_a_child()
    after = [text(c.call_tool("echo", {{"text": "after"}})) for c in (stdio, http)]
    peer.terminate()
    report({{"warm": warm, "children": results, "exited": exited, "after": after}})
"""


def test_mcp_sessions_of_the_parent_refuse_at_once_in_a_child():
    out = run_script(MCP)
    assert out["warm"] == [["warm"], ["warm"]]
    stdio, http = out["children"]
    assert stdio == ["MCP tools/call: the server process belongs to the process this one was forked from; "
                     "make a new MCPClient in this process", True]
    assert http == ["MCP tools/call: the session was opened by the process this one was forked from; "
                    "initialize() opens one for this process", True, ["again"]]
    # A child's exit ends neither the parent's session nor its server, and
    # does not wait for the parent's threads.
    assert out["exited"] == 0
    assert out["after"] == [["after"], ["after"]]
