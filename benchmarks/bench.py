"""Side-by-side benchmarks of tarnel_engine and LangGraph.

The driver starts, per workload, one worker process per side (so each side's
peak RSS is its own), lets each compile its graph once and warm up, then asks
them for timed rounds in turn, engine then peer, and reports the medians.

    python benchmarks/bench.py [--smoke] [--side engine|peer|both] [--json FILE]

Workers are the same script with --worker SIDE WORKLOAD RUNS; they read one
command per line on stdin ("round", "leak", "rss") and answer one JSON line.
"""

import argparse
import contextlib
import gc
import json
import os
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import operator
from typing import Annotated, TypedDict

import agent_loop
import node_cost
import processes

# Runs per round for each workload: full and smoke counts.
RUNS = {
    "W1": (10_000, 20),
    "W2": (5_000, 10),
    "W3": (1_000, 5),
    "W4": (10_000, 20),
    "W5": (8_000, 16),
    "W6": (200, 2),
    "W7": (10_000, 20),
    "W8": (1_000, 3),
    "W9": (1, 1),
    "W9m": (1, 1),
    "W9s": (1, 1),
    "W10": (8_000, 16),
    "W11": (5, 1),
    "W12": (500, 3),  # per worker process
    "W13": node_cost.NODE_CALLS,  # node calls per chain and round
}
THREADS = 8
# W9: super-steps of the one long conversation (full, smoke); each appends
# one ~200-byte message.
STEPS = (2_000, 20)
# W10: the thread counts compared with one thread.
THREAD_COUNTS = (1, 2, 4, 8)
# W11: concurrent awaitable runs per batch and the node's blocking time.
CONCURRENT, BLOCK_S = 100, 0.010
# The per-run speed-up each workload must reach against the peer.
TARGETS = {"W1": 56.0, "W2": 130.0, "W3": 11.0, "W4": 49.0, "W8": 3.0, "W9": 10.0, "W9m": 5.0, "W9s": 2.0, "W11": 1.0,
           "W12": 4.0}
# How many times less client CPU per run than the peer a workload must use.
CPU_TARGETS = {"W8": 10.0}
NODE_OVERHEAD_TARGET_US = 2.0
LEAK_RUNS = (10_000, 100_000)


