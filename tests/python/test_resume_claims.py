"""Two answers to one question: of two resumes of one stopped checkpoint, in
two engines or two processes over one store, one runs and the other raises
the conflict error having run nothing, so a refund asked about once is paid
at most once and the stored conversation says what was done. A claim whose
run ended (its process died, or the run failed) never blocks the next
resume."""

import itertools
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import tarnel_engine as te
from checkpoint_helpers import DictStore, open_store, pg_database
from claim_graph import CONFLICT, HOLD_LIMIT, ORDER, build, paid_lines, resume

WORKER = pathlib.Path(__file__).with_name("claim_graph.py")
THREAD = "refunds"
DURABLE = ["sqlite", "postgres"]
FORMS = ["gate", "node"]
ENTRIES = ["resume", "resume_async", "resume_from"]


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_claims")


@pytest.fixture
def asked(request, tmp_path):
    """Opens stores of one kind on one database, the question asked on
    THREAD: (a store opener, where, paid file)."""
    kind = request.param

    def store():
        return open_store(request, tmp_path, kind)

    first = open_store(request, tmp_path, kind, threads=[THREAD])
    paid = str(tmp_path / "paid.txt")
    return kind, store, first, paid


def ask(store, paid, form):
    result = build(store, paid, form).run(te.RunConfig(thread_id=THREAD))
    assert result.status == te.RunStatus.Interrupted
    return result


def told(store):
    """What the stored conversation says of the refund: "paid" or "denied"."""
    last = store.load_latest(THREAD).channel_values["messages"][-1]
    return "paid" if last["content"] == "refunded " + ORDER else "denied"


def where_of(kind, request, tmp_path):
    return request.getfixturevalue("pg_dsn") if kind == "postgres" else str(tmp_path / "cp.db")


def check_one_ran(outcomes, answers, store, paid):
    # The other one ran nothing: it met the first one's claim, or found the
    # question answered and the run finished.
    assert sorted(outcomes) in (["conflict", "ok"], ["finished", "ok"]), outcomes
    winner = answers[outcomes.index("ok")]
    assert paid_lines(paid) == ([ORDER] if winner == "yes" else [])
    assert told(store) == ("paid" if winner == "yes" else "denied")


@pytest.mark.parametrize("asked", DURABLE, indirect=True)
@pytest.mark.parametrize("form, entry", list(itertools.product(FORMS, ENTRIES)))
@pytest.mark.parametrize("answers", [("yes", "yes"), ("yes", "no")])
def test_two_engines_answer_one_question_at_once(asked, form, entry, answers):
    kind, store, first, paid = asked
    stopped = ask(first, paid, form)
    # A run that has its answer holds until the other resume has returned, so
    # the two meet while both are under way even when one starts late (a
    # resume_from that starts after the other run finished is a branch). Not
    # a gate of an awaitable run: it is asked on the process's one worker
    # thread, which the other resume needs too; a late resume there reads
    # the finished thread.
    returned = [threading.Event() for _ in answers]
    holds = not (form == "gate" and entry == "resume_async")
    engines = [build(store(), paid, form, hold=(lambda i=i: returned[1 - i].wait(HOLD_LIMIT)) if holds else None)
               for i in range(len(answers))]
    start = threading.Barrier(len(engines))
    outcomes = [None] * len(engines)

    def answer(i):
        start.wait()
        try:
            outcomes[i] = resume(engines[i], THREAD, answers[i], entry, stopped.checkpoint_id)
        finally:
            returned[i].set()

    workers = [threading.Thread(target=answer, args=(i,)) for i in range(len(engines))]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    check_one_ran(outcomes, answers, first, paid)


