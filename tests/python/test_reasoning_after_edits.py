"""The refund agent of test_signed_history_elsewhere (its model reasons with
signatures; a gate asks before each refund) after the conversation changed
while the round waits: an operator's note beside it, the conversation written
back whole with a note, an answer held for the round beside a note, the
customer's first message corrected. Wherever the model call after the round
could only fail, the run is refused before the refund is paid, with the
routes that go on; the documented route (resume_from with the thread's
native history archive) pays it once and hands the reasoning back. Every
request is judged by the vendor's rules (the mock refuses what the vendor
refuses), and a checkpoint store written in Python that keeps its metadata as
plain JSON behaves as the SQLite store does."""

import json

import pytest

import provider_wire as wire
import tarnel_engine as te
import vendor_rules
from checkpoint_helpers import JsonStore, pg_database
from test_paused_reasoning import check_replayed, sent, vendor
from test_signed_history_elsewhere import (EDITED, NOTE, QUESTION, archive_of, asked_with_archive, elsewhere, go,
                                           ledger, place, refund_agent, turns)  # noqa: F401 - place is a fixture
from test_vendor_conversations import ScriptedModel


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_edits")


def scripted(server, family):
    """The model's two replies, streamed or collected as each request asks."""
    model = ScriptedModel(family, turns(family))
    for streamed in (False, True):
        server.script(wire.path(family, streamed), model)


def judged(family, bodies):
    for body in bodies:
        assert vendor_rules.conversation_errors(family, body) == []
    return bodies


# How the conversation changed while the gate asked: (stops, first run
# streamed, steps of process one after its run, steps of process two before
# its plain resume, that resume).
CHANGES = {
    "note here": ((), False, ["note"], [], "resume"),
    "note there": ((), True, [], ["note"], "resume_async"),
    "overwrite": ((), True, ["overwrite"], [], "resume"),
    "held answer": (("tools",), False, ["held", "note"], [], "resume_async"),
}
REFUSED = [(c, k) for c in CHANGES for k in ("sqlite", "postgres")]


@pytest.mark.parametrize("change, kind", REFUSED, ids=["-".join(c) for c in REFUSED])
def test_a_note_beside_the_round_is_no_way_around_its_lost_thinking(place, change, kind):
    family = "anthropic.messages"
    stops, streamed, here, there, entry = CHANGES[change]
    where, ledger_path, directory = place(kind)
    with vendor(family) as server:
        scripted(server, family)
        engine = asked_with_archive(server, family, kind, where, ledger_path, directory, stops, streamed)
        for how in here:
            result = go(engine, how, None)
            if how == "held":  # the answer waits while the gate asks about the refund
                assert result.status == te.RunStatus.Interrupted and ledger(ledger_path) == []
        # The model call after the refund could not go out without the
        # reasoning: nothing is paid, and the error names the route on.
        refused = elsewhere(there + [entry], family, server.url, kind, where, ledger_path, directory, stops)
        assert ledger(ledger_path) == [] and len(sent(server)) == 1
        assert "ReplayIneligible" in refused["error"] and "thread 't'" in refused["error"], refused
        assert "resume_from(config, '" in refused["error"] and "native_history_archive set" in refused["error"]
        approved = elsewhere("resume_from", family, server.url, kind, where, ledger_path, directory, stops)
        bodies = judged(family, sent(server))
    assert approved == {"status": "RunStatus.Completed"}, approved
    assert ledger(ledger_path) == ["A-1"] and len(bodies) == 2
    check_replayed(family, bodies[1])
    assert NOTE["messages"][0]["content"] in json.dumps(bodies[1])


EDITS = [(f, w) for f in ("anthropic.messages", "openai.responses", "google.generate") for w in ("here", "there")]


@pytest.mark.parametrize("family, where_edited", EDITS, ids=["-".join(c) for c in EDITS])
def test_an_edit_keeps_the_reasoning_of_the_replies_it_leaves(place, family, where_edited):
    where, ledger_path, directory = place("sqlite")
    with vendor(family) as server:
        scripted(server, family)
        engine = asked_with_archive(server, family, "sqlite", where, ledger_path, directory)
        if where_edited == "here":
            go(engine, "edit", None)
        else:
            assert elsewhere("edit", family, server.url, "sqlite", where, ledger_path, directory) == {}
        approved = elsewhere("resume_from", family, server.url, "sqlite", where, ledger_path, directory)
        bodies = judged(family, sent(server))
    assert approved == {"status": "RunStatus.Completed"}, approved
    assert ledger(ledger_path) == ["A-1"] and len(bodies) == 2
    check_replayed(family, bodies[1])
    assert EDITED in json.dumps(bodies[1])


def test_an_edit_of_the_reply_itself_leaves_no_route_through_the_archive(place):
    # The reply that asked for the refund rewritten: its thinking is gone
    # from every copy, so even the archive's route is refused before the
    # refund is paid, and the error does not offer it.
    family = "anthropic.messages"
    where, ledger_path, directory = place("sqlite")
    with vendor(family) as server:
        scripted(server, family)
        engine = asked_with_archive(server, family, "sqlite", where, ledger_path, directory)
        conversation = engine.get_state("t")["channels"]["messages"]["value"]
        conversation[1] = dict(conversation[1], content="Refunding A-1 now.")
        engine.update_state("t", [te.ChannelWrite("messages", conversation, te.ChannelWrite.Mode.OVERWRITE)])
        refused = elsewhere("resume_from", family, server.url, "sqlite", where, ledger_path, directory)
        assert len(sent(server)) == 1
    assert ledger(ledger_path) == []
    assert "ReplayIneligible" in refused["error"] and "thinking off" in refused["error"], refused
    assert "native_history_archive set" not in refused["error"]


@pytest.mark.parametrize("kind", ["sqlite", "json", "json floats"])
def test_a_python_store_keeping_json_links_the_archive_as_sqlite_does(tmp_path, kind):
    # A note added over the gate's question, then resume_from with the
    # archive by an engine that holds no typed history: the record gives the
    # reply back, the note comes from the JSON form.
    family = "anthropic.messages"
    ledger_path = str(tmp_path / "ledger")
    if kind == "sqlite":
        stores = [te.SqliteCheckpointStore(str(tmp_path / "cp.db")) for _ in range(2)]
    else:
        stores = [JsonStore(float if kind == "json floats" else None)] * 2
    with vendor(family) as server:
        scripted(server, family)
        archive = archive_of(family, server.url, str(tmp_path))
        engine = refund_agent(family, server.url, stores[0], ledger_path)
        config = te.RunConfig(thread_id="t", input=QUESTION)
        config.native_history_archive = archive
        assert engine.run(config).status == te.RunStatus.Interrupted
        go(engine, "note", archive)
        other = refund_agent(family, server.url, stores[1], ledger_path)
        result = go(other, "resume_from", archive)
        bodies = judged(family, sent(server))
    assert result.status == te.RunStatus.Completed and ledger(ledger_path) == ["A-1"]
    check_replayed(family, bodies[1])
    assert NOTE["messages"][0]["content"] in json.dumps(bodies[1])
