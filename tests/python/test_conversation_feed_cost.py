"""What a graph thread's feed costs as its conversation goes on, against the
scripted model over HTTP with the vendor's rules on and a SQLite context
store: a conversation whose first message changes every turn records what
changed, not the conversation again; a turn reads its own segment and the
records it refers to, never the segments behind it; a diverged turn's
history fits the budget as a continuing one's does; feeds that earlier
versions wrote read as the conversations they hold."""

import json

import pytest

import tarnel_engine as te
from context_helpers import epoch
from journal_helpers import OWNER, keyed_provider, sqlite_context_store, thread_feed
from test_diverged_conversations import (SEGMENT, TRIMMED, Desk, assert_feed_follows, before_agent, compare,
                                         current_segment, message_view, openers, record_view, scripted_model)

hooks = pytest.importorskip("_tarnel_testhooks")

NOTED = before_agent("note")
TALK = ["Hello there", "Order A-1001 please", "Thanks", "Order B-2002 please", "Thanks again", "Bye"]


def counted_sqlite_desk(tmp_path, definition):
    """Direct over SQLite checkpoints; interposed over a SQLite context store
    that counts the records it reads, and a SQLite journal."""
    def make(server, interposed):
        directory = tmp_path / ("interposed" if interposed else "direct")
        directory.mkdir()
        store = sqlite_context_store(server, directory) if interposed else None
        context = hooks.counting_context_store(store) if interposed else None
        receipts = te.SQLiteProviderDispatchReceiptStore(str(directory / "receipts.db")) if interposed else None
        desk = Desk(server, te.SqliteCheckpointStore(str(directory / "cp.db")), context, receipts, definition)
        desk.reader = store
        return desk
    return make


def talk(turns, reads):
    """A scenario of `turns`, noting the records each interposed turn reads."""
    def scenario(desk):
        for text in turns:
            before = hooks.records_read(desk.context) if desk.context else 0
            desk.turn(text)
            if desk.context:
                reads.append(hooks.records_read(desk.context) - before)
    return scenario


def test_a_refreshed_first_message_adds_what_changed_not_the_conversation(tmp_path):
    desk = compare(talk(TALK * 2, []), counted_sqlite_desk(tmp_path, NOTED))
    # Every turn after the first diverges at the note, and the feed grew by
    # the note and the turn's new messages: the rest is referred to.
    assert_feed_follows(desk, set(range(1, 12)), None)
    feed, messages = desk.log[-1]
    assert len(messages) > 25 and len(feed) == len(messages) + 11
    assert [p["kept"] for p in openers(feed)] == [0] * 11
    assert current_segment(feed)[0].message.parts[0].value.startswith("Note for turn 12:")


def test_a_turn_reads_its_own_segment_not_those_behind_it(tmp_path):
    reads = []
    desk = compare(talk(["Hello there", "Thanks"] * 15, reads), counted_sqlite_desk(tmp_path, TRIMMED))
    # Once the feed is longer than the first read back from the head, every
    # turn reads as much as the one before, however many segments lie behind.
    assert len(set(reads[8:])) == 1 and reads[-1] <= 20
    # Each turn keeps only its own user message: a segment of two records.
    assert_feed_follows(desk, set(range(1, 30)), None)
    assert [len(m) for _, m in desk.log] == [2] * 30 and len(desk.log[-1][0]) == 60


def conversation_sizes(server):
    return [len(r["body"].encode()) for r in server.requests]


