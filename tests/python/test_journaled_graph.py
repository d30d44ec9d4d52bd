"""Graph runs with journaled dispatch: a built-in llm_call routed through an
interposition controller (installed directly or by attaching a strict
profile) journals each model call and grows its thread's feed, also once Python has
dropped every reference to the controller, profile and stores; budget and
hook blocks end the run at once; None restores direct calls."""

import gc
import json

import pytest

import tarnel_engine as te
from context_helpers import epoch
from journal_helpers import (FEED, MODEL, OWNER, RecordingStore, Recorder, ScriptedLLMServer, feed_texts,
                             keyed_provider, provider_phase_runtime, request, sqlite_context_store, strict_epoch,
                             thread_feed)

R = te.ProviderRole


@pytest.fixture
def server():
    with ScriptedLLMServer() as s:
        yield s


def engine_for(server, retries=0):
    definition = {"schema_version": 1, "name": "journaled",
                  "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": {"agent": {"type": "llm_call", "retry_policy": {"max_retries": retries}}},
                  "edges": [{"from": "__start__", "to": "agent"}]}
    ctx = te.NodeContext(provider=keyed_provider(server), model=MODEL, instructions="Be brief.")
    return te.GraphEngine.compile(definition, ctx)


def ask(text, thread="t", stream_mode=te.StreamMode.ALL, **fields):
    config = te.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": text}]},
                          stream_mode=stream_mode)
    for name, value in fields.items():
        setattr(config, name, value)
    return config


def meta(owner=OWNER):
    return te.RunMetadata(run_id="run-1", owner_scope=owner)


def test_an_installed_controller_journals_every_call_and_outlives_python(server):
    engine = engine_for(server)
    store, receipts = te.InMemoryContextStore(), RecordingStore(server)
    controller = te.RuntimeInterpositionController(keyed_provider(server), store, receipts, "binding-1")
    controller.activate(OWNER, epoch())
    engine.set_runtime_interposition(controller)
    rec = Recorder()
    engine.set_hook_runtime(provider_phase_runtime(rec))
    result = engine.run(ask("Hello there"), meta())
    reply = result.output["channels"]["messages"]["value"][-1]["content"]
    assert feed_texts(store, thread_feed("t")) == [(R.User, "Hello there", te.RuntimeTrustClass.UntrustedInput),
                                                   (R.Assistant, reply, te.RuntimeTrustClass.ModelOutput)]
    assert [c[0] for c in receipts.calls] == ["persist", "settle"]
    # The graph admits its input itself; each provider phase fires once, from the controller.
    assert [t for t, _ in rec.calls] == ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse"]
    before = rec.of("BeforeProviderRequest")[0]
    assert before["node"] == "agent" and before["thread_id"] == "t" and before["step"] == 0
    assert before["dispatch_id"] == receipts.persisted()[0][1]
    assert [o.text for o in result.provider_outcomes] == [reply]
    assert result.usage.output_total.value > 0

    # Nothing in Python refers to the controller or its stores any more but
    # the engine: the next turn is still journaled, into its thread's feed.
    del controller, receipts
    gc.collect()
    engine.run(ask("Order A-1001 please", thread="t2"), meta())
    assert [t for _, t, _ in feed_texts(store, thread_feed("t2"))][0] == "Order A-1001 please"
    assert len(feed_texts(store, thread_feed("t2"))) == 2 and len(feed_texts(store, thread_feed("t"))) == 2

    engine.set_runtime_interposition(None)
    engine.run(ask("Direct now", thread="t3"), meta())
    assert feed_texts(store, thread_feed("t3")) == [] and len(server.requests) == 3


def test_an_attached_profile_keeps_working_after_python_lets_go(server, tmp_path):
    engine = engine_for(server)
    rec = Recorder()
    profile = te.StrictRuntimeProfile(keyed_provider(server), sqlite_context_store(server, tmp_path),
                                      te.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db")),
                                      provider_phase_runtime(rec), "binding-1", 0)
    profile.activate(OWNER, strict_epoch())
    profile.attach(engine)
    del profile
    gc.collect()
    engine.run(ask("Hello there"), meta())
    engine.run(ask("Order A-1001 please", thread="t2"), meta())
    assert len(server.requests) == 2
    assert [t for t, _ in rec.calls] == ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse"] * 2
    after = rec.of("AfterProviderResponse")
    assert [a["state"] for a in after] == ["Succeeded", "Succeeded"]

    reopened = sqlite_context_store(server, tmp_path)
    assert [[t for _, t, _ in feed_texts(reopened, thread_feed(thread))][0] for thread in ("t", "t2")] == [
        "Hello there", "Order A-1001 please"]
    journal = te.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db"))
    assert [journal.state(a["dispatch_id"]) for a in after] == [te.ProviderDispatchState.Succeeded] * 2


def test_a_profiles_controller_installed_by_hand_outlives_the_profile(server, tmp_path):
    engine = engine_for(server)
    journal_path = str(tmp_path / "receipts.db")
    profile = te.StrictRuntimeProfile(keyed_provider(server), sqlite_context_store(server, tmp_path),
                                      te.SQLiteProviderDispatchReceiptStore(journal_path),
                                      provider_phase_runtime(Recorder()), "binding-1", 0)
    profile.activate(OWNER, strict_epoch())
    engine.set_runtime_interposition(profile.interposition)
    del profile
    gc.collect()
    engine.run(ask("Hello there"), meta())
    assert len(server.requests) == 1
    assert [t for _, t, _ in feed_texts(sqlite_context_store(server, tmp_path), thread_feed("t"))][0] == "Hello there"


