"""A subgraph child's thread follows its parent: a fork of the parent, or a
second branch of one of its checkpoints, resumes each child where that
checkpoint left it, and deleting the parent's thread deletes its children's."""

import pytest

import tarnel_engine as te
from checkpoint_helpers import open_store, pg_database
from test_subgraph_sends import ASK, WORKERS, Worker, channels, engine_for, said, supervised


@pytest.fixture(scope="module")
def pg_dsn():
    """A database of this module's own on the test cluster."""
    yield from pg_database("tarnel_subgraph_lineage")


def user(text):
    return {"role": "user", "content": text}


# Per kind of child: the engine, its run input, the task that asks, and the
# parent's channels once the question is answered with `v`.
KINDS = {
    "send": (supervised, {"messages": [ASK]}, "b", lambda v: {
        "results": ["done:a", f"done:b={v}", "done:c"],
        "messages": [ASK, user(v), said("on a"), said("did a"), said("on b"), said("did b"), said("on c"),
                     said("did c")],
        "answer": f"done:a + done:b={v} + done:c",
        "task": None,
    }),
    "edge": (lambda worker, workers, store: engine_for({}, [("__start__", "worker")], worker, workers, store),
             {}, "edge", lambda v: {
        "results": [f"done:edge={v}"],
        "messages": [said("on edge"), user(v), said("did edge")],
        "answer": None,
        "task": None,
    }),
}


@pytest.mark.parametrize("workers", WORKERS)
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("way", ["fork", "branches"])
@pytest.mark.parametrize("second_engine", [False, True], ids=["one-engine", "second-engine-on-sqlite"])
def test_a_childs_question_is_answered_on_a_fork_and_on_each_branch(tmp_path, workers, kind, way, second_engine):
    make, run_input, asker, expected = KINDS[kind]
    path = str(tmp_path / "checkpoints.db")
    worker = Worker(ask=asker)
    engine = make(worker, workers, te.SqliteCheckpointStore(path) if second_engine else te.InMemoryCheckpointStore())
    r = engine.run(te.RunConfig(thread_id="p", input=run_input))
    assert r.status == te.RunStatus.Interrupted
    asked = r.checkpoint_id
    if second_engine:
        worker = Worker(ask=asker)
        engine = make(worker, workers, te.SqliteCheckpointStore(path))
    if way == "fork":
        engine.fork("p", "q", asked)
        answers = [("q", "yes", lambda v: engine.resume("q", v)), ("p", "no", lambda v: engine.resume("p", v))]
    else:
        answers = [("p", v, lambda v: engine.resume_from(te.RunConfig(thread_id="p"), asked, v)) for v in ("yes", "no")]
    child = "worker#1" if kind == "send" else "worker"
    for thread, answer, resume in answers:
        worker.calls.clear()
        r = resume(answer)
        assert r.status == te.RunStatus.Completed
        assert channels(r) == expected(answer)
        # Only the child that asked ran again, where it had stopped.
        assert worker.calls == [(f"{thread}::{child}", asker, answer)]


@pytest.mark.parametrize("kind", ["memory", "sqlite", "postgres"])
def test_deleting_a_thread_deletes_its_childrens_threads(request, tmp_path, kind):
    store = open_store(request, tmp_path, kind, threads=["p", "pp"])
    engine = supervised(Worker(ask="b"), 1, store)
    for thread in ("p", "pp"):  # "pp" shares a prefix with "p", not its children
        assert engine.run(te.RunConfig(thread_id=thread, input={"messages": [ASK]})).status == te.RunStatus.Interrupted
    children = [f"::worker#{i}" for i in range(3)]
    store.delete_thread("p")
    assert [store.list(t, 10) for t in ["p", *(f"p{c}" for c in children)]] == [[]] * 4
    assert all(store.list(t, 10) for t in ["pp", *(f"pp{c}" for c in children)])
