"""A graph thread's conversation after it parted from its feed: a process
killed after the reply, a hook that refused the reply or the result, a run
cancelled inside a hook, a graph that trims its conversation, time travel.
Each conversation runs twice against the scripted model over HTTP with the
vendor's rules on, once direct and once through an interposition
controller: every interposed request is the direct one, the feed records
where the conversation left it, and from there on the feed's current
segment is the graph's conversation: it refers to the records it keeps and
grows by each turn's new or changed messages."""

import asyncio
import hashlib
import json
import os
import pathlib
import subprocess
import sys
import threading
import time
import types

import pytest

import tarnel_engine as te
from context_helpers import epoch
from journal_helpers import (DESK, MODEL, OWNER, PATH, Orders, ScriptedLLMServer, hook, keyed_provider,
                             sqlite_context_store, thread_feed, vendor_check)

P = te.HookPhase
SEGMENT = "application/vnd.tarnel.conversation-segment+json"
TURNS = ["Hello there", "Order A-1001 please", "Thanks", "Bye"]
HERE = pathlib.Path(__file__).resolve().parent



def before_agent(kind):
    """The order desk with a node of `kind` rewriting the conversation before each turn's model call."""
    return dict(DESK, nodes=dict(DESK["nodes"], **{kind: {"type": kind}}),
                edges=[{"from": "__start__", "to": kind}, {"from": kind, "to": "agent"},
                       {"from": "tools", "to": "agent"}])


TRIMMED = before_agent("trim")


def scripted_model():
    """The scripted model behind the vendor's rules, naming each reply and
    tool call after the conversation it answers: two runs that hold the same
    conversation get the same replies, whatever they were sent before."""
    server = ScriptedLLMServer()
    server._server.check = vendor_check

    def answer(recorded):
        response = server.model(recorded)
        turn = server.model.turns
        tag = hashlib.sha256(json.dumps(json.loads(recorded["body"])["messages"]).encode()).hexdigest()[:12]
        response["body"] = (response["body"].replace(f'"chatcmpl-{turn}"', f'"chatcmpl-{tag}"')
                            .replace(f'"call_{turn}_', f'"call_{tag}_'))
        return response

    server._server.script(PATH, answer)
    return server


class Trim(te.GraphNode):
    """Keeps the conversation short: the turns from the latest user message on."""

    def run(self, input):  # noqa: A002
        messages = input.state.get("messages")
        latest = max(i for i, m in enumerate(messages) if m["role"] == "user")
        return [te.ChannelWrite("messages", messages[latest:], te.ChannelWrite.Mode.OVERWRITE)]


class Note(te.GraphNode):
    """Refreshes the conversation's first message every turn: a system note
    naming the turn, as a graph keeps a date or a running summary there."""

    def run(self, input):  # noqa: A002
        messages = input.state.get("messages")
        turn = sum(m["role"] == "user" for m in messages)
        rest = messages[1:] if messages and messages[0]["role"] == "system" else messages
        note = {"role": "system", "content": f"Note for turn {turn}: the customer is on the premium plan."}
        return [te.ChannelWrite("messages", [note, *rest], te.ChannelWrite.Mode.OVERWRITE)]


class Fault:
    """A hook callback that acts once: at the first `phase` event after it is armed."""

    def __init__(self, phase, action):
        self.phase, self.action, self.armed = phase, action, False
        self.entered, self.release = threading.Event(), threading.Event()

    def __call__(self, value, event_type, data):
        if self.armed and event_type == self.phase.name:
            self.armed = False
            self.action(self)


def refuse(fault):
    raise ValueError("refused")


def hold(fault):
    fault.entered.set()
    fault.release.wait(10)


def die(fault):
    os._exit(3)


