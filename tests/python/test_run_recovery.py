"""Recovering a run that did not finish: after a crash of its process, a
failed node or a cancellation, `resume` continues from the last checkpoint
and runs the unfinished step again; `resume_if_exists` starts a new turn."""

import pathlib
import subprocess
import sys

import pytest

import tarnel_engine as te
from recovery_graph import build, effects_of

HELPER = pathlib.Path(__file__).resolve().parent / "recovery_graph.py"


@pytest.fixture
def crashed(tmp_path):
    """A run of thread "t" whose process died inside node b."""
    db, effects = str(tmp_path / "runs.sqlite"), str(tmp_path / "effects.txt")
    out = subprocess.run([sys.executable, str(HELPER), db, effects, "t"], capture_output=True, text=True, timeout=60)
    assert out.returncode == 3, out.stderr
    assert effects_of(effects) == ["a", "b"]
    return db, effects


def test_resume_after_a_crash_runs_the_interrupted_node_again(crashed):
    db, effects = crashed
    engine = build(db, effects)
    state = engine.get_state("t")
    assert state["next_nodes"] == ["b"] and state["channels"]["log"]["value"] == ["a"]
    result = engine.resume("t")
    assert result.status == te.RunStatus.Completed
    assert result.output["channels"]["log"]["value"] == ["a", "b", "c"]
    # b's effects happened twice (at least once); a's, checkpointed, once.
    assert effects_of(effects) == ["a", "b", "b", "c"]


def test_resume_if_exists_after_a_crash_starts_a_new_turn(crashed):
    db, effects = crashed
    result = build(db, effects).run(te.RunConfig(thread_id="t", resume_if_exists=True))
    assert result.output["channels"]["log"]["value"] == ["a", "a", "b", "c"]
    assert effects_of(effects) == ["a", "b", "a", "b", "c"]


def fail_once(kind, token):
    failed = []

    def crash(name):
        if name != "b" or failed:
            return False
        failed.append(name)
        if kind == "raise":
            raise ValueError("b failed")
        token.cancel()  # checked again before the step is applied
        return False

    return crash


@pytest.mark.parametrize("kind, error", [("raise", ValueError), ("cancel", RuntimeError)])
def test_resume_after_a_failed_step_runs_it_again(tmp_path, kind, error):
    effects = str(tmp_path / "effects.txt")
    token = te.CancelToken()
    engine = build(str(tmp_path / "runs.sqlite"), effects, crash=fail_once(kind, token))
    config = te.RunConfig(thread_id="t")
    config.cancel_token = token
    with pytest.raises(error):
        engine.run(config)
    assert engine.get_state("t")["next_nodes"] == ["b"]
    result = engine.resume("t")
    assert result.output["channels"]["log"]["value"] == ["a", "b", "c"]
    assert effects_of(effects) == ["a", "b", "b", "c"]
