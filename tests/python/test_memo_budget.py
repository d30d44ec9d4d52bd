"""What a SQLite or PostgreSQL store object keeps in process memory for
resumes in its process (the typed history with the replies' reasoning)
stays within its memo budget, however many long reasoning threads a worker
serves; a resume whose thread the memo still holds sends the reasoning as
the vendor sent it, and one whose thread fell out goes on as documented for
reasoning that is gone."""

import json

import pytest

import tarnel_engine as te
import reasoning_threads as rt
from checkpoint_helpers import pg_database
from test_paused_reasoning import CONTROLS, FIRST, ANSWERS, check_replayed, script, sent, vendor
from test_reasoning_tool_loop import agent_engine

MB = 1 << 20
SIGNATURE_BYTES = 50_000


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_memo")


def store_maker(request, tmp_path, kind, **budget):
    if kind == "sqlite":
        return lambda: te.SqliteCheckpointStore(str(tmp_path / "cp.db"), **budget)
    dsn = request.getfixturevalue("pg_dsn")
    return lambda: te.PostgresCheckpointStore(dsn, 2, **budget)


# ---- 150 threads of 20 turns, 50 kB signatures (146 MB of reasoning)

@pytest.mark.timeout(300)
@pytest.mark.skipif(rt.sanitized(), reason="a sanitizer's allocator keeps freed memory resident")
@pytest.mark.parametrize("kind", ["sqlite", "postgres"])
@pytest.mark.parametrize("budget", [None, 24 * MB], ids=["default", "small"])
def test_a_store_object_holds_no_more_than_its_budget(request, tmp_path, kind, budget):
    family = "anthropic.messages"
    given = {} if budget is None else {"memo_budget_bytes": budget}
    make = store_maker(request, tmp_path, kind, **given)
    limit = budget or 256 * MB
    counted = []
    with rt.canned_model(family, rt.model_turn(family, SIGNATURE_BYTES)) as url:
        held = rt.held_by(make, family, url, threads=150, turns=20,
                          inspect=lambda store: counted.append((getattr(store, "memo_budget_bytes", None),
                                                              getattr(store, "memo_bytes", None))))
    # Beside the memo a store object holds its connections and caches, and
    # freed memory never all goes back: a few MB.
    assert held <= limit + 16 * MB, f"{held / MB:.0f} MB held"
    assert counted[0][0] == limit and counted[0][1] <= limit


# ---- a paused tool round, resumed after another thread's

def gated_pair(family, store):
    """Threads "t" and "u" each stop at the gate before their tools, then "t"
    is resumed: the outcome and the requests the model received."""
    with vendor(family) as server:
        script(server, family, [FIRST[family], FIRST[family]] + ANSWERS)
        engine = agent_engine(family, server.url, CONTROLS.get(family, {}), store, gated=True)
        for thread in ("t", "u"):
            config = te.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": "Paris?"}]})
            assert engine.run(config).status == te.RunStatus.Interrupted
        try:
            outcome = engine.resume("t").status
        except Exception as e:  # noqa: BLE001 - the failure is the outcome under test
            outcome = e
        return outcome, sent(server)


def fresh(make):
    store = make()
    for thread in ("t", "u"):
        store.delete_thread(thread)
    return store


def one_thread_bytes(family, make):
    """What the memo holds for one stopped thread of gated_pair."""
    store = fresh(make)
    with vendor(family) as server:
        script(server, family, [FIRST[family]])
        engine = agent_engine(family, server.url, CONTROLS.get(family, {}), store, gated=True)
        engine.run(te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "Paris?"}]}))
    return store.memo_bytes


REASONING = ["anthropic.messages", "openai.responses", "google.generate", "google.interactions"]
CASES = [(f, k) for f in REASONING for k in ("sqlite", "postgres")]


@pytest.mark.parametrize("family, kind", CASES, ids=["-".join(c) for c in CASES])
def test_a_resume_inside_the_budget_sends_the_reasoning_as_received(request, tmp_path, family, kind):
    expected = gated_pair(family, te.InMemoryCheckpointStore())
    outcome, bodies = gated_pair(family, fresh(store_maker(request, tmp_path, kind)))
    assert outcome == te.RunStatus.Completed
    assert bodies == expected[1]
    check_replayed(family, bodies[-1])


@pytest.mark.parametrize("family, kind", CASES, ids=["-".join(c) for c in CASES])
def test_a_resume_that_fell_out_of_the_budget_goes_on_without_the_reasoning(request, tmp_path, family, kind):
    # Room for one stopped thread, not two: "u" pushes "t" out.
    one = one_thread_bytes(family, store_maker(request, tmp_path, kind))
    outcome, bodies = gated_pair(family, fresh(store_maker(request, tmp_path, kind, memo_budget_bytes=one * 3 // 2)))
    if family == "anthropic.messages":  # thinking on: never sent without its thinking
        assert len(bodies) == 2
        assert "thread 't'" in str(outcome) and "native history archive" in str(outcome)
        return
    assert outcome == te.RunStatus.Completed and len(bodies) == 3
    resumed = bodies[2]
    if family == "google.generate":
        call = next(p for p in resumed["contents"][1]["parts"] if "functionCall" in p)
        assert call["thoughtSignature"] == "skip_thought_signature_validator"
    elif family == "openai.responses":
        assert "reasoning" not in [item.get("type") for item in resumed["input"]]
    assert FIRST[family].signature not in json.dumps(resumed)
