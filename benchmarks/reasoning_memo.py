"""What a durable store object keeps in process memory for long reasoning
threads, and what a turn costs.

    python benchmarks/reasoning_memo.py [--turns 200] [--threads 150x20] [--signature-bytes 50000]
                                        [--budget-mib N] [--skip time|memory]

1. Per-turn time: one thread of `--turns` turns through an anthropic.messages
   model with thinking on (a local server answering every request with one
   signed turn), over a SQLite file and, with TARNEL_BENCH_PG_DSN set,
   PostgreSQL; the median and mean time of a turn, and of the last 20, and
   the process's CPU time per turn (steadier on a busy machine).
2. Memory: `--threads` (threads x turns) through one store object: the
   process's resident memory with the store less once it is dropped, the
   memo's own count (`memo_bytes`, where the build has it), each per byte
   of reasoning received.

Run it against two builds (PYTHONPATH) to compare them; a build without the
memo budget reports resident memory only."""

import argparse
import os
import pathlib
import statistics
import sys
import tempfile
import time
import uuid

sys.path[:0] = [str(pathlib.Path(__file__).parents[1] / d) for d in ("tests/python", "tests/support")]

import tarnel_engine as te  # noqa: E402
import reasoning_threads as rt  # noqa: E402

FAMILY = "anthropic.messages"


def stores(directory, budget):
    given = {} if budget is None else {"memo_budget_bytes": budget}
    yield "sqlite", lambda: te.SqliteCheckpointStore(os.path.join(directory, f"cp{time.monotonic_ns()}.db"), **given)
    dsn = os.environ.get("TARNEL_BENCH_PG_DSN")
    if dsn:
        yield "postgres", lambda: te.PostgresCheckpointStore(dsn, 2, **given)


def turn_times(make, url, turns):
    engine = rt.reasoning_engine(FAMILY, url, make())
    thread = uuid.uuid4().hex
    times, cpu = [], time.process_time()
    for n in range(turns):
        begin = time.perf_counter()
        rt.turn(engine, thread, n)
        times.append(time.perf_counter() - begin)
    return times, (time.process_time() - cpu) / turns


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--turns", type=int, default=200)
    parser.add_argument("--threads", default="150x20")
    parser.add_argument("--signature-bytes", type=int, default=50_000)
    parser.add_argument("--skip", choices=["time", "memory"])
    parser.add_argument("--budget-mib", type=int, help="memo_budget_bytes in MiB (default: the store's)")
    args = parser.parse_args()
    threads, turns = (int(x) for x in args.threads.split("x"))
    size = args.signature_bytes
    with tempfile.TemporaryDirectory(dir="/dev/shm" if os.access("/dev/shm", os.W_OK) else None) as d, \
            rt.canned_model(FAMILY, rt.model_turn(FAMILY, size)) as url:
        for kind, make in stores(d, None if args.budget_mib is None else args.budget_mib << 20):
            if args.skip != "time":
                t, cpu = turn_times(make, url, args.turns)
                print(f"{kind:8} {args.turns}-turn thread: turn median {statistics.median(t) * 1e3:.2f} ms, "
                      f"mean {statistics.mean(t) * 1e3:.2f} ms, last 20 mean {statistics.mean(t[-20:]) * 1e3:.2f} ms, "
                      f"process CPU {cpu * 1e3:.2f} ms")
            if args.skip != "memory":
                received = threads * turns * size
                memo = []
                base = rt.resident_bytes()
                held = rt.held_by(make, FAMILY, url, threads, turns, prefix=uuid.uuid4().hex,
                                  inspect=lambda store: memo.append(getattr(store, "memo_bytes", None)))
                memo = memo[0]
                print(f"{kind:8} {threads}x{turns} turns, {received / 1e6:.0f} MB of signatures received: "
                      f"resident {held / 1e6:.0f} MB ({held / received:.2f} per byte)"
                      + ("" if memo is None else f", memo {memo / 1e6:.0f} MB ({memo / received:.2f} per byte)")
                      + f"; process grew {(rt.resident_bytes() - base) / 1e6:.0f} MB overall")


if __name__ == "__main__":
    main()