class Desk:
    """One side of a comparison: the order desk on thread "t", direct or
    through a controller over `context`, turn by turn."""

    def __init__(self, server, checkpoints, context=None, receipts=None, definition=DESK, fault=None,
                 max_input_tokens=0):
        registry = te.GraphRegistry()
        registry.register_type("trim", lambda name, config, ctx: Trim(name))
        registry.register_type("note", lambda name, config, ctx: Note(name))
        ctx = te.NodeContext(provider=keyed_provider(server), model=MODEL, instructions="Be brief.")
        ctx._pytools = [Orders("lookup_order"), Orders("issue_refund")]
        self.engine = te.GraphEngine.compile(definition, ctx, checkpoints, registry)
        self.checkpoints, self.context, self.fault = checkpoints, context, fault
        self.reader = context  # what the test reads the feed through
        if context is not None:
            controller = te.RuntimeInterpositionController(
                keyed_provider(server), context, receipts or te.InMemoryProviderDispatchReceiptStore(), "desk/v1",
                max_input_tokens)
            controller.activate(OWNER, epoch())
            self.engine.set_runtime_interposition(controller)
        if fault:
            phases = (P.AfterProviderResponse, P.BeforeTerminalPublication)
            self.engine.set_hook_runtime(te.create_hook_runtime([hook(f"f{int(p)}", p) for p in phases],
                                                                {"t": fault}))
        self.log, self.before = [], []  # (feed, messages) after each turn; the feed before the first

    def config(self, text, thread="t"):
        return te.RunConfig(thread_id=thread, resume_if_exists=True,
                            input={"messages": [{"role": "user", "content": text}]})

    def turn(self, text, thread="t"):
        result = self.engine.run(self.config(text, thread), te.RunMetadata(run_id="r", owner_scope=OWNER))
        return self.settled(result, thread)

    def resume(self, thread="t"):
        deadline = time.monotonic() + 10  # a cancelled run may still be leaving the thread
        while True:
            try:
                return self.settled(self.engine.resume(thread), thread)
            except RuntimeError as e:
                if "in progress" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.01)

    def settled(self, result, thread="t"):
        assert result.status == te.RunStatus.Completed
        self.log.append((self.feed(thread), self.messages(thread)))
        return result

    def messages(self, thread="t"):
        return self.engine.get_state(thread)["channels"]["messages"]["value"]

    def feed(self, thread="t"):
        if self.context is None:
            return []
        feed = thread_feed(thread)
        head = self.reader.history_head(feed).sequence
        return list(self.reader.hydrate_records(self.reader.snapshot_history(feed, 1, head))) if head else []


def record_view(record):
    """What a vendor sees of a recorded message: role, text, tool call ids, the call it answers."""
    parts = record.message.parts
    texts = [p.value for p in parts if isinstance(p, te.Text)]
    texts += [p.content for p in parts if isinstance(p, te.ProviderToolResult)]
    calls = tuple(p.id for p in parts if isinstance(p, te.ProviderToolCall))
    answers = next((p.tool_use_id for p in parts if isinstance(p, te.ProviderToolResult)), None)
    return record.message.role.name.lower(), "".join(map(str, texts)), calls, answers


def message_view(message):
    calls = tuple(c["id"] for c in message.get("tool_calls") or [])
    return message["role"], message.get("content") or "", calls, message.get("tool_call_id")


def opener(record):
    """The source payload of a record that opens a segment, else None."""
    fields = json.loads(record.serialize_canonical())
    return fields["source_payload"] if fields.get("source_media_type") == SEGMENT else None


def openers(records):
    return [opener(r) for r in records if opener(r)]


def current_segment(records):
    """The conversation the feed's current segment holds, read as
    docs/context-runtime.md describes: the latest opener's "records" ranges
    (v2) in order, then the segment's records after the last own one they
    name; a v1 opener's segment is its own records."""
    starts = [i for i, r in enumerate(records) if opener(r)]
    own = records[starts[-1] if starts else 0:]
    payload = opener(own[0]) if own else None
    if not payload or payload["v"] != 2:
        return own
    named = [s for first, last in payload["records"] for s in range(first, last + 1)]
    start = own[0].sequence
    last_own = max([s for s in named if s >= start], default=start - 1)
    return [records[s - 1] for s in named] + [r for r in own if r.sequence > last_own]


def bodies(server):
    return [json.loads(r["body"]) for r in server.requests]


