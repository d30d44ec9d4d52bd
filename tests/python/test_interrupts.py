"""Ctrl-C during a synchronous engine call on the main thread: the call is
cancelled as its cancel token would cancel it, and the signal handler's
exception is raised once the engine has stopped. Each case runs in a child
process that interrupts itself once its call is under way."""

import json
import os
import subprocess
import sys
import textwrap

import pytest
from checkpoint_helpers import pg_database

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
    import json, os, queue, signal, sys, threading, time
    sys.path.insert(0, {tests!r})
    sys.path.insert(0, os.path.join({tests!r}, "..", "support"))
    import tarnel_engine as te
    from mock_llm import MockServer

    # Python's own Ctrl-C handler, even when this child inherited SIGINT
    # ignored (a job run in the background).
    signal.signal(signal.SIGINT, signal.default_int_handler)

    # Every model request is held until the child ends; each one's arrival
    # is announced.
    arrivals, release = queue.Queue(), threading.Event()

    def hold(request):
        arrivals.put(1)
        release.wait(120)
        return {{"status": 400, "body": "{{}}"}}

    def when_sent(act):
        threading.Thread(target=lambda: (arrivals.get(timeout=60), act()), daemon=True).start()

    def interrupt():
        os.kill(os.getpid(), signal.SIGINT)

    class Stop(Exception):
        pass

    def raise_stop(*_):
        raise Stop("handler")

    server = MockServer().__enter__()
    server.script("/v1/chat/completions", hold)
    source = json.dumps({{"version": 1, "id": "held", "revision": 1, "family": "openai.chat",
                          "base_url": server.url + "/v1"}})
    provider = te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())
    definition = {{"schema_version": 1, "channels": {{"messages": {{"reducer": "append", "default": []}}}},
                   "nodes": {{"agent": {{"type": "llm_call"}}}}, "edges": [{{"from": "__start__", "to": "agent"}}]}}

    def ask(thread, token=None):
        config = te.RunConfig(thread_id=thread, input={{"messages": [{{"role": "user", "content": "hi"}}]}})
        config.cancel_token = token
        return config

    def caught(call):
        try:
            call()
        except BaseException as e:  # noqa: BLE001 - what reaches the caller is the point
            return type(e).__name__
        return "returned"

    def report(**values):
        print(json.dumps(values), flush=True)
        release.set()
        os._exit(0)

    def silent_servers(n):
        # Loopback servers that take connections and never answer.
        import socket
        servers = [socket.socket() for _ in range(n)]
        for server in servers:
            server.bind(("127.0.0.1", 0))
            server.listen(8)
        silent_servers.kept = servers
        return [server.getsockname()[1] for server in servers]

    HELD = "\\n".join([
        "import os, signal, sys, time",
        "mark = ':%04X' % int(sys.argv[2])",
        "def held():",
        "    with open('/proc/net/tcp') as f:",
        "        return any(l.split()[1].endswith(mark) and l.split()[3] == '01' for l in list(f)[1:])",
        "while not held():",
        "    time.sleep(0.02)",
        "os.kill(int(sys.argv[1]), signal.SIGINT)",
    ])

    def connect_interrupted(ports, held_port, options=""):
        # A store connecting to `ports` in turn, interrupted once a
        # connection to `held_port` is established.
        import subprocess
        helper = subprocess.Popen([sys.executable, "-c", HELD, str(os.getpid()), str(held_port)])
        hosts = ",".join("127.0.0.1" for _ in ports)
        dsn = (f"host={{hosts}} port={{','.join(map(str, ports))}} user=u dbname=d password=p sslmode=disable "
               f"gssencmode=disable {{options}}")
        outcome = caught(lambda: te.PostgresCheckpointStore(dsn, 1))
        helper.kill()
        helper.wait()
        return outcome