def start_process(kind, where, paid, form, answer, entry, start_at=None, mark=None, hold_until=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    if mark:
        env.update(CLAIM_MARK=mark, CLAIM_HOLD_UNTIL=hold_until)
    argv = [sys.executable, str(WORKER), kind, where, paid, form, THREAD, answer, entry]
    if start_at is not None:
        argv.append(repr(start_at))
    return subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def outcome(proc):
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 0, err
    return out.strip()


@pytest.mark.parametrize("asked", DURABLE, indirect=True)
@pytest.mark.parametrize("form, entry", [("gate", "resume"), ("node", "resume_async"), ("gate", "resume_from")])
@pytest.mark.parametrize("answers", [("yes", "yes"), ("yes", "no")])
def test_two_processes_answer_one_question_at_once(asked, request, tmp_path, form, entry, answers):
    kind, _, first, paid = asked
    ask(first, paid, form)
    where = where_of(kind, request, tmp_path)
    start_at = time.time() + 1.0
    marks = [str(tmp_path / f"returned{i}") for i in range(len(answers))]
    procs = [start_process(kind, where, paid, form, a, entry, start_at, marks[i], marks[1 - i])
             for i, a in enumerate(answers)]
    check_one_ran([outcome(p) for p in procs], answers, first, paid)


@pytest.mark.parametrize("asked", [*DURABLE, "memory", "python"], indirect=True)
@pytest.mark.parametrize("form, entry", [("gate", "resume"), ("node", "resume_async")])
def test_an_answer_arriving_while_the_first_is_paid_is_refused(asked, form, entry):
    """The second resume reads the thread after the first claimed it: it
    finds the claim held and runs nothing. (It resumes synchronously: an
    awaitable run cannot wait for another from inside a node.)"""
    kind, store, first, paid = asked
    ask(first, paid, form)
    late = build(first if kind in ("memory", "python") else store(), paid, form)
    seen = []
    engine = build(first, paid, form, during=lambda: seen.append(resume(late, THREAD, "no", "resume")))
    assert resume(engine, THREAD, "yes", entry) == "ok"
    assert seen == ["conflict"]
    assert paid_lines(paid) == [ORDER] and told(first) == "paid"


@pytest.mark.parametrize("asked", DURABLE, indirect=True)
def test_an_answer_from_another_process_while_the_first_is_paid_is_refused(asked, request, tmp_path):
    kind, _, first, paid = asked
    ask(first, paid, "gate")
    where = where_of(kind, request, tmp_path)
    seen = []
    engine = build(first, paid, "gate",
                   during=lambda: seen.append(outcome(start_process(kind, where, paid, "gate", "no", "resume"))))
    assert resume(engine, THREAD, "yes", "resume") == "ok"
    assert seen == ["conflict"]
    assert paid_lines(paid) == [ORDER] and told(first) == "paid"


@pytest.mark.parametrize("asked", DURABLE, indirect=True)
@pytest.mark.parametrize("form", FORMS)
def test_a_claim_whose_process_died_is_resumed_as_recovery(asked, request, tmp_path, form):
    kind, store, first, paid = asked
    ask(first, paid, form)
    proc = start_process(kind, where_of(kind, request, tmp_path), paid, form, "die", "resume")
    proc.communicate(timeout=60)
    assert proc.returncode == 3
    state = first.load_latest(THREAD)
    assert state.metadata["source"] == "resume" and state.next_nodes  # the claim, still to be run
    # At least once: the refund paid before the crash is paid again.
    assert resume(build(store(), paid, form), THREAD, "yes", "resume") == "ok"
    assert paid_lines(paid) == [ORDER, ORDER] and told(first) == "paid"


@pytest.mark.parametrize("asked", DURABLE, indirect=True)
def test_a_failed_resume_leaves_the_question_to_another_process(asked, request, tmp_path):
    kind, store, first, paid = asked
    ask(first, paid, "node")
    def ledger_down():
        raise ValueError("the ledger is down")

    broken = build(first, paid, "node", during=ledger_down)
    with pytest.raises(ValueError):
        broken.resume(THREAD, "yes")
    proc = start_process(kind, where_of(kind, request, tmp_path), paid, "node", "yes", "resume")
    assert outcome(proc) == "ok"
    assert paid_lines(paid) == [ORDER, ORDER] and told(first) == "paid"


@pytest.mark.parametrize("asked", ["memory", "sqlite", "python"], indirect=True)
def test_the_claim_is_in_the_history_and_an_older_checkpoint_still_branches(asked):
    kind, store, first, paid = asked
    stopped = ask(first, paid, "node")
    engine = build(first, paid, "node")
    done = engine.resume(THREAD, "no")
    history = engine.get_state_history(THREAD)
    assert [h.metadata["source"] for h in history[:2]] == ["loop", "resume"]
    claim = history[1]
    assert claim.parent_id == stopped.checkpoint_id and claim.metadata["claim"]["of"] == stopped.checkpoint_id
    assert claim.next_nodes == ["approve"] and history[0].parent_id == claim.id
    assert done.checkpoint_id == history[0].id
    # Time travel: the stopped checkpoint is no longer the newest, so a
    # second branch from it runs and appends after the newest.
    again = engine.resume_from(te.RunConfig(thread_id=THREAD), stopped.checkpoint_id, "yes")
    assert again.status == te.RunStatus.Completed and paid_lines(paid) == [ORDER]
    assert engine.get_state_history(THREAD)[0].parent_id == stopped.checkpoint_id
    # A fork of a claim is no claim.
    forked = engine.fork(THREAD, "forked", claim.id)
    assert "claim" not in engine.get_state_history("forked")[0].metadata and forked
