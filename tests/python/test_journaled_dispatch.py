"""Journaled dispatch from Python: the controlled provider's journal over the
scripted model on loopback, the interposition controller's turn (new
messages, hooks, budget, feed) and the strict profile's refusals. Request
counts on the server prove that a refusal sends nothing."""

import gc
import json

import pytest

import tarnel_engine as te
from context_helpers import artifact, epoch
from journal_helpers import (FEED, KEY, MODEL, OWNER, PATH, RecordingStore, Recorder, ScriptedLLMServer, Ticker,
                             feed_texts, keyed_provider, provider_phase_runtime, request, strict_epoch,
                             sqlite_context_store, user)

CONSUMED = "Prepared provider request has already been consumed"
S = te.ProviderDispatchState
R = te.ProviderRole


@pytest.fixture
def server():
    with ScriptedLLMServer() as s:
        yield s


def assembled(provider, store=None, owner=OWNER, ep=None, *messages):
    store = store or te.InMemoryContextStore()
    return te.RuntimeTurnAssembler(store).assemble(provider, owner, ep or epoch(), request(provider, *messages))


# ----- the controlled provider's journal

def test_a_dispatch_is_persisted_before_it_is_sent_then_settled(server):
    provider = keyed_provider(server)
    store = RecordingStore(server)
    controlled = te.ControlledProvider(provider, store, "binding-1")
    prepared, receipt = assembled(provider)
    outcome = controlled.dispatch_prepared("d-1", receipt, prepared)

    assert outcome.text == "Happy to help! Which order is this about?"
    assert len(server.requests) == 1
    (persist,) = store.persisted()
    assert persist[1] == "d-1" and persist[3] == 0  # journaled while the server had seen nothing
    (settled,) = store.settled()
    assert [c[0] for c in store.calls] == ["persist", "settle"]
    assert (settled.dispatch_id, settled.dispatch_receipt_id) == ("d-1", persist[2])
    assert settled.state == S.Succeeded and settled.error == ""
    assert settled.response_digest.startswith("sha256:")
    assert json.loads(store.texts[0])["guarantee_profile"] == "Recorded"
    assert store.inner.state("d-1") == S.Succeeded

    # The same id again is refused before anything is prepared or sent,
    # whatever the journal holds for it.
    again, again_receipt = assembled(provider)
    with pytest.raises(ValueError, match="already journaled; it is never sent twice"):
        controlled.dispatch_prepared("d-1", again_receipt, again)
    with pytest.raises(ValueError, match="already journaled"):
        controlled.dispatch("d-1", receipt, request(provider))
    assert len(server.requests) == 1


def test_a_sqlite_journal_refuses_an_old_id_after_a_restart(server, tmp_path):
    provider = keyed_provider(server)
    path = str(tmp_path / "journal.db")
    first = te.ControlledProvider(provider, te.SQLiteProviderDispatchReceiptStore(path), "binding-1")
    prepared, receipt = assembled(provider)
    first.dispatch_prepared("d-restart", receipt, prepared)
    del first
    gc.collect()

    reopened = te.SQLiteProviderDispatchReceiptStore(path)
    assert reopened.state("d-restart") == S.Succeeded
    controlled = te.ControlledProvider(provider, reopened, "binding-1")
    prepared, receipt = assembled(provider)
    with pytest.raises(ValueError, match="never sent twice"):
        controlled.dispatch_prepared("d-restart", receipt, prepared)
    assert len(server.requests) == 1


@pytest.mark.parametrize("reply, state, error", [
    ({"status": 400, "body": json.dumps({"error": {"message": f"bad request for key {KEY}"}})},
     S.Failed, "InvalidRequest: "),
    ({"close": True}, S.ReconciliationRequired, ""),
    (None, S.Succeeded, None),
], ids=["400", "closed-before-head", "success"])
def test_the_outcome_settles_the_journal(server, reply, state, error):
    if reply is not None:
        server._server.script(PATH, reply)
    provider = keyed_provider(server)
    store = RecordingStore()
    prepared, receipt = assembled(provider)
    outcome = te.ControlledProvider(provider, store, "binding-1").dispatch_prepared("d-x", receipt, prepared)
    (settled,) = store.settled()
    assert settled.state == state
    assert store.inner.state("d-x") == state
    assert KEY not in settled.error and KEY not in settled.serialize_canonical()
    if state == S.Succeeded:
        assert settled.error == "" and settled.response_digest
    else:
        failure = outcome.failure.error
        assert settled.response_digest == ""
        assert settled.error == f"{failure.kind.name}: {failure.safe_message}"
        assert settled.error.startswith(error)