def current_rss_kb() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * (os.sysconf("SC_PAGE_SIZE") // 1024)


def peak_rss_kb() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def nested_state(target_bytes: int = 100_000) -> dict:
    """A deterministic nested dict of about target_bytes of JSON."""
    state: dict = {"sessions": []}
    i = 0
    while len(json.dumps(state)) < target_bytes:
        state["sessions"].append({
            "id": f"session-{i}",
            "score": i * 0.25,
            "active": i % 2 == 0,
            "tags": ["alpha", "beta", f"t{i % 7}"],
            "turns": [{"role": "user", "text": "hello " * 3, "n": j, "meta": {"ok": True, "cost": None}} for j in range(4)],
        })
        i += 1
    return state


def message(n: int) -> dict:
    """The ~200-byte message of conversation step n."""
    return {"role": "user", "name": "speaker", "id": n, "content": "x" * 150}


class StepClock:
    """Times a long conversation's steps: the cost of steps 1-100 and of the
    last 100, from the moments the node was entered."""

    def __init__(self):
        self.marks = []

    def __call__(self):
        self.marks.append(time.perf_counter())

    def figures(self) -> dict:
        d = [b - a for a, b in zip(self.marks, self.marks[1:])]
        self.marks = []
        if len(d) < 2:
            return {}
        k = min(100, len(d) // 2)
        return {"first_steps_s": sum(d[:k]) / k, "last_steps_s": sum(d[-k:]) / k}


def gather_batch(start_one) -> list:
    """One batch of CONCURRENT awaitable runs on a fresh loop."""
    import asyncio

    async def main():
        return await asyncio.gather(*(start_one(k) for k in range(CONCURRENT)))
    return asyncio.run(main())


# ----------------------------------------------------------------------------
# Engine side


def engine_workload(name: str, tmpdir: str, steps: int = 0):
    """Returns run(i) for one run of the workload on the engine."""
    import tarnel_engine as te

    if name.startswith("W9"):
        return engine_conversation(te, name, tmpdir, steps)
    if name == "W11":
        return engine_blocking_batch(te)

    class Inc(te.GraphNode):
        def run(self, inp):  # noqa: A002
            return [te.ChannelWrite("counter", inp.state.get("counter") + 1)]

    class Worker(te.GraphNode):
        def run(self, inp):  # noqa: A002
            return [te.ChannelWrite("items", self.get_name())]

    class Fail(te.GraphNode):
        def run(self, inp):  # noqa: A002
            raise ValueError("boom")

    class Summarize(te.GraphNode):
        def run(self, inp):  # noqa: A002
            return [te.ChannelWrite("count", len(inp.state.get("items")))]

    def compile_chain(store=None, last="inc"):
        registry = te.GraphRegistry()
        registry.register_type("inc", lambda name, config, ctx: Inc(name))
        registry.register_type("fail", lambda name, config, ctx: Fail(name))
        definition = {
            "schema_version": 1,
            "name": "chain",
            "channels": {"counter": {"default": 0}},
            "nodes": {"a": {"type": "inc"}, "b": {"type": "inc"}, "c": {"type": last}},
            "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"},
                      {"from": "b", "to": "c"}, {"from": "c", "to": "__end__"}],
        }
        return te.GraphEngine.compile(definition, te.NodeContext(), store, registry)

    if name in ("W1", "W3", "W5", "W10", "W12"):
        store = None
        if name == "W3":
            store = te.SqliteCheckpointStore(os.path.join(tmpdir, "engine.db"))
        elif name == "W12":
            store = te.PostgresCheckpointStore(processes.worker_dsn(), 2)
        engine = compile_chain(store)
        config = te.RunConfig(thread_id="t", input={"counter": 0})
        if store is not None:
            prefix = processes.thread_prefix()

            def run(i):
                config.thread_id = f"{prefix}-{i}"
                return engine.run(config)
        elif name in ("W5", "W10"):
            configs = [te.RunConfig(thread_id=f"t{k}", input={"counter": 0}) for k in range(THREADS)]

            def run(i, k=0):
                return engine.run(configs[k])
        else:
            def run(i):
                return engine.run(config)
        check = lambda r: r.output["channels"]["counter"]["value"] == 3  # noqa: E731
        return run, check
    if name == "W1x":
        # W1 whose last node raises: the leak check's failing runs.
        engine = compile_chain(last="fail")
        config = te.RunConfig(thread_id="t", input={"counter": 0})

        def run(i):
            try:
                engine.run(config)
            except ValueError as error:
                return error
        return run, lambda error: isinstance(error, ValueError) and str(error) == "boom"
    if name == "W2":
        workers = [f"w{k}" for k in range(5)]
        registry = te.GraphRegistry()
        registry.register_type("worker", lambda name, config, ctx: Worker(name))
        registry.register_type("summarize", lambda name, config, ctx: Summarize(name))
        definition = {
            "schema_version": 1,
            "name": "fan",
            "channels": {"items": {"reducer": "append", "default": []}, "count": {"default": 0}},
            "nodes": {**{w: {"type": "worker"} for w in workers}, "summarize": {"type": "summarize"}},
            "edges": [*({"from": "__start__", "to": w} for w in workers),
                      {"from": workers, "to": "summarize"}, {"from": "summarize", "to": "__end__"}],
        }
        engine = te.GraphEngine.compile(definition, te.NodeContext(), None, registry)
        config = te.RunConfig(thread_id="t")
        return (lambda i: engine.run(config)), (lambda r: r.output["channels"]["count"]["value"] == 5)
    if name == "W4":
        engine = compile_chain()
        config = te.RunConfig(thread_id="t", input={"counter": 0}, stream_mode=te.StreamMode.UPDATES)

        def run(i):
            events = []
            engine.run_stream(config, events.append)
            return events
        return run, lambda events: [e.data["value"] for e in events] == [1, 2, 3]
    if name == "W6":
        from tarnel_engine import _tarnel
        state = nested_state()
        holder = _tarnel.ChatTool()

        def run(i):
            holder.parameters = state
            return holder.parameters
        return run, lambda back: back == state
    if name == "W7":
        def node(s):
            return {"counter": s["counter"] + 1}

        def run(i):
            s = {"counter": 0}
            for f in (node, node, node):
                s.update(f(s))
            return s
        return run, lambda s: s["counter"] == 3
    raise ValueError(name)


