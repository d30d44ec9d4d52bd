"""W12: worker processes sharing one PostgreSQL database.

N worker processes per side (1, 2, 4) each run W3's chain with a PostgreSQL
checkpoint store (peer: LangGraph's `PostgresSaver`), a new thread id per run,
all at once; the figure is the aggregate runs per second from the first
worker's start to the last one's end, and its scaling against one process.

The database is the one of a throwaway cluster of scripts/pg-test-cluster
(fsync off) that the driver starts for W12 and removes after it. Both sides
write to it, in turn: the engine's tables are prefixed `tarnel_`, the peer's
are its own.
"""

import contextlib
import os
import pathlib
import statistics
import subprocess
import tempfile
import uuid

PROCESS_COUNTS = (1, 2, 4)
DSN_ENV = "TARNEL_BENCH_PG_DSN"
CLUSTER = pathlib.Path(__file__).resolve().parents[1] / "scripts" / "pg-test-cluster"


def worker_dsn() -> str:
    """The database a W12 worker writes to (set by the driver)."""
    return os.environ[DSN_ENV]


def thread_prefix() -> str:
    """Distinct in every worker process: W12's thread ids never meet."""
    return uuid.uuid4().hex[:12]


@contextlib.contextmanager
def cluster_dsn():
    """The DSN of a fresh database on a throwaway cluster of the benchmark's
    own, stopped and removed afterwards."""
    # The cluster's folder itself is handed over to the server's user; stop
    # removes it.
    folder = tempfile.mkdtemp(prefix="tarnel-bench-pg.")
    # Under a sanitizer run the interpreter's preloaded runtime is not the
    # server's business.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    try:
        started = subprocess.run([str(CLUSTER), "start", folder], capture_output=True, text=True, env=env)
        if started.returncode != 0:
            raise RuntimeError(f"could not start a PostgreSQL cluster: {started.stderr.strip()}")
        yield started.stdout.strip()
    finally:
        subprocess.run([str(CLUSTER), "stop", folder], capture_output=True, env=env)


def round_trip_us(dsn: str, queries: int = 200) -> float:
    """The median time of one `SELECT 1` from this process: a run here is
    bound by round trips as much as by work, and their cost on a loaded
    machine swings with how fast an idle core wakes up."""
    import time

    import psycopg

    with psycopg.connect(dsn, autocommit=True, prepare_threshold=0) as conn:
        times = []
        for _ in range(queries):
            start = time.perf_counter()
            conn.execute("SELECT 1").fetchone()
            times.append(time.perf_counter() - start)
    return statistics.median(times) * 1e6


def concurrent_round(workers) -> tuple[float, float]:
    """Runs one round on every worker at once: aggregate runs per second and
    the workers' mean CPU time per run."""
    for w in workers:
        w.send("round")
    answers = [w.receive() for w in workers]
    runs = sum(a["runs"] for a in answers)
    per_s = runs / (max(a["end"] for a in answers) - min(a["start"] for a in answers))
    return per_s, statistics.mean(a["cpu_per_run"] for a in answers)


def bench_processes(rounds, sides, start_worker):
    """W12 on every side: `start_worker(side, dsn_env)` starts one worker.
    Each side keeps max(PROCESS_COUNTS) workers; a round with N processes
    uses the first N. Rounds alternate the sides, and the counts within."""
    with cluster_dsn() as dsn, contextlib.ExitStack() as stack:
        pools = {}
        for side in sides:
            # One after the other: each makes its tables before the next starts.
            pools[side] = [start_worker(side, {DSN_ENV: dsn}) for _ in range(max(PROCESS_COUNTS))]
            for w in pools[side]:
                stack.callback(w.close)
        samples = {side: {n: [] for n in PROCESS_COUNTS} for side in sides}
        round_trips = []
        for _ in range(rounds):
            round_trips.append(round_trip_us(dsn))
            for n in PROCESS_COUNTS:
                for side in sides:
                    samples[side][n].append(concurrent_round(pools[side][:n]))
        result = {}
        for side in sides:
            per_s = {n: statistics.median(r[0] for r in samples[side][n]) for n in PROCESS_COUNTS}
            result[side] = {
                "median_s": 1.0 / per_s[PROCESS_COUNTS[-1]],
                "runs_per_s_by_processes": per_s,
                "rounds_runs_per_s": {n: [r[0] for r in samples[side][n]] for n in PROCESS_COUNTS},
                "cpu_per_run_s_by_processes": {n: statistics.median(r[1] for r in samples[side][n])
                                               for n in PROCESS_COUNTS},
                "scaling_vs_1_process": {n: per_s[n] / per_s[1] for n in PROCESS_COUNTS},
                "peak_rss_kb": max(w.ask("rss")["peak_rss_kb"] for w in pools[side]),
                "round_trip_us": round_trips,
            }
        return result


def report(results) -> list[str]:
    """Lines on W12: runs per second, scaling, and the ratio at each count."""
    sides = results.get("W12", {})
    lines = []
    for side, f in sides.items():
        figures = ", ".join(f"{n}: {f['runs_per_s_by_processes'][n]:.0f}/s ({f['scaling_vs_1_process'][n]:.2f}x)"
                            for n in PROCESS_COUNTS)
        lines.append(f"W12 {side}: aggregate runs per second by processes (scaling against 1) {figures}")
        cpu = ", ".join(f"{n}: {f['cpu_per_run_s_by_processes'][n] * 1e6:.0f}" for n in PROCESS_COUNTS)
        lines.append(f"W12 {side}: client CPU per run by processes (us) {cpu}")
    if sides:
        trips = ", ".join(f"{t:.0f}" for t in next(iter(sides.values()))["round_trip_us"])
        lines.append(f"W12 SELECT 1 round trip before each round (us, median of 200): {trips}")
    if "engine" in sides and "peer" in sides:
        e, p = sides["engine"], sides["peer"]
        ratios = ", ".join(f"{n}: {e['runs_per_s_by_processes'][n] / p['runs_per_s_by_processes'][n]:.1f}x"
                           for n in PROCESS_COUNTS)
        lines.append(f"W12 engine against peer by processes {ratios} (target >= 4x each, scaling no worse)")
    return lines
