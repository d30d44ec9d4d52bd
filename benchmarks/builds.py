"""Two builds of the engine side by side: W3 (SQLite) and W12 (PostgreSQL
worker processes) of bench.py, with each side's workers importing
tarnel_engine from the staged package of its own build. Rounds alternate the
sides (W12: the process counts within each round too, as processes.py does),
so a load that comes and goes falls on both.

    python benchmarks/builds.py BEFORE_STAGE AFTER_STAGE [--rounds N] [--workloads W3,W12]

A stage is a build's `stage` folder (build/dev/stage). The figures are the
medians over the rounds and, per round, the ratio of after to before.
"""

import argparse
import os
import statistics
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import bench  # noqa: E402
import processes  # noqa: E402

SIDES = ("before", "after")


def bench_w3(stages, rounds, python):
    runs = bench.RUNS["W3"][0]
    workers = {side: bench.Worker("engine", "W3", runs, python, env={"PYTHONPATH": stages[side]}) for side in SIDES}
    samples = {side: [] for side in SIDES}
    try:
        for i in range(rounds):
            for side in SIDES if i % 2 == 0 else SIDES[::-1]:
                samples[side].append(workers[side].ask("round"))
    finally:
        for w in workers.values():
            w.close()
    lines = []
    for side in SIDES:
        per_run = statistics.median(s["per_run"] for s in samples[side])
        cpu = statistics.median(s["cpu_per_run"] for s in samples[side])
        lines.append(f"W3 {side}: {per_run * 1e6:.1f} us per run, client CPU {cpu * 1e6:.1f} us")
    ratios = [a["per_run"] / b["per_run"] for a, b in zip(samples["after"], samples["before"])]
    lines.append(f"W3 after/before time per run: median {statistics.median(ratios):.3f} "
                 f"(rounds {', '.join(f'{r:.2f}' for r in ratios)})")
    return lines


def bench_w12(stages, rounds, python):
    runs = bench.RUNS["W12"][0]
    result = processes.bench_processes(
        rounds, SIDES,
        lambda side, env: bench.Worker("engine", "W12", runs, python, env={**env, "PYTHONPATH": stages[side]}))
    lines = []
    for side in SIDES:
        f = result[side]
        by = ", ".join(f"{n}: {f['runs_per_s_by_processes'][n]:.0f}/s" for n in processes.PROCESS_COUNTS)
        cpu = ", ".join(f"{n}: {f['cpu_per_run_s_by_processes'][n] * 1e6:.0f}" for n in processes.PROCESS_COUNTS)
        lines.append(f"W12 {side}: runs per second by processes {by}; client CPU per run (us) {cpu}")
    for n in processes.PROCESS_COUNTS:
        before, after = (result[side]["rounds_runs_per_s"][n] for side in SIDES)
        ratios = [a / b for a, b in zip(after, before)]
        lines.append(f"W12 {n} processes, after/before runs per second: median {statistics.median(ratios):.3f}, "
                     f"of medians {statistics.median(after) / statistics.median(before):.3f}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("before")
    parser.add_argument("after")
    parser.add_argument("--rounds", type=int, default=15)
    parser.add_argument("--workloads", default="W3,W12")
    parser.add_argument("--python", default=sys.executable)
    args = parser.parse_args()
    stages = {"before": os.path.abspath(args.before), "after": os.path.abspath(args.after)}
    for side, stage in stages.items():
        if not os.path.isdir(os.path.join(stage, "tarnel_engine")):
            raise SystemExit(f"{side}: no tarnel_engine package in {stage}")
    for name in args.workloads.split(","):
        run = {"W3": bench_w3, "W12": bench_w12}.get(name)
        if run is None:
            raise SystemExit(f"unknown workload {name!r}: W3 or W12")
        print(f"{name}: {args.rounds} rounds", file=sys.stderr, flush=True)
        for line in run(stages, args.rounds, args.python):
            print(line, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