def engine_conversation(te, name, tmpdir, steps):
    clock = StepClock()

    class Talk(te.GraphNode):
        def run(self, inp):  # noqa: A002
            clock()
            n = inp.state.get("n") + 1
            return [te.ChannelWrite("messages", message(n)), te.ChannelWrite("n", n),
                    te.ChannelWrite("route", "again" if n < steps else "done")]

    registry = te.GraphRegistry()
    registry.register_type("talk", lambda name, config, ctx: Talk(name))
    definition = {
        "schema_version": 1,
        "name": "conversation",
        "channels": {"messages": {"reducer": "append", "default": []}, "n": {"default": 0}, "route": {"default": ""}},
        "nodes": {"talk": {"type": "talk"}},
        "edges": [{"from": "__start__", "to": "talk"}],
        "conditional_edges": [{"from": "talk", "condition": "route_channel",
                               "routes": {"again": "talk", "done": "__end__"}}],
    }
    store = {"W9": lambda: None, "W9m": te.InMemoryCheckpointStore,
             "W9s": lambda: te.SqliteCheckpointStore(os.path.join(tmpdir, "engine.db"))}[name]()
    engine = te.GraphEngine.compile(definition, te.NodeContext(), store, registry)

    def run(i):
        return engine.run(te.RunConfig(thread_id=f"c{i}", max_steps=steps + 5))
    run.extra = clock.figures
    return run, lambda r: len(r.output["channels"]["messages"]["value"]) == steps


def engine_blocking_batch(te):
    class Block(te.GraphNode):
        def run(self, inp):  # noqa: A002
            time.sleep(BLOCK_S)
            return [te.ChannelWrite("done", True)]

    registry = te.GraphRegistry()
    registry.register_type("block", lambda name, config, ctx: Block(name))
    definition = {
        "schema_version": 1,
        "name": "blocking",
        "channels": {"done": {"default": False}},
        "nodes": {"b": {"type": "block"}},
        "edges": [{"from": "__start__", "to": "b"}, {"from": "b", "to": "__end__"}],
    }
    engine = te.GraphEngine.compile(definition, te.NodeContext(), None, registry)

    def run(i):
        return gather_batch(lambda k: engine.run_async(te.RunConfig(thread_id=f"b{i}-{k}")))
    return run, lambda rs: all(r.output["channels"]["done"]["value"] for r in rs)


# ----------------------------------------------------------------------------
# Peer side


def peer_conversation(name, tmpdir, steps):
    from langgraph.graph import END, START, StateGraph

    class Talk(TypedDict):
        messages: Annotated[list, operator.add]
        n: int

    clock = StepClock()

    def talk(s):
        clock()
        return {"messages": [message(s["n"] + 1)], "n": s["n"] + 1}

    g = StateGraph(Talk)
    g.add_node("talk", talk)
    g.add_edge(START, "talk")
    g.add_conditional_edges("talk", lambda s: "again" if s["n"] < steps else "done", {"again": "talk", "done": END})
    if name == "W9s":
        import sqlite3

        from langgraph.checkpoint.sqlite import SqliteSaver
        saver = SqliteSaver(sqlite3.connect(os.path.join(tmpdir, "peer.db"), check_same_thread=False))
    elif name == "W9m":
        from langgraph.checkpoint.memory import InMemorySaver
        saver = InMemorySaver()
    else:
        saver = None
    graph = g.compile(checkpointer=saver)

    def run(i):
        config = {"recursion_limit": steps + 10, "configurable": {"thread_id": f"c{i}"}}
        return graph.invoke({"messages": [], "n": 0}, config)
    run.extra = clock.figures
    return run, lambda r: len(r["messages"]) == steps


def peer_blocking_batch():
    from langgraph.graph import END, START, StateGraph

    class Done(TypedDict):
        done: bool

    def block(s):
        time.sleep(BLOCK_S)
        return {"done": True}

    g = StateGraph(Done)
    g.add_node("b", block)
    g.add_edge(START, "b")
    g.add_edge("b", END)
    graph = g.compile()
    return (lambda i: gather_batch(lambda k: graph.ainvoke({"done": False}))), (lambda rs: all(r["done"] for r in rs))