def test_a_consumed_handle_is_refused_and_stays_consumed(server):
    provider = keyed_provider(server)
    controlled = te.ControlledProvider(provider, te.InMemoryProviderDispatchReceiptStore(), "b")
    prepared, receipt = assembled(provider)
    controlled.dispatch_prepared("d-a", receipt, prepared)
    with pytest.raises(RuntimeError) as info:
        controlled.dispatch_prepared("d-b", receipt, prepared)
    assert str(info.value) == CONSUMED

    # A dispatch that fails still consumes: here the receipt describes
    # another request, which is refused before anything is journaled.
    other, _ = assembled(provider)
    _, mismatched = assembled(provider, None, OWNER, None, user("something else"))
    with pytest.raises(ValueError, match="not the one the assembly receipt describes"):
        controlled.dispatch_prepared("d-c", mismatched, other)
    with pytest.raises(RuntimeError) as info:
        te.RuntimeTurnAssembler.estimate_input_tokens(other)
    assert str(info.value) == CONSUMED
    with pytest.raises(ValueError, match="dispatch id"):
        controlled.dispatch_prepared("", receipt, assembled(provider)[0])
    assert len(server.requests) == 1


def test_dispatch_copies_its_request_and_lets_python_run(server):
    server._server.script(PATH, {"status": 200, "delay_ms": 300, "headers": {"content-type": "application/json"},
                                 "body": json.dumps({"id": "c", "object": "chat.completion", "created": 1,
                                                     "model": MODEL, "choices": [
                                                         {"index": 0, "finish_reason": "stop",
                                                          "message": {"role": "assistant", "content": "ok"}}]})})
    provider = keyed_provider(server)
    controlled = te.ControlledProvider(provider, te.InMemoryProviderDispatchReceiptStore(), "b")
    req = request(provider, user("keep me", "u-1"))
    _, receipt = assembled(provider)
    with Ticker() as ticker:
        outcome = controlled.dispatch("d-copy", receipt, req)
    assert outcome.text == "ok" and ticker.count > 5
    assert [(m.id, m.parts[0].value) for m in req.messages] == [("u-1", "keep me")]


def test_the_controlled_provider_keeps_its_provider_and_store_alive(server):
    controlled = te.ControlledProvider(keyed_provider(server), RecordingStore(), "b")
    gc.collect()
    provider = keyed_provider(server)
    prepared, receipt = assembled(provider)
    assert controlled.dispatch_prepared("d-k", receipt, prepared).text
    with pytest.raises(ValueError):
        te.ControlledProvider(None, te.InMemoryProviderDispatchReceiptStore(), "b")
    with pytest.raises(ValueError):
        te.ControlledProvider(provider, None, "b")


# ----- the interposition controller's turn

def controller(server, store=None, receipts=None, **kwargs):
    made = te.RuntimeInterpositionController(keyed_provider(server), store or te.InMemoryContextStore(),
                                             receipts or RecordingStore(), "binding-1", **kwargs)
    return made


def test_invoke_appends_new_messages_and_the_reply_once(server):
    store, receipts = te.InMemoryContextStore(), RecordingStore(server)
    ctl = controller(server, store, receipts)
    assert not ctl.active
    ctl.activate(OWNER, epoch())
    assert ctl.active
    provider = keyed_provider(server)
    first = ctl.invoke(request(provider, user("Hello there")))
    assert len(receipts.persisted()) == 1 and receipts.settled()[0].state == S.Succeeded
    assert feed_texts(store) == [(R.User, "Hello there", te.RuntimeTrustClass.UntrustedInput),
                                 (R.Assistant, first.text, te.RuntimeTrustClass.ModelOutput)]
    # The conversation comes back whole: only what is new is appended and sent.
    resent = [user("Hello there"), *first.messages, user("Order A-1001 please")]
    ctl.invoke(request(provider, *resent))
    assert [t for _, t, _ in feed_texts(store)][2] == "Order A-1001 please" and len(feed_texts(store)) == 4
    sent = json.loads(server.requests[1]["body"])["messages"]
    assert [m["role"] for m in sent] == ["user", "assistant", "user"]
    assert len(receipts.persisted()) == 2
    ctl.clear()
    assert not ctl.active
    with pytest.raises(RuntimeError, match="runtime interposition is not active"):
        ctl.invoke(request(provider))
    assert len(server.requests) == 2