"""

CASES = {
    # A PostgreSQL store connecting to a server that takes the connection
    # and never answers: the signal comes once the server side holds it.
    "postgres-connect": """
        ports = silent_servers(1)
        report(caught=[connect_interrupted(ports, ports[0])])
    """,
    # Two such servers, each bounded by connect_timeout: the first one's
    # bound passes, the second is tried, and the signal ends that attempt.
    "postgres-connect-next-host": """
        ports = silent_servers(2)
        report(caught=[connect_interrupted(ports, ports[1], "connect_timeout=2")])
    """,
    # A graph run waiting for its model: the run stops as a cancelled one
    # does, keeping what it saved, and the thread takes new runs.
    "graph-run": """
        engine = te.GraphEngine.compile(definition, te.NodeContext(provider=provider, model="m"),
                                        te.InMemoryCheckpointStore())
        when_sent(interrupt)
        interrupted = caught(lambda: engine.run(ask("a")))
        token = te.CancelToken()
        when_sent(token.cancel)
        cancelled = caught(lambda: engine.run(ask("b", token)))
        state = lambda t: {k: engine.get_state(t)[k] for k in ("channels", "next_nodes", "step")}
        same_state = state("a") == state("b")
        when_sent(interrupt)
        again = caught(lambda: engine.run(ask("a")))
        report(caught=[interrupted, cancelled, again], same_state=same_state)
    """,
    "graph-run-with-own-token": """
        engine = te.GraphEngine.compile(definition, te.NodeContext(provider=provider, model="m"))
        token = te.CancelToken()
        when_sent(interrupt)
        report(caught=[caught(lambda: engine.run(ask("a", token)))], cancelled=token.is_cancelled())
    """,
    "graph-stream": """
        engine = te.GraphEngine.compile(definition, te.NodeContext(provider=provider, model="m"))
        when_sent(interrupt)
        report(caught=[caught(lambda: engine.run_stream(ask("a"), lambda event: None))])
    """,
    "handler-raising-its-own-error": """
        signal.signal(signal.SIGINT, raise_stop)
        engine = te.GraphEngine.compile(definition, te.NodeContext(provider=provider, model="m"))
        when_sent(interrupt)
        report(caught=[caught(lambda: engine.run(ask("a")))])
    """,
    # On the provider's workers, then on the calling thread.
    "provider-invoke": """
        hi = te.ProviderMessage(te.ProviderRole.User, [te.Text("hi")])
        request = te.make_provider_request(provider, "m", [hi])
        when_sent(interrupt)
        on_workers = caught(lambda: provider.invoke(request))
        inline = te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions(workers=0))
        when_sent(interrupt)
        report(caught=[on_workers, caught(lambda: inline.invoke(request))], token=request.cancel_token is None)
    """,
    "mcp-stdio-call": """
        from mcp_peers import stdio_argv
        from tarnel_engine import mcp
        client = mcp.MCPClient(stdio_argv())
        client.initialize()
        threading.Thread(target=lambda: (time.sleep(1), interrupt()), daemon=True).start()
        first = caught(lambda: client.call_tool("slow", {"seconds": 120, "tag": "late"}))
        after = client.call_tool("echo", {"text": "after"})["content"][0]["text"]
        report(caught=[first], after=after)
    """,
    # An AsyncTool never looks at cancellation: the run leaves its call
    # running on the tool thread and stops; a resume runs the call again.
    "async-tool": """
        started, calls = threading.Event(), []

        class Held(te.AsyncTool):
            def execute(self, arguments):
                calls.append(arguments)
                if len(calls) == 1:
                    started.set()
                    release.wait(120)
                return "done"

        class Caller(te.GraphNode):
            def run(self, inp):
                call = {"id": "c0", "name": "held", "arguments": "{}"}
                return [te.ChannelWrite("messages", [{"role": "assistant", "content": "", "tool_calls": [call]}])]

        registry = te.GraphRegistry()
        registry.register_type("caller", lambda name, config, ctx: Caller(name))
        tools = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                 "nodes": {"call": {"type": "caller"}, "tools": {"type": "tool_dispatch"}},
                 "edges": [{"from": "__start__", "to": "call"}, {"from": "call", "to": "tools"}]}
        ctx = te.NodeContext()
        ctx._pytools = [Held("held")]
        engine = te.GraphEngine.compile(tools, ctx, te.InMemoryCheckpointStore(), registry)
        threading.Thread(target=lambda: (started.wait(60), interrupt()), daemon=True).start()
        interrupted = caught(lambda: engine.run(te.RunConfig(thread_id="a", input={})))
        pending = engine.get_state("a")["next_nodes"]
        resumed = engine.resume("a").output["channels"]["messages"]["value"][-1]
        report(caught=[interrupted], pending=pending, resumed=[resumed["tool_status"], resumed["content"]],
               calls=len(calls))
    """,
}

EXPECTED = {
    "postgres-connect": {"caught": ["KeyboardInterrupt"]},
    "postgres-connect-next-host": {"caught": ["KeyboardInterrupt"]},
    "graph-run": {"caught": ["KeyboardInterrupt", "RuntimeError", "KeyboardInterrupt"], "same_state": True},
    "graph-run-with-own-token": {"caught": ["KeyboardInterrupt"], "cancelled": True},
    "graph-stream": {"caught": ["KeyboardInterrupt"]},
    "handler-raising-its-own-error": {"caught": ["Stop"]},
    "provider-invoke": {"caught": ["KeyboardInterrupt", "KeyboardInterrupt"], "token": True},
    "mcp-stdio-call": {"caught": ["KeyboardInterrupt"], "after": "after"},
    "async-tool": {"caught": ["KeyboardInterrupt"], "pending": ["tools"], "resumed": ["succeeded", "done"],
                   "calls": 2},
}


# A store statement waiting on a table that another session holds locked.
# The store may hold the interpreter lock meanwhile (a store method called
# from Python), so no thread of the child could send the signal: a helper
# process sends it once the server shows the statement waiting.
PG_PRELUDE = """
    import asyncio, subprocess
    import psycopg
    dsn = os.environ["TARNEL_INTERRUPTS_PG_DSN"]
    store = te.PostgresCheckpointStore(dsn, 1)
    watcher = psycopg.connect(dsn, autocommit=True)
    # Sessions of this database waiting for a lock: a table's, a row's (whose
    # lock names no database) or an advisory one.
    WAITING = ("SELECT count(*) FROM pg_stat_activity "
               "WHERE datname = current_database() AND wait_event_type = 'Lock'")
    waiting = lambda: watcher.execute(WAITING).fetchone()[0]
    INTERRUPTER = "\\n".join([
        "import os, signal, sys, time, psycopg",
        "with psycopg.connect(sys.argv[2], autocommit=True) as conn:",
        "    while not conn.execute(sys.argv[3]).fetchone()[0]:",
        "        time.sleep(0.02)",
        "os.kill(int(sys.argv[1]), signal.SIGINT)",
    ])

    holder = psycopg.connect(dsn)
    LOCK_ALL = ("LOCK TABLE tarnel_checkpoints, tarnel_checkpoint_channels, tarnel_blobs, tarnel_writes "
                "IN ACCESS EXCLUSIVE MODE")
    holder.execute("LOCK TABLE tarnel_checkpoints IN ACCESS EXCLUSIVE MODE")

    # What `call` raised, and whether the server stopped waiting for the
    # lock, which is still held.
    def interrupted_while_locked(call):
        helper = subprocess.Popen([sys.executable, "-c", INTERRUPTER, str(os.getpid()), dsn, WAITING])
        outcome = caught(call)
        helper.wait(30)
        end = time.monotonic() + 10
        while waiting() and time.monotonic() < end:
            time.sleep(0.02)
        left_waiting = waiting()
        holder.rollback()
        return outcome, left_waiting

    def checkpoint(thread):
        cp = te.Checkpoint()
        cp.id, cp.thread_id, cp.channel_values = te.Checkpoint.generate_id(), thread, {"n": 1}
        return cp

    class Count(te.GraphNode):
        def run(self, inp):
            return [te.ChannelWrite("n", 1)]

    registry = te.GraphRegistry()
    registry.register_type("count", lambda name, config, ctx: Count(name))
    counting = {"schema_version": 1, "channels": {"n": {"default": 0}}, "nodes": {"count": {"type": "count"}},
                "edges": [{"from": "__start__", "to": "count"}]}
    engine = te.GraphEngine.compile(counting, te.NodeContext(), store, registry)
    counted = lambda thread: engine.run(te.RunConfig(thread_id=thread)).output["channels"]["n"]["value"] == 1