def peer_saver(name: str, tmpdir: str):
    """W3's SQLite checkpointer or W12's PostgreSQL one."""
    if name == "W12":
        import psycopg
        from langgraph.checkpoint.postgres import PostgresSaver
        from psycopg.rows import dict_row
        conn = psycopg.connect(processes.worker_dsn(), autocommit=True, prepare_threshold=0, row_factory=dict_row)
        saver = PostgresSaver(conn)
        saver.setup()
        return saver
    import sqlite3

    from langgraph.checkpoint.sqlite import SqliteSaver
    return SqliteSaver(sqlite3.connect(os.path.join(tmpdir, "peer.db"), check_same_thread=False))


def peer_workload(name: str, tmpdir: str, steps: int = 0):
    """Returns run(i) for one run of the workload on LangGraph."""
    from langgraph.graph import END, START, StateGraph

    if name.startswith("W9"):
        return peer_conversation(name, tmpdir, steps)
    if name == "W11":
        return peer_blocking_batch()

    class Counter(TypedDict):
        counter: int

    def inc(s):
        return {"counter": s["counter"] + 1}

    def compile_chain(checkpointer=None):
        g = StateGraph(Counter)
        for n in ("a", "b", "c"):
            g.add_node(n, inc)
        g.add_edge(START, "a")
        g.add_edge("a", "b")
        g.add_edge("b", "c")
        g.add_edge("c", END)
        return g.compile(checkpointer=checkpointer)

    if name in ("W1", "W3", "W5", "W10", "W12"):
        if name in ("W3", "W12"):
            graph = compile_chain(peer_saver(name, tmpdir))
            prefix = processes.thread_prefix()

            def run(i):
                return graph.invoke({"counter": 0}, {"configurable": {"thread_id": f"{prefix}-{i}"}})
        else:
            graph = compile_chain()

            def run(i, k=0):
                return graph.invoke({"counter": 0})
        return run, lambda r: r["counter"] == 3
    if name == "W2":
        class Fan(TypedDict):
            items: Annotated[list, operator.add]
            count: int

        def worker(label):
            return lambda s: {"items": [label]}

        g = StateGraph(Fan)
        workers = [f"w{k}" for k in range(5)]
        for w in workers:
            g.add_node(w, worker(w))
            g.add_edge(START, w)
        g.add_node("summarize", lambda s: {"count": len(s["items"])})
        g.add_edge(workers, "summarize")
        g.add_edge("summarize", END)
        graph = g.compile()
        return (lambda i: graph.invoke({"items": [], "count": 0})), (lambda r: r["count"] == 5)
    if name == "W4":
        graph = compile_chain()

        def run(i):
            return list(graph.stream({"counter": 0}, stream_mode="updates"))
        return run, lambda chunks: [c[n]["counter"] for c, n in zip(chunks, "abc")] == [1, 2, 3]
    if name == "W6":
        state = nested_state()
        return (lambda i: json.loads(json.dumps(state))), (lambda back: back == state)
    raise ValueError(name)


# ----------------------------------------------------------------------------
# Worker process


def timed_round(run, runs: int) -> float:
    return cpu_timed_round(run, runs)[0]


def cpu_timed_round(run, runs: int) -> tuple[float, float]:
    """Wall time and this process's CPU time (all its threads) per run."""
    gc.collect()
    start, cpu = time.perf_counter(), time.process_time()
    for i in range(runs):
        run(i)
    return (time.perf_counter() - start) / runs, (time.process_time() - cpu) / runs


def threaded_round(run, runs: int, threads: int) -> float:
    """Wall time per run with `threads` threads sharing `runs` runs."""
    per_thread = runs // threads
    barrier = threading.Barrier(threads + 1)

    def body(k):
        barrier.wait()
        for i in range(per_thread):
            run(i, k)

    pool = [threading.Thread(target=body, args=(k,)) for k in range(threads)]
    for t in pool:
        t.start()
    gc.collect()
    barrier.wait()
    start = time.perf_counter()
    for t in pool:
        t.join()
    return (time.perf_counter() - start) / (per_thread * threads)