def test_a_budget_block_or_a_failed_closed_hook_writes_and_sends_nothing(server):
    store, receipts = te.InMemoryContextStore(), RecordingStore()
    provider = keyed_provider(server)
    tight = controller(server, store, receipts, max_input_tokens=10)
    tight.activate(OWNER, epoch())
    with pytest.raises(te.ContextBudgetBlocked, match="mandatory input needs"):
        tight.invoke(request(provider))

    def refuse(event_type, data):
        if event_type == "BeforeProviderRequest":
            raise ValueError("no provider today")
    gated = controller(server, store, receipts)
    rec = Recorder(refuse)
    gated.set_hook_runtime(provider_phase_runtime(rec))
    gated.activate(OWNER, epoch())
    with pytest.raises(te.HookBoundaryBlocked, match="failed closed at BeforeProviderRequest: ValueError"):
        gated.invoke(request(provider, user("hi", "u-7")))
    assert server.requests == [] and receipts.calls == [] and feed_texts(store) == []
    (admitted,) = rec.of("MessageAdmitted")
    assert admitted["message_id"] == "u-7" and admitted["trust"] == "UntrustedInput" and admitted["feed_id"] == "feed"
    (before,) = rec.of("BeforeProviderRequest")
    assert before["model"] == MODEL and before["estimated_input_tokens"] > 0 and len(before["dispatch_id"]) == 32


def test_a_reply_its_hook_refused_never_becomes_history(server):
    def refuse(event_type, data):
        if event_type == "AfterProviderResponse":
            raise ValueError("not this reply")
    store, receipts = te.InMemoryContextStore(), RecordingStore()
    ctl = controller(server, store, receipts)
    ctl.set_hook_runtime(provider_phase_runtime(Recorder(refuse)))
    ctl.activate(OWNER, epoch())
    provider = keyed_provider(server)
    with pytest.raises(te.HookBoundaryBlocked, match="failed closed at AfterProviderResponse: ValueError"):
        ctl.invoke(request(provider, user("Order A-1001 please")))
    assert receipts.settled()[0].state == S.Succeeded  # paid for, journaled, refused
    ctl.set_hook_runtime(None)
    second = ctl.invoke(request(provider, user("Thanks")))
    # The next request carries the earlier question, never the refused reply.
    sent = json.loads(server.requests[1]["body"])["messages"]
    assert [(m["role"], m["content"]) for m in sent] == [("user", "Order A-1001 please"), ("user", "Thanks")]
    assert [(role, text) for role, text, _ in feed_texts(store)] == [
        (R.User, "Order A-1001 please"), (R.User, "Thanks"), (R.Assistant, second.text)]


def test_each_provider_phase_hook_fires_once_per_invoke(server):
    rec = Recorder()
    ctl = controller(server)
    ctl.set_hook_runtime(provider_phase_runtime(rec))
    ctl.activate(OWNER, epoch())
    with Ticker() as ticker:
        ctl.invoke(request(keyed_provider(server)))
    assert ticker.count > 0
    assert [t for t, _ in rec.calls] == ["MessageAdmitted", "BeforeProviderRequest", "AfterProviderResponse"]
    before, after = rec.of("BeforeProviderRequest")[0], rec.of("AfterProviderResponse")[0]
    assert after["dispatch_id"] == before["dispatch_id"] and after["state"] == "Succeeded"
    assert after["status"] == "Succeeded" and after["response_digest"].startswith("sha256:")
    ctl.set_hook_runtime(None)


class Silent(RecordingStore):
    """Journals as RecordingStore does, but its method `silent` answers None."""

    def __init__(self, server, silent):
        super().__init__(server)
        self.silent = silent

    def persist(self, receipt):
        answer = super().persist(receipt)
        return None if self.silent == "persist" else answer

    def settle(self, dispatch_id, outcome):
        answer = super().settle(dispatch_id, outcome)
        return None if self.silent == "settle" else answer


# A store answering None fails the call it serves with a RuntimeError that
# names the method, not with a TypeError blaming the caller's arguments.
@pytest.mark.parametrize("silent, sent", [("persist", 0), ("settle", 1)])
@pytest.mark.parametrize("entry", ["dispatch_prepared", "invoke"])
def test_a_python_store_answering_none_fails_the_call_it_serves(server, entry, silent, sent):
    store, provider = Silent(server, silent), keyed_provider(server)
    if entry == "invoke":
        ctl = controller(server, receipts=store)
        ctl.activate(OWNER, epoch())
        call = lambda: ctl.invoke(request(provider))  # noqa: E731
    else:
        prepared, receipt = assembled(provider)
        controlled = te.ControlledProvider(provider, store, "binding-1")
        call = lambda: controlled.dispatch_prepared("d-1", receipt, prepared)  # noqa: E731
    with pytest.raises(RuntimeError, match=rf"NoneType.*DurableProviderDispatchReceiptStore\.{silent}\(\)"):
        call()
    assert len(server.requests) == sent
    assert [c[0] for c in store.calls] == ["persist", "settle"][:sent + 1]


