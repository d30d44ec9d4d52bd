"""The agent demo runs end to end against its scripted model over HTTP (what
`make demo` runs)."""

import os
import pathlib
import subprocess
import sys

import pytest

from checkpoint_helpers import pg_database

DEMO = pathlib.Path(__file__).resolve().parents[2] / "examples" / "agent_demo.py"


def run_demo(tmp_path, *args, store=None):
    environ = {k: v for k, v in os.environ.items() if not k.startswith("TARNEL_DEMO_")}
    store = store or ["--db", str(tmp_path / "demo.sqlite")]
    return subprocess.run([sys.executable, str(DEMO), *store, *args], capture_output=True, text=True, timeout=90,
                          env=environ, stdin=subprocess.DEVNULL)


def test_approved_refund_runs_the_gated_tool(tmp_path):
    out = run_demo(tmp_path, "--approve", "yes")
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert "model: Let me look up order A-1001." in text  # streamed tokens, joined on one line
    assert "tool lookup_order [succeeded]" in text
    assert "paused at tools: approve refund?" in text
    assert "tool issue_refund [succeeded]: refunded $39.00 for order A-1001" in text
    assert "status: Completed" in text
    assert "refunds issued: 1" in text
    assert "reply:  Done: refunded $39.00" in text
    assert "checkpoints kept for ticket-" in text
    assert (tmp_path / "demo.sqlite").exists()


def test_without_a_terminal_the_refund_is_declined(tmp_path):
    out = run_demo(tmp_path)
    assert out.returncode == 0, out.stderr
    assert "answering no" in out.stdout
    assert "tool issue_refund [denied]" in out.stdout
    assert "refunds issued: 0" in out.stdout
    assert "A colleague will follow up" in out.stdout


def test_each_refund_of_a_ticket_is_asked_about_on_its_own(tmp_path):
    out = run_demo(tmp_path, "--approve", "yes", "--ticket", "Refund orders A-1001 and A-1003 please")
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert text.count("the run paused at") == 2, text
    assert "'order_id': 'A-1001'" in text and "'order_id': 'A-1003'" in text
    assert text.count("tool issue_refund [succeeded]") == 2
    assert "refunds issued: 2" in text


def test_an_order_outside_the_window_needs_no_approval(tmp_path):
    out = run_demo(tmp_path, "--ticket", "Refund order A-1002 please")
    assert out.returncode == 0, out.stderr
    assert "paused" not in out.stdout
    assert "outside our 30-day refund window" in out.stdout


@pytest.fixture
def pg_dsn():
    yield from pg_database("tarnel_py_demo")


def test_checkpoints_can_go_to_postgres(tmp_path, pg_dsn):
    out = run_demo(tmp_path, "--approve", "yes", store=["--postgres", pg_dsn])
    assert out.returncode == 0, out.stderr
    assert "checkpoints: PostgreSQL" in out.stdout
    assert "status: Completed" in out.stdout