def worker_main(side: str, name: str, runs: int, steps: int, llm_url: str | None) -> None:
    with tempfile.TemporaryDirectory(prefix=f"bench-{side}-", dir=bench_tmp_root()) as tmpdir:
        if name == "W13":
            # Checked and warmed up by itself; a round times every chain.
            chains = node_cost.Workload(runs)
            run = check = lambda *args: True  # noqa: E731
        elif name == "W8":
            run, check = (agent_loop.engine_workload if side == "engine" else agent_loop.peer_workload)(llm_url)
        else:
            run, check = (engine_workload if side == "engine" else peer_workload)(name, tmpdir, steps)
        if not check(run(0)):
            raise SystemExit(f"{side} {name}: wrong result")
        offset = 1
        warm = 1 if name.startswith("W9") or name in ("W11", "W13") else max(runs // 10, 3)
        for i in range(warm):
            run(offset + i)
        offset += warm
        print(json.dumps({"ready": True}), flush=True)
        for line in sys.stdin:
            cmd = line.strip()
            if cmd == "round":
                if name == "W13":
                    answer = chains.round()
                elif name == "W5":
                    one = timed_round(run, runs)
                    many = threaded_round(run, runs, THREADS)
                    answer = {"per_run": many, "per_run_1": one}
                elif name == "W10":
                    by = {k: threaded_round(run, runs, k) for k in THREAD_COUNTS}
                    answer = {"per_run": by[THREAD_COUNTS[-1]], "per_run_by_threads": by}
                elif name == "W12":
                    # The driver joins the workers' spans: perf_counter is the
                    # system's monotonic clock, the same in every process.
                    gc.collect()
                    start, cpu = time.perf_counter(), time.process_time()
                    for i in range(runs):
                        run(offset + i)
                    answer = {"runs": runs, "start": start, "end": time.perf_counter(),
                              "cpu_per_run": (time.process_time() - cpu) / runs}
                    offset += runs
                else:
                    # Distinct run indices keep checkpointed runs on fresh threads.
                    if hasattr(run, "extra"):
                        run.extra()  # drop the warm-up's marks
                    wall, cpu = cpu_timed_round(lambda i: run(offset + i), runs)
                    answer = {"per_run": wall, "cpu_per_run": cpu}
                    offset += runs
                    if hasattr(run, "extra"):
                        answer.update(run.extra())
            elif cmd.startswith("leak"):
                small, large = (int(x) for x in cmd.split()[1:])
                timed_round(run, small)
                after_small = current_rss_kb()
                timed_round(run, large - small)
                answer = {"rss_after_small_kb": after_small, "rss_after_large_kb": current_rss_kb()}
            elif cmd == "rss":
                answer = {"peak_rss_kb": peak_rss_kb()}
            else:
                raise SystemExit(f"unknown command {cmd!r}")
            print(json.dumps(answer), flush=True)


def bench_tmp_root() -> str | None:
    # Checkpoint files go to memory when possible: the stores' own work is
    # measured, not the disk's fsync.
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


# ----------------------------------------------------------------------------
# Driver


class Worker:
    def __init__(self, side: str, name: str, runs: int, python: str, steps: int = 0, llm_url: str | None = None,
                 env: dict | None = None):
        args = [python, __file__, "--worker", side, name, str(runs), "--steps", str(steps)]
        if llm_url:
            args += ["--llm-url", llm_url]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     env={**os.environ, **(env or {})})
        self.side = side
        self.receive()

    def ask(self, cmd):
        self.send(cmd)
        return self.receive()

    def send(self, cmd):
        self.proc.stdin.write(cmd + "\n")
        self.proc.stdin.flush()

    def receive(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"{self.side} worker exited (status {self.proc.wait()})")
        return json.loads(line)

    def close(self):
        self.proc.stdin.close()
        self.proc.wait()


class ScriptedModelServer:
    """W8's scripted model in a process of its own, shared by both sides."""

    def __enter__(self):
        self.proc = subprocess.Popen([sys.executable, __file__, "--serve-llm"], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"the scripted model server exited (status {self.proc.wait()})")
        self.base_url = json.loads(line)["base_url"]
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


def peer_available(python: str) -> bool:
    modules = "langgraph.graph, langgraph.checkpoint.sqlite, langgraph.checkpoint.postgres, langchain_openai"
    probe = subprocess.run([python, "-c", f"import {modules}"], capture_output=True)
    return probe.returncode == 0