def test_controller_arguments():
    with pytest.raises(ValueError):
        te.RuntimeInterpositionController(None, te.InMemoryContextStore(), te.InMemoryProviderDispatchReceiptStore(), "b")
    provider = te.SchemaProvider(te.load_provider_descriptor(json.dumps({
        "version": 1, "id": "x", "revision": 1, "family": "openai.chat", "base_url": "http://127.0.0.1:9/v1"})))
    with pytest.raises(ValueError):
        te.RuntimeInterpositionController(provider, None, te.InMemoryProviderDispatchReceiptStore(), "b")
    ctl = te.RuntimeInterpositionController(provider, te.InMemoryContextStore(),
                                            te.InMemoryProviderDispatchReceiptStore(), "b")
    with pytest.raises(TypeError):
        ctl.activate(owner_id=OWNER, epoch=epoch())
    with pytest.raises(TypeError):
        te.RuntimeInterpositionController(provider, te.InMemoryContextStore(),
                                          te.InMemoryProviderDispatchReceiptStore(), "b", -1)


# ----- the strict profile

def profile(server, tmp_path, runtime=None, **kwargs):
    return te.StrictRuntimeProfile(keyed_provider(server), sqlite_context_store(server, tmp_path),
                                   te.SQLiteProviderDispatchReceiptStore(str(tmp_path / "receipts.db")),
                                   runtime or provider_phase_runtime(Recorder()), "binding-1", 0, **kwargs)


def test_the_strict_profile_refuses_before_anything_is_sent(server, tmp_path):
    skill = artifact("be exact", te.ContextArtifactKind.HardConstraint)
    strict = profile(server, tmp_path, required_context_artifact_ids=[skill.id])
    strict.context_store.put_artifact(OWNER, skill)
    provider = keyed_provider(server)
    strict.activate(OWNER, epoch([skill]))
    with pytest.raises(RuntimeError, match="needs a Strict context epoch"):
        strict.invoke(request(provider))
    strict.activate(OWNER, strict_epoch())
    with pytest.raises(RuntimeError, match="required context artifact"):
        strict.invoke(request(provider))
    assert server.requests == [] and feed_texts(strict.context_store) == []
    strict.activate(OWNER, strict_epoch([skill]))
    assert strict.invoke(request(provider)).text
    body = json.loads(server.requests[0]["body"])
    assert any("be exact" in json.dumps(m) for m in body["messages"])
    assert len(feed_texts(strict.context_store)) == 2


def test_strict_profile_arguments_and_properties(server, tmp_path):
    runtime = provider_phase_runtime(Recorder())
    strict = profile(server, tmp_path, runtime)
    assert isinstance(strict.context_store, te.SQLiteContextStore)
    assert isinstance(strict.dispatch_store, te.SQLiteProviderDispatchReceiptStore)
    assert strict.hooks is runtime
    assert isinstance(strict.interposition, te.RuntimeInterpositionController)
    assert not strict.active and not strict.interposition.active
    strict.activate(OWNER, strict_epoch())
    assert strict.active and strict.interposition.active
    assert te.StrictRuntimeProfile.invoke.__doc__.strip().endswith(
        "Invoke through this profile's strict context, Hook, and receipt boundary.")
    provider = keyed_provider(server)
    receipts = te.SQLiteProviderDispatchReceiptStore(str(tmp_path / "r2.db"))
    with pytest.raises(TypeError):
        te.StrictRuntimeProfile(provider, te.InMemoryContextStore(), receipts, runtime, "b", 0)
    with pytest.raises(TypeError):
        te.StrictRuntimeProfile(provider, strict.context_store, receipts, runtime, "b", 1.5)
    for nulls in [(None, strict.context_store, receipts, runtime), (provider, None, receipts, runtime),
                  (provider, strict.context_store, None, runtime), (provider, strict.context_store, receipts, None)]:
        with pytest.raises(ValueError):
            te.StrictRuntimeProfile(*nulls, "b", 0)


def test_a_strict_journal_records_the_strict_guarantee(server, tmp_path):
    store = RecordingStore()
    strict = te.StrictRuntimeProfile(keyed_provider(server), sqlite_context_store(server, tmp_path), store,
                                     provider_phase_runtime(Recorder()), "binding-1", 0)
    strict.activate(OWNER, strict_epoch())
    strict.invoke(request(keyed_provider(server)))
    receipt_id = store.persisted()[0][2]
    assert store.settled()[0].dispatch_receipt_id == receipt_id
    assert json.loads(store.texts[0])["guarantee_profile"] == "Strict"
    assert strict.dispatch_store is store
