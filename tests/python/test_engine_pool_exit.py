"""Interpreter exit while an engine pool's tasks are still running."""

import os
import subprocess
import sys
import textwrap

SCRIPT = """
    import sys, threading, time
    sys.path.insert(0, sys.argv[1])
    import tarnel_engine as te
    from test_graph_runs import W, compile_graph

    started = threading.Barrier(3)

    def stuck(inp):
        started.wait()
        time.sleep(600)
        print("finished", flush=True)
        return [W("log", "late")]

    engine = compile_graph({"a": stuck, "b": stuck}, [("__start__", "a"), ("__start__", "b")])
    engine.set_worker_count(2)
    threading.Thread(target=engine.run, args=(te.RunConfig(thread_id="t"),), daemon=True).start()
    started.wait(30)
    print("exiting", flush=True)
"""


def test_exit_leaves_stuck_pool_tasks_behind():
    # Both tasks sit in a node far longer than the test may take: the exit
    # handler's join gives up on them at its bound instead of waiting.
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(SCRIPT), os.path.dirname(__file__)],
                          capture_output=True, text=True, timeout=90)
    assert done.returncode == 0, done.stderr
    assert done.stdout == "exiting\n"