def bench_workload(name, runs, rounds, sides, python, steps=0, llm_url=None):
    workers = {side: Worker(side, name, runs, python, steps, llm_url) for side in sides}
    samples = {side: [] for side in sides}
    try:
        for _ in range(rounds):
            for side in sides:  # alternate the two sides round by round
                samples[side].append(workers[side].ask("round"))
        result = {}
        for side in sides:
            figures = {"median_s": statistics.median(s["per_run"] for s in samples[side]),
                       "rounds_s": [s["per_run"] for s in samples[side]],
                       "peak_rss_kb": workers[side].ask("rss")["peak_rss_kb"]}
            if name == "W5":
                one = statistics.median(s["per_run_1"] for s in samples[side])
                figures["median_1_thread_s"] = one
                figures["speedup_over_1_thread"] = one / figures["median_s"]
            if name == "W10":
                by = {k: statistics.median(s["per_run_by_threads"][str(k)] for s in samples[side]) for k in THREAD_COUNTS}
                figures["median_by_threads_s"] = by
                figures["throughput_vs_1_thread"] = {k: by[1] / by[k] for k in THREAD_COUNTS}
            if all("cpu_per_run" in s for s in samples[side]):
                figures["cpu_median_s"] = statistics.median(s["cpu_per_run"] for s in samples[side])
            for key in ("first_steps_s", "last_steps_s"):
                if all(key in s for s in samples[side]):
                    figures[key] = statistics.median(s[key] for s in samples[side])
            result[side] = figures
        return result
    finally:
        for w in workers.values():
            w.close()


def bench_node_cost(runs, rounds, python):
    """W13: one engine worker times the chains and the plain call."""
    worker = Worker("engine", "W13", runs, python)
    try:
        figures = node_cost.fit([worker.ask("round") for _ in range(rounds)])
        figures["peak_rss_kb"] = worker.ask("rss")["peak_rss_kb"]
    finally:
        worker.close()
    return figures


def leak_check(python, smoke, name="W1"):
    small, large = (2, 20) if smoke else LEAK_RUNS
    w = Worker("engine", name, 1, python)
    try:
        figures = w.ask(f"leak {small} {large}")
    finally:
        w.close()
    figures["growth_pct"] = 100.0 * (figures["rss_after_large_kb"] / figures["rss_after_small_kb"] - 1.0)
    figures["runs"] = [small, large]
    return figures


def us(seconds):
    return f"{seconds * 1e6:10.1f}"


def print_table(results, summary):
    print()
    print(f"{'workload':8} {'engine us/run':>14} {'peer us/run':>12} {'ratio':>7} {'target':>7}"
          f" {'engine RSS MB':>14} {'peer RSS MB':>12}")
    for name, r in results.items():
        e, p = r.get("engine"), r.get("peer")
        ratio = f"{p['median_s'] / e['median_s']:6.1f}x" if e and p else "      -"
        target = f"{TARGETS[name]:5.0f}x" if name in TARGETS else "      -"
        print(f"{name:8} {us(e['median_s']) if e else '-':>14} {us(p['median_s']) if p else '-':>12} {ratio:>7} {target:>7}"
              f" {e['peak_rss_kb'] / 1024 if e else 0:14.1f} {p['peak_rss_kb'] / 1024 if p else 0:12.1f}")
    for name in ("W5",):
        for side, f in results.get(name, {}).items():
            print(f"W5 {side}: {THREADS} threads run {f['speedup_over_1_thread']:.2f}x the throughput of 1 thread")
    for side, f in results.get("W10", {}).items():
        ratios = ", ".join(f"{k}: {r:.2f}x" for k, r in f["throughput_vs_1_thread"].items())
        print(f"W10 {side}: throughput against 1 thread ({ratios})")
    for name, target in CPU_TARGETS.items():
        e, p = results.get(name, {}).get("engine"), results.get(name, {}).get("peer")
        if e and p:
            print(f"{name} client CPU per run: engine {e['cpu_median_s'] * 1e6:.1f} us, peer "
                  f"{p['cpu_median_s'] * 1e6:.1f} us ({p['cpu_median_s'] / e['cpu_median_s']:.1f}x less, target {target:.0f}x)")
    for name in ("W9", "W9m", "W9s"):
        for side, f in results.get(name, {}).items():
            if "first_steps_s" in f:
                print(f"{name} {side}: steps 1-100 {f['first_steps_s'] * 1e6:.1f} us/step, last 100 "
                      f"{f['last_steps_s'] * 1e6:.1f} us/step ({f['last_steps_s'] / f['first_steps_s']:.2f}x)")
    for line in summary:
        print(line)


