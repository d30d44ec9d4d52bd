"""A job runner that forks per job over a new SQLite store file, with the
application's own sqlite3 files open beside it; run as a script by
test_forking_job_runner.py in a fresh interpreter.

    forking_job_runner.py DIR JOBS HOLD

Each job opens a store on a new file, writes through it, forks a child that
writes through the same store, drops the store and deletes the file. HOLD
says what else holds the job's file: "store" (nothing), "sqlite3" (a sqlite3
connection of the application, closed before the store is dropped) or
"sqlite3-last" (one closed after). Prints JSON: the descriptor count and the
descriptors on deleted files right after each fork, the children's exit
codes, and what the application could do with its own files afterwards while
a forked child lives.
"""

import gc
import json
import os
import pathlib
import sqlite3
import sys

import tarnel_engine as te
from test_graph_runs import compile_graph, log


def descriptors():
    targets = []
    for fd in os.listdir("/proc/self/fd"):
        try:
            targets.append(os.readlink(f"/proc/self/fd/{fd}"))
        except OSError:  # the listing's own descriptor, closed by now
            pass
    return len(targets), sorted(t for t in targets if t.endswith(" (deleted)"))


def app_file(path):
    conn = sqlite3.connect(path, isolation_level=None)
    conn.execute("PRAGMA journal_mode=WAL")
    conn.execute("CREATE TABLE IF NOT EXISTS t (v)")
    conn.execute("INSERT INTO t VALUES (1)")
    return conn


def attempt(action):
    try:
        return action()
    except sqlite3.Error as e:
        return f"error: {e}"


def exclusive_write(conn):
    conn.execute("PRAGMA locking_mode=EXCLUSIVE")
    conn.execute("INSERT INTO t VALUES (2)")
    return "written"


def job(directory, i, hold):
    path = directory / f"job-{i}.db"
    engine = compile_graph({"a": log("a")}, [("__start__", "a")], store=te.SqliteCheckpointStore(str(path)))
    engine.run(te.RunConfig(thread_id="parent", input={"log": "p"}))
    beside = sqlite3.connect(path) if hold != "store" else None
    if beside:
        beside.execute("SELECT count(*) FROM tarnel_meta").fetchall()
    pid = os.fork()
    if pid == 0:
        result = engine.run(te.RunConfig(thread_id="child", input={"log": "c"}))
        os._exit(0 if result.status == te.RunStatus.Completed else 1)
    seen = descriptors()
    _, status = os.waitpid(pid, 0)
    if hold == "sqlite3":
        beside.close()
    del engine
    gc.collect()
    if hold == "sqlite3-last":
        beside.close()
    for suffix in ("", "-wal", "-shm"):
        pathlib.Path(str(path) + suffix).unlink(missing_ok=True)
    return seen, os.waitstatus_to_exitcode(status)


def main(directory, jobs, hold):
    directory = pathlib.Path(directory)
    journal, exclusive = app_file(directory / "app-journal.db"), app_file(directory / "app-exclusive.db")
    report = {"counts": [], "deleted": [], "exits": []}
    for i in range(int(jobs)):
        (count, deleted), code = job(directory, i, hold)
        report["counts"].append(count)
        report["deleted"] += deleted
        report["exits"].append(code)
    read, write = os.pipe()
    sleeper = os.fork()
    if sleeper == 0:
        os.close(write)
        os.read(read, 1)
        os._exit(0)
    os.close(read)
    report["deleted"] += descriptors()[1]
    report["journal_mode"] = attempt(lambda: journal.execute("PRAGMA journal_mode=DELETE").fetchone()[0])
    report["exclusive"] = attempt(lambda: exclusive_write(exclusive))
    os.close(write)
    os.waitpid(sleeper, 0)
    print(json.dumps(report), flush=True)


if __name__ == "__main__":
    main(*sys.argv[1:])
