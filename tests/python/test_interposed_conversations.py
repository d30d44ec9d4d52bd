"""Conversations through an interposition controller, run as a user runs
them: a model -> tools -> model loop and several threads on one engine,
against the scripted model over HTTP. Every interposed request carries the
conversation the direct path sends, once; each thread keeps its own feed;
a reply is never paid for and then lost."""

import json
import threading

import pytest

import tarnel_engine as te
from context_helpers import epoch
from journal_helpers import (DESK, MODEL, OWNER, PATH, Orders, RecordingStore, ScriptedLLMServer, feed_texts,
                             keyed_provider, request, sqlite_context_store, thread_feed, user, vendor_check)

R = te.ProviderRole


@pytest.fixture
def server():
    with ScriptedLLMServer() as s:
        s._server.check = vendor_check
        yield s


def agent_engine(server):
    ctx = te.NodeContext(provider=keyed_provider(server), model=MODEL, instructions="Be brief.")
    ctx._pytools = [Orders("lookup_order"), Orders("issue_refund")]
    return te.GraphEngine.compile(DESK, ctx)


def controlled(server, store=None, receipts=None):
    controller = te.RuntimeInterpositionController(keyed_provider(server), store or te.InMemoryContextStore(),
                                                   receipts or te.InMemoryProviderDispatchReceiptStore(), "desk/v1")
    controller.activate(OWNER, epoch())
    return controller


def config(text, thread="t", form="chat"):
    cfg = te.RunConfig(thread_id=thread)
    if form == "chat":
        cfg.input = {"messages": [{"role": "user", "content": text}]}
    else:
        cfg.provider_messages = [user(text, f"{thread}-q1")]
    return cfg


def meta(owner=OWNER):
    return te.RunMetadata(run_id="run-1", owner_scope=owner)


def sent_messages(server):
    return [json.loads(r["body"])["messages"] for r in server.requests]


def thread_records(store, thread):
    feed = thread_feed(thread)
    head = store.history_head(feed).sequence
    if head == 0:
        return []
    return store.hydrate_records(store.snapshot_history(feed, 1, head))


@pytest.mark.parametrize("form", ["chat", "typed"])
def test_a_tool_loop_sends_the_direct_conversation_once_per_turn(form):
    with ScriptedLLMServer() as direct_server:
        direct_server._server.check = vendor_check
        direct = agent_engine(direct_server).run(config("Please refund order A-1001", form=form), meta())
        expected = sent_messages(direct_server)
    assert direct.status == te.RunStatus.Completed and len(expected) == 3

    with ScriptedLLMServer() as server:
        server._server.check = vendor_check
        store = te.InMemoryContextStore()
        engine = agent_engine(server)
        engine.set_runtime_interposition(controlled(server, store))
        result = engine.run(config("Please refund order A-1001", form=form), meta())
        assert result.status == te.RunStatus.Completed
        assert sent_messages(server) == expected
    assert result.output["channels"]["messages"]["value"] == direct.output["channels"]["messages"]["value"]

    # The feed holds the conversation once: user, then each reply and tool result.
    records = thread_records(store, "t")
    assert [r.message.role for r in records] == [R.User, R.Assistant, R.Tool, R.Assistant, R.Tool, R.Assistant]
    assert len({r.message_id for r in records}) == len(records)
    assert [r.trust for r in records][:3] == [te.RuntimeTrustClass.UntrustedInput, te.RuntimeTrustClass.ModelOutput,
                                              te.RuntimeTrustClass.ToolOutput]


ORDERS = {"alice": "A-1001", "bob": "B-2002", "carol": "C-3003", "dave": "D-4004"}


def test_threads_on_one_engine_never_see_each_others_conversation(server):
    store = te.InMemoryContextStore()
    engine = agent_engine(server)
    engine.set_runtime_interposition(controlled(server, store))
    start = threading.Barrier(len(ORDERS))
    results, errors = {}, []

    def serve(thread):
        try:
            start.wait()
            results[thread] = engine.run(config(f"Please refund order {ORDERS[thread]}", thread), meta())
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append((thread, e))

    workers = [threading.Thread(target=serve, args=(t,)) for t in ORDERS]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    assert errors == [] and all(r.status == te.RunStatus.Completed for r in results.values())

    bodies = [r["body"] for r in server.requests]
    assert len(bodies) == 3 * len(ORDERS)
    for body in bodies:
        assert sum(order in body for order in ORDERS.values()) == 1, body
    for thread, order in ORDERS.items():
        records = thread_records(store, thread)
        assert len(records) == 6
        assert all(other not in r.serialize_canonical()
                   for r in records for other in ORDERS.values() if other != order)
    # The epoch's own feed is left to calls from outside a run.
    assert feed_texts(store) == []


def test_a_store_that_cannot_keep_the_reply_refuses_before_sending(server, tmp_path):
    receipts = RecordingStore(server)
    store = te.SQLiteContextStore(str(tmp_path / "ctx.db"))  # no native archive
    controller = controlled(server, store, receipts)
    with pytest.raises(ValueError, match="native archive"):
        controller.invoke(request(keyed_provider(server)))
    engine = agent_engine(server)
    engine.set_runtime_interposition(controller)
    with pytest.raises(Exception, match="native archive"):
        engine.run(config("Please refund order A-1001"), meta())
    assert server.requests == [] and receipts.calls == []
    assert feed_texts(store) == [] and thread_records(store, "t") == []

    # With an archive the same call is paid once and its reply kept.
    kept = sqlite_context_store(server, tmp_path, "kept.db")
    outcome = controlled(server, kept, receipts).invoke(request(keyed_provider(server)))
    assert len(server.requests) == 1
    assert [text for _, text, _ in feed_texts(kept)] == ["Hello there", outcome.text]


def test_a_reused_reply_id_keeps_the_reply(server):
    def reusing_ids(recorded, answer=server.model):
        response = answer(recorded)
        response["body"] = response["body"].replace(f'"chatcmpl-{server.model.turns}"', '"chatcmpl-1"')
        return response

    server._server.script(PATH, reusing_ids)
    store, receipts = te.InMemoryContextStore(), RecordingStore()
    engine = agent_engine(server)
    engine.set_runtime_interposition(controlled(server, store, receipts))
    result = engine.run(config("Please refund order A-1001"), meta())
    assert result.status == te.RunStatus.Completed and len(server.requests) == 3
    assert [o.state for o in receipts.settled()] == [te.ProviderDispatchState.Succeeded] * 3
    records = thread_records(store, "t")
    replies = [r for r in records if r.message.role == R.Assistant]
    assert [r.message.id for r in replies] == ["chatcmpl-1"] * 3
    dispatches = [c[1] for c in receipts.persisted()]
    assert [r.message_id for r in replies] == ["chatcmpl-1", f"{dispatches[1]}/out/0", f"{dispatches[2]}/out/0"]
    assert replies[-1].message.parts[0].value.startswith("Done: refunded")
