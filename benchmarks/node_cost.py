"""W13: the engine's cost per node and per run.

Chains of N Python nodes (N in CHAIN_LENGTHS), each W1's `Inc` node, run one
after another; the time per run against N is fitted by least squares: the
slope is what one more node costs, the intercept what a run costs however
many nodes it has. Both are set against the plain floor: one plain call of
the same node body (the same `Inc` object's `run`, on a minimal stand-in
input whose `.state.get` reads a dict), so the body, its `ChannelWrite(...)`
included, is counted on both sides.

One worker process times everything: each round times the chains and the
floor in turn (the order alternating from round to round), and the figures
are the medians over the rounds.
"""

import gc
import statistics
import time

CHAIN_LENGTHS = (1, 2, 4, 8, 16)
# Node calls per timed batch of each chain (full, smoke): the runs per batch
# are this over the chain's length, so every chain does the same work.
NODE_CALLS = (24_000, 32)
# At most this many times one plain call per extra node, and per run.
NODE_TARGET, RUN_TARGET = 3.0, 4.0


def engine_chains(te):
    """The Inc node class, and run() per chain length."""

    class Inc(te.GraphNode):
        def run(self, inp):  # noqa: A002
            return [te.ChannelWrite("counter", inp.state.get("counter") + 1)]

    registry = te.GraphRegistry()
    registry.register_type("inc", lambda name, config, ctx: Inc(name))
    runs = {}
    for n in CHAIN_LENGTHS:
        names = [f"n{k}" for k in range(n)]
        path = ["__start__", *names, "__end__"]
        definition = {
            "schema_version": 1,
            "name": f"chain{n}",
            "channels": {"counter": {"default": 0}},
            "nodes": {name: {"type": "inc"} for name in names},
            "edges": [{"from": a, "to": b} for a, b in zip(path, path[1:])],
        }
        engine = te.GraphEngine.compile(definition, te.NodeContext(), None, registry)
        config = te.RunConfig(thread_id="t", input={"counter": 0})
        runs[n] = (lambda engine=engine, config=config: engine.run(config))
        result = runs[n]()
        if result.output["channels"]["counter"]["value"] != n:
            raise SystemExit(f"engine W13: chain of {n} gave a wrong result")
    return Inc, runs


class PlainState:
    """What a node body reads through `inp.state`, as a plain dict."""

    def __init__(self, values):
        self.values = values

    def get(self, channel):
        return self.values[channel]


class PlainInput:
    def __init__(self, values):
        self.state = PlainState(values)


def plain_call(te, inc_class):
    """One plain call of the same node body on a stand-in input."""
    node = inc_class("plain")
    inp = PlainInput({"counter": 0})
    writes = node.run(inp)
    if len(writes) != 1 or writes[0].channel != "counter":
        raise SystemExit("engine W13: the plain call gave a wrong result")
    return lambda: node.run(inp)


def time_per_call(fn, calls: int) -> float:
    gc.collect()
    start = time.perf_counter()
    for _ in range(calls):
        fn()
    return (time.perf_counter() - start) / calls


class Workload:
    """The worker side: a round times every chain and the plain call."""

    def __init__(self, calls: int):
        import tarnel_engine as te

        self.calls = calls
        inc, self.chains = engine_chains(te)
        self.plain = plain_call(te, inc)
        self.rounds = 0
        self.round()  # warm-up

    def round(self) -> dict:
        jobs = [(str(n), run, max(self.calls // n, 2)) for n, run in self.chains.items()]
        jobs.append(("plain", self.plain, self.calls))
        if self.rounds % 2:
            jobs.reverse()  # neither side always goes first
        self.rounds += 1
        return {key: time_per_call(fn, calls) for key, fn, calls in jobs}


def fit(samples: list[dict]) -> dict:
    """Least squares over the medians: per extra node (slope) and per run
    (intercept), and both against one plain call."""
    per_run = {n: statistics.median(s[str(n)] for s in samples) for n in CHAIN_LENGTHS}
    plain = statistics.median(s["plain"] for s in samples)
    xs, ys = list(per_run), list(per_run.values())
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sum((x - mx) ** 2 for x in xs)
    intercept = my - slope * mx
    return {"median_s": per_run[CHAIN_LENGTHS[-1]], "per_run_by_nodes_s": per_run, "plain_call_s": plain,
            "per_node_s": slope, "per_run_fixed_s": intercept, "per_node_vs_plain": slope / plain,
            "per_run_vs_plain": intercept / plain, "rounds": samples}


def report(results) -> list[str]:
    f = results.get("W13", {}).get("engine")
    if not f:
        return []
    chains = ", ".join(f"{n}: {s * 1e6:.1f}" for n, s in f["per_run_by_nodes_s"].items())
    return [f"W13 engine: us per run by chain length {chains}; plain call {f['plain_call_s'] * 1e6:.2f} us",
            f"W13 per extra node {f['per_node_s'] * 1e6:.2f} us = {f['per_node_vs_plain']:.1f}x a plain call "
            f"(target <= {NODE_TARGET:.0f}x); fixed per run {f['per_run_fixed_s'] * 1e6:.2f} us = "
            f"{f['per_run_vs_plain']:.1f}x (target <= {RUN_TARGET:.0f}x)"]
