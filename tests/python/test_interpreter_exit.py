"""Interpreter exit while engine threads are inside Python or about to take the
interpreter lock back: the process ends cleanly, with exit status 0."""

import os
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

PRELUDE = """
    import sys, threading, time
    sys.path.insert(0, {tests!r})
    import tarnel_engine as te
    from tarnel_engine import _tarnel as t
    started = threading.Event()

    def spin(*_):
        # CPU-bound Python: the thread keeps giving the lock up and taking it
        # back, so it asks for it while the interpreter is being torn down.
        started.set()
        n = 0
        while True:
            n += 1

    class SlowTeardown:
        # Keeps the interpreter in its finalisation (after the exit handlers)
        # long enough for the other threads to come back for the lock. Held
        # by a module of its own, which the teardown drops.
        def __del__(self, sleep=time.sleep):
            sleep(1.5)

    sys.modules["_slow_teardown"] = type(sys)("_slow_teardown")
    sys.modules["_slow_teardown"].keep = SlowTeardown()
"""

# Each script leaves a thread running Python (or about to return into it)
# when the main thread ends.
CASES = {
    "graph-node-on-engine-pool": """
        from test_graph_runs import compile_graph
        engine = compile_graph({"a": spin, "b": spin}, [("__start__", "a"), ("__start__", "b")])
        engine.set_worker_count(2)
        threading.Thread(target=engine.run, args=(te.RunConfig(thread_id="t"),), daemon=True).start()
    """,
    "hook-callback": """
        from test_graph_tools import Fn, compile_tools
        d = te.HookDefinitionData()
        d.definition_id, d.target_id, d.phase = "h", "t", te.HookPhase.BeforeToolExecution
        engine = compile_tools([Fn("a", lambda args: "A")], [("a", {})])
        engine.set_hook_runtime(te.create_hook_runtime([te.HookDefinition.create(d)], {"t": spin}, timeout_ms=60000))
        threading.Thread(target=engine.run, args=(te.RunConfig(thread_id="t"),), daemon=True).start()
    """,
    "async-tool-on-its-pool": """
        from test_graph_tools import AsyncFn, compile_tools
        engine = compile_tools([AsyncFn("a", spin)], [("a", {})])
        threading.Thread(target=engine.run, args=(te.RunConfig(thread_id="t"),), daemon=True).start()
    """,
    "program-host-node": """
        class Spin(te.GraphNode):
            def run(self, input):
                spin()
        t.NodeFactory.register_type("spin", lambda n, c, x: Spin(n))
        b = t.ProgramRegistryBuilder(); b.add_registered_node("spin", "1", "sha256:s")
        host = t.LocalProgramHost(b.build(), "s", t.ProgramRunBudget())
        source = t.ProgramSource.from_javascript("x.js", '''import { graph, program, START, END } from "tarnel";
        export default program({ cores: [graph("m").node("a", "spin").edge(START, "a").edge("a", END)] });''')
        handle = host.start(host.compile_admit(source, t.ProgramRunBudget()), None, t.ProgramRunBudget())
    """,
    # The run's own thread returns into Python while the interpreter is
    # finalising: the hook times out after its caller began to exit.
    "run-returning-during-teardown": """
        from test_graph_tools import Fn, compile_tools
        d = te.HookDefinitionData()
        d.definition_id, d.target_id, d.phase = "h", "t", te.HookPhase.BeforeToolExecution
        def slow(*_):
            started.set()
            time.sleep(0.5)
        engine = compile_tools([Fn("a", lambda args: "A")], [("a", {})])
        engine.set_hook_runtime(te.create_hook_runtime([te.HookDefinition.create(d)], {"t": slow}, timeout_ms=300))
        threading.Thread(target=lambda: engine.run(te.RunConfig(thread_id="t")), daemon=True).start()
    """,
}

EPILOGUE = """
    started.wait(30)
    print("exiting", flush=True)
"""


def script(case):
    body = textwrap.dedent(PRELUDE).format(tests=TESTS) + textwrap.dedent(CASES[case]) + textwrap.dedent(EPILOGUE)
    return body


@pytest.fixture(scope="module")
def exits():
    # The cases run side by side: each waits out the exit handler's bound
    # on a thread that never finishes.
    procs = {case: subprocess.Popen([sys.executable, "-c", script(case)], stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True) for case in CASES}
    done = {}
    for case, proc in procs.items():
        try:
            out, err = proc.communicate(timeout=90)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        done[case] = (proc.returncode, out, err)
    return done


@pytest.mark.parametrize("case", list(CASES))
def test_exit_is_clean(exits, case):
    returncode, out, err = exits[case]
    assert (returncode, out) == (0, "exiting\n"), err
    assert "Fatal Python error" not in err and "terminate called" not in err