"""

PG_CASES = {
    # Another thread's run holds the store's one connection while it waits
    # on the server: a store method called meanwhile waits for the
    # connection, holding the interpreter lock. The signal comes once the
    # main thread sleeps in that wait.
    "pooled-connection": """
        busy = threading.Thread(target=lambda: caught(lambda: engine.run(te.RunConfig(thread_id="e"))))
        busy.start()
        while not waiting():
            time.sleep(0.02)
        SLEEPING = "\\n".join([
            "import os, signal, sys, time",
            "pid, seen = int(sys.argv[1]), 0",
            "while seen < 5:",
            "    with open(f'/proc/{pid}/task/{pid}/wchan') as f:",
            "        seen = seen + 1 if 'futex' in f.read() else 0",
            "    time.sleep(0.02)",
            "os.kill(pid, signal.SIGINT)",
        ])
        helper = subprocess.Popen([sys.executable, "-c", SLEEPING, str(os.getpid())])
        outcome = caught(lambda: store.load_latest("a"))
        helper.wait(30)
        holder.rollback()
        busy.join(30)
        report(caught=[outcome], left_waiting=waiting(), after=counted("f"), reconnects=store.reconnect_count)
    """,
    # Python holds the interpreter lock through the store's call.
    "store-method": """
        outcome, left_waiting = interrupted_while_locked(lambda: store.save(checkpoint("a")))
        cp = checkpoint("a")
        store.save(cp)
        report(caught=[outcome], left_waiting=left_waiting, after=store.load_latest("a").id == cp.id,
               reconnects=store.reconnect_count)
    """,
    # The run's own wait never sees the signal: its thread is in the store.
    "graph-run": """
        token = te.CancelToken()
        config = te.RunConfig(thread_id="a")
        config.cancel_token = token
        outcome, left_waiting = interrupted_while_locked(lambda: engine.run(config))
        report(caught=[outcome], left_waiting=left_waiting, after=counted("a"), reconnects=store.reconnect_count,
               cancelled=token.is_cancelled())
    """,
    # asyncio turns the signal into the cancel of the run's future, and the
    # run's cancel token reaches the store on the engine's thread.
    "awaitable-run": """
        async def awaited():
            return await engine.run_async(te.RunConfig(thread_id="a"))

        outcome, left_waiting = interrupted_while_locked(lambda: asyncio.run(awaited()))
        report(caught=[outcome], left_waiting=left_waiting, after=counted("b"), reconnects=store.reconnect_count)
    """,
}

PG_EXPECTED = {"caught": ["KeyboardInterrupt"], "left_waiting": 0, "after": True, "reconnects": 0}

# Every state operation and store method called from Python, while another
# session holds all the store's tables: each raises KeyboardInterrupt with
# nothing applied, and the store serves the next call. Thread "a" has one
# checkpoint (n == 1) and one pending write when each starts.
PG_CALLS = """
    holder.rollback()
    engine.run(te.RunConfig(thread_id="a"))
    base = store.load_latest("a")
    write = te.PendingWrite()
    write.task_id = "t"
    store.put_writes("a", base.id, write)
    extra = te.PendingWrite()
    extra.task_id = "u"
    calls = {
        "get_state": lambda: engine.get_state("a"),
        "get_state_history": lambda: engine.get_state_history("a"),
        "update_state": lambda: engine.update_state("a", {"n": 5}),
        "fork": lambda: engine.fork("a", "b"),
        "save": lambda: store.save(checkpoint("c")),
        "load_latest": lambda: store.load_latest("a"),
        "load_by_id": lambda: store.load_by_id(base.id),
        "list": lambda: store.list("a"),
        "delete_thread": lambda: store.delete_thread("a"),
        "put_writes": lambda: store.put_writes("a", base.id, extra),
        "get_writes": lambda: store.get_writes("a", base.id),
        "clear_writes": lambda: store.clear_writes("a", base.id),
    }
    outcomes = {}
    for name, call in calls.items():
        holder.execute(LOCK_ALL)
        outcomes[name] = list(interrupted_while_locked(call))
    state = engine.get_state("a")
    report(outcomes=outcomes, latest=state["checkpoint_id"] == base.id and state["channels"]["n"]["value"] == 1,
           forked=engine.get_state("b") is not None, saved=store.load_latest("c") is not None,
           writes=sorted(w.task_id for w in store.get_writes("a", base.id)), reconnects=store.reconnect_count,
           after=counted("d"))