def test_a_diverged_turn_drops_history_as_a_continuing_one_does():
    """Thread "t" continues its feed; thread "u" holds the same conversation
    but its feed holds another one: under one budget both send the same
    request, the oldest history dropped."""
    opening = "Hello there. " + "I have a long story about my kettle. " * 40
    with scripted_model() as server:
        plain = Desk(server, te.InMemoryCheckpointStore())
        for text in (opening, "Thanks", "Thanks again"):
            plain.turn(text)
        whole = conversation_sizes(server)
    limit = (whole[1] + whole[2]) // 2
    assert whole[1] < limit < whole[2]

    with scripted_model() as server:
        desk = Desk(server, te.InMemoryCheckpointStore(), te.InMemoryContextStore(), max_input_tokens=limit)
        desk.turn("Bye", thread="u")
        desk.turn(opening)
        desk.turn("Thanks")
        desk.checkpoints.delete_thread("u")
        desk.engine.fork("t", "u")
        first = len(server.requests)
        desk.turn("Thanks again")
        desk.turn("Thanks again", thread="u")
        continuing, diverged = [json.loads(r["body"]) for r in server.requests[first:]]
        sizes = conversation_sizes(server)[first:]
    assert diverged == continuing and max(sizes) <= limit
    # The opening message went, the instructions and the rest stayed.
    assert [m["content"] for m in continuing["messages"]] == ["Be brief.", *[m["content"] for m in desk.messages()[1:-1]]]
    assert len(openers(desk.feed("u"))) == 1
    assert [record_view(r) for r in current_segment(desk.feed("u"))] == [message_view(m) for m in desk.messages("u")]


ROLES = {"user": te.ProviderRole.User, "assistant": te.ProviderRole.Assistant}
DEAD = [{"role": "user", "content": "An older question"}, {"role": "assistant", "content": "An older answer"}]


def opener_v(v, **fields):
    return {"type": "tarnel.conversation_segment", "v": v, "previous_from": 1, "previous_through": 2, "kept": 0,
            **fields}


# A feed holding the graph's first turn (question q, reply a) as an earlier
# version or this one left it: the records in order, each with the payload
# of the segment it opens, and the sequences of the conversation it reads
# as. Version 1 recorded the whole conversation; an opener this version
# cannot read as version 2 holds its own records.
EARLIER_FEEDS = {
    "v1": (["dead", "dead", ("q", opener_v(1)), "a"], [3, 4]),
    "v3": (["dead", "dead", ("q", opener_v(3, records=[[1, 1]])), "a"], [3, 4]),
    "own records beyond the head": (["dead", "dead", ("q", opener_v(2, records=[[3, 9]])), "a"], [3, 4]),
    "v2 referring to the question": (["q", "dead", ("a", opener_v(2, records=[[1, 1]]))], [1, 3]),
}


def write_feed(store, feed, conversation, layout):
    """Appends the records `layout` describes: "q" and "a" are the
    conversation's two messages, "dead" the next of an older one."""
    head, dead = None, iter(DEAD)
    for sequence, entry in enumerate(layout, 1):
        which, payload = entry if isinstance(entry, tuple) else (entry, None)
        m = next(dead) if which == "dead" else conversation["qa".index(which)]
        data = te.RuntimeHistoryRecordData()
        data.feed_id, data.sequence, data.message_id = feed.feed_id, sequence, f"old-{sequence}"
        data.message = te.ProviderMessage(ROLES[m["role"]], [te.Text(m["content"])], "")
        data.trust = te.RuntimeTrustClass.UntrustedInput if m["role"] == "user" else te.RuntimeTrustClass.ModelOutput
        data.predecessor_id = head
        if payload:
            data.source_media_type, data.source_payload = SEGMENT, payload
        record = te.RuntimeHistoryRecord.create(data)
        assert store.append_history(feed, record, head) == te.ContextStoreAppendResult.Appended
        head = record.id


@pytest.mark.parametrize("case", sorted(EARLIER_FEEDS))
def test_a_feed_written_before_reads_as_its_conversation(case, tmp_path):
    """The graph's next turn continues the segment the feed reads, adding
    its new messages only."""
    layout, segment = EARLIER_FEEDS[case]
    with scripted_model() as server:
        desk = Desk(server, te.InMemoryCheckpointStore())
        desk.turn("Hello there")
        store = sqlite_context_store(server, tmp_path)
        write_feed(store, thread_feed("t"), desk.messages(), layout)
        controller = te.RuntimeInterpositionController(keyed_provider(server), store,
                                                       te.InMemoryProviderDispatchReceiptStore(), "desk/v1")
        controller.activate(OWNER, epoch())
        desk.engine.set_runtime_interposition(controller)
        desk.context = desk.reader = store
        desk.turn("Thanks")
    (records, messages), = desk.log[1:]
    assert len(records) == len(layout) + 2 and len(openers(records)) == 1
    assert [record_view(records[s - 1]) for s in segment + [len(layout) + 1, len(layout) + 2]] == [
        message_view(m) for m in messages]