def compare(scenario, make_desk):
    """Runs `scenario(desk)` direct and interposed, each against its own
    scripted model; returns the interposed desk once both sent the same
    requests and ended in the same state."""
    sent, desks = [], []
    for interposed in (False, True):
        with scripted_model() as server:
            desk = make_desk(server, interposed)
            scenario(desk)
            sent.append(bodies(server))
            desks.append(desk)
    direct, interposed = sent
    assert len(interposed) == len(direct)
    for i, (a, b) in enumerate(zip(direct, interposed)):
        assert b == a, f"request {i + 1}"
    assert desks[1].messages() == desks[0].messages()
    return desks[1]


def assert_feed_follows(desk, diverging_turns, where, stray=0):
    """After each turn the feed's current segment is the graph's
    conversation; `diverging_turns` (indexes into the desk's log) each
    opened one segment, saying where (`where`, when given: previous from,
    through and the messages kept, per opener); every turn grew the feed by the
    conversation's messages the feed did not hold before, nothing it kept
    (a diverging turn also by `stray` replies its stopped turn recorded),
    and the whole feed still reads as one chain."""
    previous_feed = desk.before
    for i, (records, messages) in enumerate(desk.log):
        segment = current_segment(records)
        assert [record_view(r) for r in segment] == [message_view(m) for m in messages], i
        opened = len(openers(records)) - len(openers(previous_feed))
        assert opened == (1 if i in diverging_turns else 0), i
        held = sum(r.sequence <= len(previous_feed) for r in segment)
        extra = stray if i in diverging_turns else 0
        assert len(records) - len(previous_feed) == len(messages) - held + extra, i
        previous_feed = records
    payloads = openers(desk.log[-1][0])
    assert all(p["type"] == "tarnel.conversation_segment" and p["v"] == 2 for p in payloads)
    if where is not None:
        assert [(p["type"], p["v"], p["previous_from"], p["previous_through"], p["kept"]) for p in payloads] == [
            ("tarnel.conversation_segment", 2, *w) for w in where]
    assert len({r.message_id for r in desk.log[-1][0]}) == len(desk.log[-1][0])


def in_memory_desk(definition=DESK, fault=None):
    def make(server, interposed):
        context = te.InMemoryContextStore() if interposed else None
        return Desk(server, te.InMemoryCheckpointStore(), context, definition=definition,
                    fault=fault() if fault else None)
    return make


def cancelled(desk, text):
    """Cancels an awaitable run while its AfterProviderResponse hook runs;
    the hook returns once the run's token carries the cancel."""
    config = desk.config(text)
    config.cancel_token = token = te.CancelToken()

    async def main():
        run = desk.engine.run_async(config)
        await asyncio.get_running_loop().run_in_executor(None, desk.fault.entered.wait, 10)
        run.cancel()
        with pytest.raises(asyncio.CancelledError):
            await run
        deadline = time.monotonic() + 10
        while not token.is_cancelled() and time.monotonic() < deadline:
            await asyncio.sleep(0.001)
        desk.fault.release.set()
    asyncio.run(main())


def blocked(desk, text):
    with pytest.raises(te.HookBoundaryBlocked, match="refused"):
        desk.turn(text)


# (phase, action, how the turn ends, where the feed diverged: previous from,
# through and kept). The reply of the turn's first model call is recorded,
# then refused or cut off; a refused result holds the turn's last reply.
HOOK_FAULTS = {
    "reply refused": (P.AfterProviderResponse, refuse, blocked, (1, 4, 3)),
    "result refused": (P.BeforeTerminalPublication, refuse, blocked, (1, 8, 7)),
    "cancelled in the reply's hook": (P.AfterProviderResponse, hold, cancelled, (1, 4, 3)),
}


@pytest.mark.parametrize("case", sorted(HOOK_FAULTS))
def test_a_turn_stopped_after_its_reply_resumes_with_the_graphs_conversation(case):
    phase, action, stop, where = HOOK_FAULTS[case]

    def scenario(desk):
        desk.turn(TURNS[0])
        desk.fault.armed = True
        stop(desk, TURNS[1])
        desk.resume()
        for text in TURNS[2:]:
            desk.turn(text)

    desk = compare(scenario, in_memory_desk(fault=lambda: Fault(phase, action)))
    assert_feed_follows(desk, {1}, [where], stray=1)


CHILD = """
import json, sys
sys.path[:0] = json.loads(sys.argv[1])
from test_diverged_conversations import killed_turn
killed_turn(*json.loads(sys.argv[2]))
"""


