"""The refund agent of test_signed_history_elsewhere (its model reasons with
signed thinking; a gate asks before each refund) stops at its gate in a
process that keeps no native history archive, and another process approves:
`resume(thread, "yes")`, `resume_from(config, newest, "yes")`, or an
operator's note and then `resume`. What follows the refund round decides:
where the graph's edges lead straight back to the thinking agent, whose
request cannot go out without the lost thinking, the run is refused before
the refund is paid; where the round leads to the run's end, to a model node
that takes the request (thinking off), or to a condition written in Python,
the refund is paid once, and a model call that then cannot go out fails
where it is made and never pays again. Every request is judged by the
vendor's rules (the mock refuses what the vendor refuses). Where the
process's own copy of the thread fell out of its store's memo, the refusal
says so, and the thread's archive takes it on."""

import pytest

import provider_wire as wire
import tarnel_engine as te
from checkpoint_helpers import pg_database
from test_paused_reasoning import sent, vendor
from test_reasoning_after_edits import judged, scripted
from test_signed_history_elsewhere import (QUESTION, archive_of, elsewhere, first_turn, ledger,  # noqa: F401
                                           place, refund_agent, store_of, turns)
from test_vendor_conversations import ScriptedModel

FAMILY = "anthropic.messages"
KINDS = ["sqlite", "postgres"]
WAYS = {"resume": ["resume"], "resume_from": ["resume_from"], "note": ["note", "resume"]}


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_after_round")


def asked(server, after, kind, where, ledger_path):
    """Process one, without the archive: the agent asks for the refund, and
    the gate stops the run."""
    engine = refund_agent(FAMILY, server.url, store_of(kind, where), ledger_path, after=after)
    assert engine.run(te.RunConfig(thread_id="t", input=QUESTION)).status == te.RunStatus.Interrupted


PAID = [(a, w, k) for a in ("end", "finish", "settled") for w in WAYS for k in KINDS]


@pytest.mark.parametrize("after, way, kind", PAID, ids=["-".join(c) for c in PAID])
def test_a_round_whose_next_request_can_go_out_pays_the_refund_once(place, after, way, kind):
    where, ledger_path, directory = place(kind)
    with vendor(FAMILY) as server:
        scripted(server, FAMILY)
        asked(server, after, kind, where, ledger_path)
        approved = elsewhere(WAYS[way], FAMILY, server.url, kind, where, ledger_path, directory, after=after)
        bodies = judged(FAMILY, sent(server))
    assert approved == {"status": "RunStatus.Completed"}, approved
    assert ledger(ledger_path) == ["A-1"]
    assert len(bodies) == (2 if after == "finish" else 1)
    if after == "finish":  # the closing call: thinking off, no tool it may call, the round's result in it
        closing = bodies[1]
        assert "thinking" not in closing and closing["tool_choice"] == {"type": "none"}
        assert [tool["name"] for tool in closing["tools"]] == ["issue_refund"]
        assert closing["messages"][-1]["content"][0]["type"] == "tool_result"


@pytest.mark.parametrize("way, kind", [(w, k) for w in WAYS for k in KINDS], ids=[f"{w}-{k}" for w in WAYS
                                                                                for k in KINDS])
def test_a_round_the_edges_lead_back_to_the_thinking_agent_is_refused_before_it_runs(place, way, kind):
    where, ledger_path, directory = place(kind)
    with vendor(FAMILY) as server:
        scripted(server, FAMILY)
        asked(server, "loop", kind, where, ledger_path)
        refused = elsewhere(WAYS[way], FAMILY, server.url, kind, where, ledger_path, directory, after="loop")
        bodies = sent(server)
    assert ledger(ledger_path) == [] and len(bodies) == 1
    assert "ReplayIneligible" in refused["error"] and "Nothing was run or saved" in refused["error"], refused


@pytest.mark.parametrize("kind", KINDS)
def test_a_condition_back_to_the_thinking_agent_never_pays_twice(place, kind):
    where, ledger_path, directory = place(kind)
    with vendor(FAMILY) as server:
        scripted(server, FAMILY)
        asked(server, "again", kind, where, ledger_path)
        # User code chose the agent after the round: the refund is paid, and
        # the agent's call, which cannot go out, fails where it is made.
        failed = elsewhere("resume", FAMILY, server.url, kind, where, ledger_path, directory, after="again")
        assert ledger(ledger_path) == ["A-1"] and len(sent(server)) == 1
        assert "ReplayIneligible" in failed["error"] and "thread 't'" in failed["error"], failed
        # The thread links no archive record: the error offers no archive
        # route (no record would give the reply back), only those that go on.
        assert "native_history_archive" not in failed["error"], failed
        assert "thinking off for its model node" in failed["error"], failed
        # Going on from there makes that call first: refused before anything
        # runs, the refund not paid again, with the route that goes on.
        retried = elsewhere("retry", FAMILY, server.url, kind, where, ledger_path, directory, after="again")
        assert ledger(ledger_path) == ["A-1"] and len(sent(server)) == 1
    assert "Nothing was run or saved" in retried["error"] and "thinking off" in retried["error"], retried


