"""A burst of awaitable runs on one SQLite file completes: a store call's
5 s bound a wait on a lock another connection holds, never the queue of its
own process's calls for the store's one connection, however many runs are
in flight; and one store's burst takes no more store threads than the
pool's size, rather than a thread per queued call. The file is on disk,
where each commit's sync makes the calls queue longest (the tests take tens
of seconds)."""

import asyncio
import json
import pathlib
import subprocess
import sys

import tarnel_engine as te

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "benchmarks"))
from async_store_runs import NODES, chain_over  # noqa: E402 - the benchmark's graph: a chain adding one per node


# Far more than the process's threads of a burst that keeps the pools at
# their size (a few tens), far fewer than a store thread per queued call.
FEW_THREADS = 200


def os_threads():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))


def burst(path, prefix, runs):
    """Runs `runs` awaitable runs at once; what failed, and the threads whose
    newest checkpoint is not their run's result."""
    store = te.SqliteCheckpointStore(path)
    engine = chain_over(store)
    threads = [f"{prefix}{i}" for i in range(runs)]

    async def main():
        return await asyncio.gather(*(engine.run_async(te.RunConfig(thread_id=t)) for t in threads),
                                    return_exceptions=True)

    results = asyncio.run(main())
    failed = [str(r) for r in results if isinstance(r, BaseException)]
    wrong = [t for t, r in zip(threads, results) if not isinstance(r, BaseException)
             and (r.output["channels"]["n"]["value"] != len(NODES) or store.load_latest(t).id != r.checkpoint_id)]
    return {"failed": len(failed), "first": failed[:1], "wrong": wrong[:3]}


COMPLETED = {"failed": 0, "first": [], "wrong": []}


def test_ten_thousand_runs_in_one_process_all_complete(tmp_path):
    assert burst(str(tmp_path / "burst.db"), "t", 10_000) == COMPLETED


def test_a_thousand_runs_in_each_of_two_processes_on_one_file_all_complete(tmp_path):
    path = str(tmp_path / "shared.db")
    te.SqliteCheckpointStore(path)  # the schema, before both start
    workers = [subprocess.Popen([sys.executable, __file__, path, f"p{i}-", "1000"], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, text=True) for i in range(2)]
    # Both bursts start together, once both processes have opened the file.
    for worker in workers:
        assert worker.stdout.readline() == "ready\n"
    for worker in workers:
        worker.stdin.write("go\n")
        worker.stdin.flush()
    outcomes = [json.loads(worker.communicate(timeout=300)[0]) for worker in workers]
    # A fresh process: what threads it has, the burst made.
    assert outcomes == [{**COMPLETED, "few threads": True}] * 2


if __name__ == "__main__":
    te.SqliteCheckpointStore(sys.argv[1])
    print("ready", flush=True)
    sys.stdin.readline()
    print(json.dumps({**burst(sys.argv[1], sys.argv[2], int(sys.argv[3])), "few threads": os_threads() < FEW_THREADS}))