"""


def test_ctrl_c_ends_each_state_operation_and_store_method_waiting_on_postgres(pg_dsn):
    script = "".join(textwrap.dedent(part) for part in (PRELUDE.format(tests=TESTS), PG_PRELUDE, PG_CALLS))
    got = run_child(script, env={**os.environ, "TARNEL_INTERRUPTS_PG_DSN": pg_dsn})
    names = ["get_state", "get_state_history", "update_state", "fork", "save", "load_latest", "load_by_id", "list",
             "delete_thread", "put_writes", "get_writes", "clear_writes"]
    assert got == {"outcomes": {name: ["KeyboardInterrupt", 0] for name in names}, "latest": True, "forked": False,
                   "saved": False, "writes": ["t"], "reconnects": 0, "after": True}


def run_child(script, env=None):
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=25, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("case", sorted(CASES))
def test_ctrl_c_cancels_the_call_and_raises_once_it_stopped(case):
    # The model holds each request for two minutes and an MCP call times out
    # after one: without the interrupt the child would still be waiting.
    assert run_child(textwrap.dedent(PRELUDE.format(tests=TESTS)) + textwrap.dedent(CASES[case])) == EXPECTED[case]


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_interrupts")


@pytest.mark.parametrize("case", sorted(PG_CASES))
def test_ctrl_c_cancels_a_waiting_postgres_statement_on_the_server(case, pg_dsn):
    # The lock is held until the child ends: without the server-side cancel
    # the call would wait for it forever. Once the call has raised, nothing
    # waits on the server any more, and the store's one connection serves
    # the next call as it is.
    script = "".join(textwrap.dedent(part) for part in (PRELUDE.format(tests=TESTS), PG_PRELUDE, PG_CASES[case]))
    got = run_child(script, env={**os.environ, "TARNEL_INTERRUPTS_PG_DSN": pg_dsn})
    assert got == {**PG_EXPECTED, **({"cancelled": True} if case == "graph-run" else {})}
