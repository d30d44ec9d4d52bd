"""Subinterpreters in the process: runs in the main interpreter keep working
once one has existed, and the module refuses to load inside one. Each case
runs in a child process."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

TESTS = os.path.dirname(os.path.abspath(__file__))

# What an import of the package inside a subinterpreter ends with, written to
# the file at `path`.
IMPORT = """
try:
    import tarnel_engine
    outcome = "imported"
except ImportError as e:
    outcome = "ImportError: " + str(e)
open({path!r}, "w").write(outcome)
"""

PRELUDE = """
    import json, sys, tempfile
    sys.path.insert(0, {tests!r})
    import _testcapi, _xxsubinterpreters

    IMPORT = {import_code!r}

    def import_in_subinterpreter(isolated):
        with tempfile.NamedTemporaryFile("r", suffix=".txt") as f:
            code = IMPORT.format(path=f.name)
            if isolated:
                interp = _xxsubinterpreters.create()
                _xxsubinterpreters.run_string(interp, code)
                _xxsubinterpreters.destroy(interp)
            else:
                _testcapi.run_in_subinterp(code)
            return f.read()

    def runs():
        # A sync run whose nodes run on engine threads and on the caller's.
        from test_graph_runs import compile_graph, W
        engine = compile_graph({{"a": lambda inp: [W("log", "a")], "b": lambda inp: [W("log", "b")]}},
                               [("__start__", "a"), ("__start__", "b")])
        engine.set_worker_count(2)
        import tarnel_engine as te
        one = engine.run(te.RunConfig(thread_id="t")).output["channels"]["log"]["value"]
        engine.set_worker_count(1)
        two = engine.run(te.RunConfig(thread_id="u")).output["channels"]["log"]["value"]
        return [one, two]
"""

CASES = {
    # A subinterpreter before the first import and after it.
    "legacy-before-import": "imports = [import_in_subinterpreter(False)]; import tarnel_engine",
    "legacy-after-import": "import tarnel_engine; imports = [import_in_subinterpreter(False)]",
    "isolated-after-import": "import tarnel_engine; imports = [import_in_subinterpreter(True)]",
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_runs_work_after_a_subinterpreter_and_imports_inside_one_fail(case):
    script = (textwrap.dedent(PRELUDE.format(tests=TESTS, import_code=IMPORT)) + CASES[case] +
              "\nprint(json.dumps({'imports': imports, 'runs': runs()}))\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.strip().splitlines()[-1])
    assert got["runs"] == [["a", "b"], ["a", "b"]]
    [outcome] = got["imports"]
    assert outcome.startswith("ImportError: ")
    if "legacy" in case:
        assert "subinterpreter" in outcome