@pytest.mark.parametrize("block", ["budget", "hook"])
def test_budget_and_hook_blocks_end_the_run_unretried(server, block):
    engine = engine_for(server, retries=2)
    store, receipts = te.InMemoryContextStore(), RecordingStore()
    controller = te.RuntimeInterpositionController(keyed_provider(server), store, receipts, "binding-1",
                                                   max_input_tokens=10 if block == "budget" else 0)
    controller.activate(OWNER, epoch())
    engine.set_runtime_interposition(controller)
    rec = Recorder(lambda event_type, data: 1 / 0 if event_type == "BeforeProviderRequest" else None)
    if block == "hook":
        engine.set_hook_runtime(provider_phase_runtime(rec))
    expected = te.ContextBudgetBlocked if block == "budget" else te.HookBoundaryBlocked
    with pytest.raises(expected):
        engine.run(ask("Hello there"), meta())
    assert server.requests == [] and receipts.calls == [] and feed_texts(store, thread_feed("t")) == []
    assert len(rec.of("BeforeProviderRequest")) == (1 if block == "hook" else 0)


@pytest.mark.parametrize("case, refusal", [("inactive", "not active"), ("other-owner", "another owner"),
                                           ("windowed-epoch", "history window")])
def test_a_controller_in_the_path_fails_closed(server, case, refusal):
    engine = engine_for(server)
    store = te.InMemoryContextStore()
    controller = te.RuntimeInterpositionController(keyed_provider(server), store,
                                                   te.InMemoryProviderDispatchReceiptStore(), "binding-1")
    if case == "other-owner":
        controller.activate("someone-else", epoch())
    if case == "windowed-epoch":
        # A window names history of the epoch's own feed; a thread has its own.
        controller.activate(OWNER, epoch())
        controller.invoke(request(keyed_provider(server)))
        window = store.snapshot_history(FEED, 1, 2)
        controller.activate(OWNER, epoch(window=(1, 2), digest=window.digest))
        server.requests.clear()
    engine.set_runtime_interposition(controller)
    with pytest.raises(RuntimeError, match=refusal):
        engine.run(ask("Hello there"), meta())
    assert server.requests == [] and feed_texts(store, thread_feed("t")) == []


def test_a_model_token_budget_stops_at_a_safe_point_before_journaling(server):
    engine = engine_for(server)
    receipts, store = RecordingStore(), te.InMemoryContextStore()
    controller = te.RuntimeInterpositionController(keyed_provider(server), store, receipts, "binding-1")
    controller.activate(OWNER, epoch())
    engine.set_runtime_interposition(controller)
    usage = te.UsageAccumulator()
    result = engine.run(ask("Hello there", model_token_budget=5, usage=usage), meta())
    assert result.status == te.RunStatus.SafePoint
    assert server.requests == [] and receipts.calls == [] and usage.authority_snapshot().reserved == 0
    assert feed_texts(store, thread_feed("t")) == []


def test_token_events_still_stream_through_the_controller(server):
    engine = engine_for(server)
    controller = te.RuntimeInterpositionController(keyed_provider(server), te.InMemoryContextStore(),
                                                   te.InMemoryProviderDispatchReceiptStore(), "binding-1")
    controller.activate(OWNER, epoch())
    engine.set_runtime_interposition(controller)
    tokens = []
    result = engine.run_stream(ask("Hello there", stream_mode=te.StreamMode.TOKENS),
                               lambda e: tokens.append(e.data["text"]))
    assert "".join(tokens) == result.output["channels"]["messages"]["value"][-1]["content"]
    assert json.loads(server.requests[0]["body"]).get("stream") is True


def test_a_nested_llm_call_goes_through_the_parents_controller(server):
    inner = {"schema_version": 1, "name": "inner", "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": {"agent": {"type": "llm_call"}}, "edges": [{"from": "__start__", "to": "agent"}]}
    outer = dict(inner, name="outer", nodes={"nested": {"type": "subgraph", "config": {"graph": inner}}},
                 edges=[{"from": "__start__", "to": "nested"}])
    engine = te.GraphEngine.compile(outer, te.NodeContext(provider=keyed_provider(server), model=MODEL))
    store, receipts = te.InMemoryContextStore(), RecordingStore()
    controller = te.RuntimeInterpositionController(keyed_provider(server), store, receipts, "binding-1")
    controller.activate(OWNER, epoch())
    engine.set_runtime_interposition(controller)
    engine.run(ask("Hello there"), meta())
    # The nested run is a thread of its own ("t::nested"), with its own feed.
    assert [c[0] for c in receipts.calls] == ["persist", "settle"]
    assert len(feed_texts(store, thread_feed("t%3A%3Anested"))) == 2 and feed_texts(store, thread_feed("t")) == []


def test_awaitable_runs_journal_through_the_controller(server):
    import asyncio

    engine = engine_for(server)
    store, receipts = te.InMemoryContextStore(), RecordingStore()
    controller = te.RuntimeInterpositionController(keyed_provider(server), store, receipts, "binding-1")
    controller.activate(OWNER, epoch())
    engine.set_runtime_interposition(controller)

    async def in_turn():
        await engine.run_async(ask("Hello there", thread="a"))
        await engine.run_async(ask("Order A-1001 please", thread="b"))
    asyncio.run(in_turn())
    # Two runs, two dispatch ids, a feed per thread: each run's turn is journaled once.
    ids = [c[1] for c in receipts.persisted()]
    assert len(ids) == 2 and len(set(ids)) == 2 and len(server.requests) == 2
    assert [len(feed_texts(store, thread_feed(t))) for t in ("a", "b")] == [2, 2]