def sqlite_desk(server, directory, interposed, fault=None):
    stand_in = types.SimpleNamespace(base_url=server.base_url)
    context = sqlite_context_store(stand_in, directory) if interposed else None
    receipts = te.SQLiteProviderDispatchReceiptStore(str(directory / "receipts.db")) if interposed else None
    return Desk(stand_in, te.SqliteCheckpointStore(str(directory / "cp.db")), context, receipts, fault=fault)


def killed_turn(base_url, directory, interposed):
    """In a child process: a first turn, then a second whose process dies
    once the reply of its first model call is recorded."""
    desk = sqlite_desk(types.SimpleNamespace(base_url=base_url), pathlib.Path(directory), interposed,
                       Fault(P.AfterProviderResponse, die))
    desk.turn(TURNS[0])
    desk.fault.armed = True
    desk.turn(TURNS[1])


def test_a_process_killed_after_the_reply_resumes_in_another_with_the_graphs_conversation(tmp_path):
    def make(server, interposed):
        directory = tmp_path / ("interposed" if interposed else "direct")
        directory.mkdir()
        child = subprocess.run(
            [sys.executable, "-c", CHILD, json.dumps([str(HERE), str(HERE.parents[1] / "examples")]),
             json.dumps([server.base_url, str(directory), interposed])], capture_output=True, text=True, timeout=60)
        assert child.returncode == 3, child.stderr
        desk = sqlite_desk(server, directory, interposed)
        desk.before = desk.feed()
        return desk

    def scenario(desk):
        desk.resume()
        for text in TURNS[2:]:
            desk.turn(text)

    desk = compare(scenario, make)
    # The dead process's turns: the first turn, then the reply it recorded.
    assert [record_view(r)[0] for r in desk.feed()[:4]] == ["user", "assistant", "user", "assistant"]
    assert_feed_follows(desk, {0}, [(1, 4, 3)])


def test_a_graph_that_trims_its_conversation_sends_what_it_keeps():
    def scenario(desk):
        for text in TURNS[:3]:
            desk.turn(text)

    desk = compare(scenario, in_memory_desk(TRIMMED))
    # The second and third turns each start from their own user message.
    assert [len(m) for _, m in desk.log] == [2, 6, 2]
    assert_feed_follows(desk, {1, 2}, [(1, 2, 0), (3, 8, 0)])


def input_checkpoint_of_second_turn(desk):
    history = desk.engine.get_state_history("t")
    return [c for c in history if c.metadata["source"] == "input"][0].id


def travel(desk, how):
    """Takes thread "t" back to before the second turn's reply."""
    if how == "resume_from":
        result = desk.engine.resume_from(te.RunConfig(thread_id="t"), input_checkpoint_of_second_turn(desk), None,
                                         te.RunMetadata(run_id="r", owner_scope=OWNER))
        desk.settled(result)
    elif how == "update_state":
        desk.engine.update_state("t", [te.ChannelWrite("messages", desk.messages()[:2],
                                                       te.ChannelWrite.Mode.OVERWRITE)])
    else:
        # A thread started again under an id whose checkpoints were deleted:
        # its feed still holds its old conversation.
        desk.checkpoints.delete_thread("t")
        desk.engine.fork("u", "t")


# Where the feed of "t" (eight records after two turns) diverged: from,
# through, and the messages the new conversation kept.
TRAVELS = {"resume_from": (1, 8, 3), "update_state": (1, 8, 2), "fork": (1, 8, 2)}
LATER = ["Order B-2002 please", "Thanks", "Bye"]


@pytest.mark.parametrize("how", sorted(TRAVELS))
def test_time_travel_sends_the_conversation_of_the_checkpoint_it_continues(how):
    def scenario(desk):
        if how == "fork":
            desk.turn(TURNS[0], thread="u")
        desk.turn(TURNS[0])
        desk.turn(TURNS[1])
        desk.log.clear()
        desk.before = desk.feed()
        travel(desk, how)
        for text in LATER[1 if how == "resume_from" else 0:]:
            desk.turn(text)

    desk = compare(scenario, in_memory_desk())
    assert len(desk.log) == 3
    assert_feed_follows(desk, {0}, [TRAVELS[how]])
