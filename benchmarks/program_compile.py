"""Compile time of ordinary JavaScript programs (the cost of the sandbox's
charges for native work): each program is compiled ROUNDS x RUNS times and
the median time per compile printed, in microseconds.

    PYTHONPATH=build/release/stage python benchmarks/program_compile.py [--rounds 7] [--runs 50]
    PYTHONPATH=... python benchmarks/program_compile.py --once NAME   # one compile, for callgrind
"""
import argparse
import statistics
import time

from tarnel_engine import _tarnel as t

NODE = "bench_program_node"

HEADER = 'import { graph, program, runCore, when, output, fail, ref, START, END } from "tarnel";\n'

PROGRAMS = {
    # The shape of the documentation's example: one core, a few nodes.
    "small": HEADER + f"""
const core = graph("main").channel("total", {{ default: 0 }})
  .node("a", "{NODE}", {{ url: "http://127.0.0.1:8080/" }}).node("b", "{NODE}")
  .edge(START, "a").edge("a", "b").edge("b", END);
export default program({{ cores: [core] }});
""",
    # Twenty cores of ten nodes each, made in loops from a table of settings.
    "many cores": HEADER + f"""
const cores = [];
for (let c = 0; c < 20; c++) {{
  let g = graph(`core${{c}}`).channel("total", {{ default: 0 }});
  for (let n = 0; n < 10; n++) g = g.node(`n${{n}}`, "{NODE}", {{ index: n, label: `step ${{n}} of core ${{c}}` }});
  g = g.edge(START, "n0");
  for (let n = 1; n < 10; n++) g = g.edge(`n${{n - 1}}`, `n${{n}}`);
  cores.push(g.edge("n9", END));
}}
const main = cores.map((g, i) => runCore(g, {{ as: `r${{i}}` }}));
export default program({{ cores, main: [...main, when(ref("$r0.total"), [output(ref("$r19"))], [fail("none", "no total")])] }});
""",
    # Data shaping before the graph is built: strings, arrays, JSON, regular
    # expressions, maps, sorting, over a few thousand items.
    "data shaping": HEADER + f"""
const rows = Array.from({{ length: 3000 }}, (_, i) => ({{ id: `item-${{i}}`, score: (i * 7919) % 1000, tags: ["a", "b", String(i % 13)] }}));
const byTag = new Map();
for (const r of rows) for (const tag of r.tags) byTag.set(tag, (byTag.get(tag) || 0) + 1);
const text = JSON.stringify(rows);
const back = JSON.parse(text).filter((r) => r.score > 500).sort((a, b) => a.score - b.score || a.id.localeCompare(b.id));
const names = back.map((r) => r.id.replace(/item-(\\d+)/, "node_$1").toUpperCase()).slice(0, 12);
const summary = names.join(",").split(",").map((s) => s.trim().padEnd(12, ".")).join("|");
let g = graph("main").channel("summary", {{ default: summary.length + byTag.size }});
for (const name of names) g = g.node(name.toLowerCase(), "{NODE}", {{ tag: name.includes("1") ? "one" : "other" }});
g = g.edge(START, names[0].toLowerCase());
for (let i = 1; i < names.length; i++) g = g.edge(names[i - 1].toLowerCase(), names[i].toLowerCase());
export default program({{ cores: [g.edge(names[names.length - 1].toLowerCase(), END)] }});
""",
}


def compiler():
    t.NodeFactory.register_type(NODE, lambda name, config, ctx: None)
    snapshot = t.ProgramRegistryBuilder().add_registered_node(NODE, "1.0.0", "sha256:bench").build()
    return t.ProgramCompiler(snapshot)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--runs", type=int, default=50)
    parser.add_argument("--once", choices=list(PROGRAMS))
    args = parser.parse_args()
    c = compiler()
    sources = {name: t.ProgramSource.from_javascript("bench.js", text) for name, text in PROGRAMS.items()}
    if args.once:
        c.compile(sources[args.once])
        return
    for name, source in sources.items():
        c.compile(source)  # warm up
        rounds = []
        for _ in range(args.rounds):
            begin = time.perf_counter()
            for _ in range(args.runs):
                c.compile(source)
            rounds.append((time.perf_counter() - begin) / args.runs * 1e6)
        print(f"{name:14s} {statistics.median(rounds):9.1f} us per compile (rounds {min(rounds):.1f}-{max(rounds):.1f})")


if __name__ == "__main__":
    main()