# ----- this process's copy of the thread let go by its store's memo budget

FOLLOW = {"messages": [{"role": "user", "content": "Actually, refund order B-2 instead."}]}


def crowded(server, tmp_path, ledger_path, archive, after):
    """Threads "t" and then "u" stop at the gate, their runs given `archive`,
    over a SQLite store object whose memo has room for one stopped thread,
    not two (as a probe's one thread, "p", measures it): "u" pushes "t" out.
    The engine over that store."""
    def stopped(store, threads):
        engine = refund_agent(FAMILY, server.url, store, ledger_path, after=after)
        for thread in threads:
            config = te.RunConfig(thread_id=thread, input=QUESTION)
            config.native_history_archive = archive
            assert engine.run(config).status == te.RunStatus.Interrupted
        return engine
    probe = te.SqliteCheckpointStore(str(tmp_path / "probe.db"))
    stopped(probe, ["p"])
    one = probe.memo_bytes
    return stopped(te.SqliteCheckpointStore(str(tmp_path / "cp.db"), memo_budget_bytes=one * 3 // 2), ["t", "u"])


def asks_three_times(server, tmp_path):
    """The model asks for the refund three times (the probe, "t", "u"), then
    answers; the threads' archive."""
    model = ScriptedModel(FAMILY, [first_turn(FAMILY)] * 3 + [turns(FAMILY)[1]])
    for streamed in (False, True):
        server.script(wire.path(FAMILY, streamed), model)
    return archive_of(FAMILY, server.url, str(tmp_path))


def archived(config, archive):
    config.native_history_archive = archive
    return config


@pytest.mark.parametrize("linked", [True, False], ids=["archived", "never archived"])
def test_a_new_turn_over_a_thread_the_memo_let_go_names_that_cause(tmp_path, linked):
    ledger_path = str(tmp_path / "ledger")
    with vendor(FAMILY) as server:
        archive = asks_three_times(server, tmp_path)
        engine = crowded(server, tmp_path, ledger_path, archive if linked else None, "loop")
        with pytest.raises(te.ProviderOutcomeError) as refused:
            engine.run(te.RunConfig(thread_id="t", input=FOLLOW, resume_if_exists=True))
        assert "memo budget" in str(refused.value) and "Nothing was run or saved" in str(refused.value)
        # The archive route is named where the record holds the reply, and
        # there it goes on with the reply's thinking.
        assert ("native_history_archive set" in str(refused.value)) == linked, refused.value
        if linked:
            config = archived(te.RunConfig(thread_id="t", input=FOLLOW, resume_if_exists=True), archive)
            assert engine.run(config).status == te.RunStatus.Completed
        bodies = judged(FAMILY, sent(server))
    assert len(bodies) == 3 + linked and ledger(ledger_path) == []
    if linked:
        assert bodies[-1]["messages"][1]["content"][0]["type"] == "thinking"


def test_a_thread_the_memo_let_go_goes_on_through_its_archive_once_its_round_ran(tmp_path):
    # The refund is approved without the archive after the memo let the
    # thread go; a condition takes the run back to the thinking agent, whose
    # call fails there. The thread's archive takes it on from the round's
    # results, without paying again.
    ledger_path = str(tmp_path / "ledger")
    with vendor(FAMILY) as server:
        archive = asks_three_times(server, tmp_path)
        engine = crowded(server, tmp_path, ledger_path, archive, "again")
        with pytest.raises(te.ProviderOutcomeError) as failed:
            engine.resume("t", "yes")
        assert "ReplayIneligible" in str(failed.value) and ledger(ledger_path) == ["A-1"]
        # The failed call names the archive route from the thread's newest
        # checkpoint, which asks no question: no answer goes with it.
        newest = engine.get_state("t")["checkpoint_id"]
        assert f"resume_from(config, '{newest}') with config.native_history_archive set" in str(failed.value)
        with pytest.raises(te.ProviderOutcomeError) as refused:
            engine.resume("t")
        assert engine.get_state("t")["checkpoint_id"] == newest
        assert "memo budget" in str(refused.value), refused.value
        assert f"resume_from(config, '{newest}') with config.native_history_archive set" in str(refused.value)
        result = engine.resume_from(archived(te.RunConfig(thread_id="t"), archive), newest)
        bodies = judged(FAMILY, sent(server))
    assert result.status == te.RunStatus.Completed and ledger(ledger_path) == ["A-1"]
    assert len(bodies) == 4 and bodies[-1]["messages"][1]["content"][0]["type"] == "thinking"