def summarize(results, leaks):
    lines = []
    e1 = results.get("W1", {}).get("engine")
    floor = results.get("W7", {}).get("engine")
    if e1 and floor:
        overhead = (e1["median_s"] - floor["median_s"]) / 3 * 1e6
        lines.append(f"per-node engine overhead in W1: {overhead:.2f} us (target <= {NODE_OVERHEAD_TARGET_US} us)")
    for what, leak in leaks.items():
        if leak:
            lines.append(f"RSS after {leak['runs'][0]} {what} {leak['rss_after_small_kb'] / 1024:.1f} MB, after "
                         f"{leak['runs'][1]} {leak['rss_after_large_kb'] / 1024:.1f} MB ({leak['growth_pct']:+.1f}%, "
                         "target within 5%)")
    return lines


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--smoke", action="store_true", help="tiny counts: checks that every workload runs")
    parser.add_argument("--side", choices=("engine", "peer", "both"), default="both")
    parser.add_argument("--rounds", type=int, default=None)
    parser.add_argument("--workloads", default=",".join(RUNS), help="comma-separated subset, e.g. W1,W2")
    parser.add_argument("--json", default=None, help="write the figures to this file")
    parser.add_argument("--python", default=sys.executable, help="interpreter for the workers")
    parser.add_argument("--worker", nargs=3, metavar=("SIDE", "WORKLOAD", "RUNS"), help=argparse.SUPPRESS)
    parser.add_argument("--steps", type=int, default=None, help=argparse.SUPPRESS)
    parser.add_argument("--llm-url", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--serve-llm", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.serve_llm:
        agent_loop.serve()
        return 0
    if args.worker:
        side, name, runs = args.worker
        worker_main(side, name, int(runs), args.steps or 0, args.llm_url)
        return 0

    rounds = args.rounds or (1 if args.smoke else 5)
    sides = ["engine", "peer"] if args.side == "both" else [args.side]
    if "peer" in sides and not peer_available(args.python):
        raise SystemExit("langgraph is not installed in this interpreter (see requirements/bench.txt)")
    results = {}
    costs = {}  # W13, reported apart from the per-run table
    names = args.workloads.split(",")
    with ScriptedModelServer() if "W8" in names else contextlib.nullcontext() as llm:
        for name in names:
            runs = RUNS[name][1 if args.smoke else 0]
            # The floors are plain Python: they run once, with the engine.
            these = ["engine"] if name in ("W7", "W13") else sides
            if name in ("W7", "W13") and "engine" not in sides:
                continue
            print(f"{name}: {runs} runs x {rounds} rounds ({', '.join(these)})", file=sys.stderr, flush=True)
            steps = STEPS[1 if args.smoke else 0] if name.startswith("W9") else 0
            if name == "W13":
                costs[name] = {"engine": bench_node_cost(runs, rounds, args.python)}
            elif name == "W12":
                results[name] = processes.bench_processes(
                    rounds, these, lambda side, env: Worker(side, name, runs, args.python, env=env))
            else:
                results[name] = bench_workload(name, runs, rounds, these, args.python, steps, llm and llm.base_url)
    checked = "engine" in sides and "W1" in results
    leak = leak_check(args.python, args.smoke) if checked else None
    leak_failing = leak_check(args.python, args.smoke, "W1x") if checked else None
    summary = (summarize(results, {"W1 runs": leak, "failing W1 runs": leak_failing}) + processes.report(results)
               + node_cost.report(costs))
    print_table(results, summary)
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"smoke": args.smoke, "rounds": rounds, "threads": THREADS, "targets": TARGETS, "cpu_targets": CPU_TARGETS,
                       "node_overhead_target_us": NODE_OVERHEAD_TARGET_US, "workloads": results, "leak": leak,
                       "leak_failing": leak_failing, "node_cost": costs.get("W13", {}).get("engine"),
                       "summary": summary}, f, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
