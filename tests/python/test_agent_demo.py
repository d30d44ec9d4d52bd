"""The example agent graph runs end to end (what `make demo` runs)."""

import os
import pathlib
import subprocess
import sys

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agent_demo.py"


def run_demo(*args):
    return subprocess.run([sys.executable, str(DEMO), *args], capture_output=True, text=True, timeout=60,
                          env=dict(os.environ), stdin=subprocess.DEVNULL)


def test_demo_approves_and_resumes():
    out = run_demo("--approve", "yes")
    assert out.returncode == 0, out.stderr
    assert "interrupt at approve" in out.stdout
    assert "status: Completed" in out.stdout
    assert "is on its way" in out.stdout


def test_demo_without_a_terminal_declines():
    out = run_demo()
    assert out.returncode == 0, out.stderr
    assert "could not refund" in out.stdout
