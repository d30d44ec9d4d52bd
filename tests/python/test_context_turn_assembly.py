"""Turn assembly from a context store and an epoch, offline: the window check,
the live tail, new messages, artifact placement, the token limit and the
receipt's description of the prepared request."""

import json
import weakref
import gc

import pytest

from context_helpers import artifact, epoch
from tarnel_engine import _tarnel as t

CONSUMED = "Prepared provider request has already been consumed"
OWNER = "tenant"
FEED = t.ContextStoreFeed(OWNER, "feed")
DESCRIPTOR = ('{"version": 1, "id": "local-chat", "revision": 3, "family": "openai.chat",'
              ' "base_url": "http://127.0.0.1:9/v1"}')


@pytest.fixture
def provider():
    return t.SchemaProvider(t.load_provider_descriptor(DESCRIPTOR))


def msg(role, text, mid=""):
    return t.ProviderMessage(role, [t.Text(text)], mid)


def fill(store, messages):
    head = None
    for k, m in enumerate(messages, 1):
        data = t.RuntimeHistoryRecordData()
        data.feed_id, data.sequence, data.message_id, data.message = "feed", k, m.id or f"h{k}", m
        data.trust = t.RuntimeTrustClass.ModelOutput if m.role == t.ProviderRole.Assistant else t.RuntimeTrustClass.UntrustedInput
        data.predecessor_id = head
        rec = t.RuntimeHistoryRecord.create(data)
        assert store.append_history(FEED, rec, head) == t.ContextStoreAppendResult.Appended
        head = rec.id


def sent(handle):
    return json.loads(handle.encoded_body)["messages"]


def texts(handle):
    return [(m["role"], m["content"] if isinstance(m["content"], str) else m["content"][0]["text"]) for m in sent(handle)]


@pytest.fixture(params=["memory", "sqlite"])
def store(request, tmp_path):
    return t.InMemoryContextStore() if request.param == "memory" else t.SQLiteContextStore(str(tmp_path / "a.db"))


def history(store):
    fill(store, [msg(t.ProviderRole.User, "first", "u1"), msg(t.ProviderRole.Assistant, "reply", "a1"),
                 msg(t.ProviderRole.System, "sneaky", "s1")])


def test_assembles_window_tail_and_new_messages(store, provider):
    history(store)
    window = store.snapshot_history(FEED, 1, 2)
    ep = epoch(window=(1, 2), digest=window.digest)
    req = t.make_provider_request(provider, "m", [msg(t.ProviderRole.User, "first", "u1"),
                                                  msg(t.ProviderRole.User, "now", "u2")])
    prepared, receipt = t.RuntimeTurnAssembler(store).assemble(provider, OWNER, ep, req)
    # The live tail (sequence 3) is included; its untrusted system text goes
    # out as user text; u1 is in the feed already and is not sent twice.
    assert texts(prepared) == [("user", "first"), ("assistant", "reply"), ("user", "sneaky"), ("user", "now")]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (1, 3)
    assert receipt.message_window_digest == store.snapshot_history(FEED, 1, 3).digest
    assert receipt.context_epoch_id == ep.id
    assert receipt.estimated_input_tokens == t.RuntimeTurnAssembler.estimate_input_tokens(prepared)
    assert receipt.normalized_request_digest == t.RuntimeTurnAssembler.normalized_request_digest(prepared)
    assert not prepared.consumed


def test_a_window_that_does_not_match_is_refused(store, provider):
    history(store)
    ep = epoch(window=(1, 2), digest="sha256:" + "ab" * 32)
    req = t.make_provider_request(provider, "m", [msg(t.ProviderRole.User, "x")])
    with pytest.raises(ValueError):
        t.RuntimeTurnAssembler(store).assemble(provider, OWNER, ep, req)


def test_artifacts_are_placed_and_required_ones_checked(store, provider):
    rule = artifact("be brief", t.ContextArtifactKind.HardConstraint, placement=t.ContextPlacement.AfterLatestUser)
    note = artifact("note", t.ContextArtifactKind.DerivedContext, priority=5)
    skill = artifact("skill", t.ContextArtifactKind.RequiredSkill)
    for a in (rule, note, skill):
        store.put_artifact(OWNER, a)
    ep = epoch([rule, note, skill])
    req = t.make_provider_request(provider, "m", [msg(t.ProviderRole.User, "q")])
    prepared, receipt = t.RuntimeTurnAssembler(store, [skill.id]).assemble(provider, OWNER, ep, req)
    got = texts(prepared)
    assert got[0] == ("user", f"[context DerivedContext {note.id}]\nnote")
    assert got[1][1] == f"[context RequiredSkill {skill.id}]\nskill" and got[1][0] in ("developer", "system")
    assert got[2] == ("user", "q")
    assert got[3][1] == f"[context HardConstraint {rule.id}]\nbe brief"
    assert set(receipt.artifact_ids) == {rule.id, note.id, skill.id}
    assert receipt.required_skill_artifact_ids == [skill.id]
    with pytest.raises(ValueError):
        t.RuntimeTurnAssembler(store, [note.id]).assemble(provider, OWNER, ep, req)
    reqs = t.RuntimeContextRequirements()
    reqs.required_artifact_ids = ["sha256:" + "cd" * 32]
    with pytest.raises(ValueError):
        t.RuntimeTurnAssembler(store, 0, reqs).assemble(provider, OWNER, ep, req)
    missing = artifact("not stored")
    with pytest.raises(ValueError):
        t.RuntimeTurnAssembler(store).assemble(provider, OWNER, epoch([missing]), req)


def test_token_limit_trims_oldest_history_or_blocks(store, provider):
    fill(store, [msg(t.ProviderRole.User, "old " * 50, "u1"), msg(t.ProviderRole.Assistant, "ok", "a1")])
    ep = epoch()
    req = t.make_provider_request(provider, "m", [msg(t.ProviderRole.User, "latest")])
    full, _ = t.RuntimeTurnAssembler(store).assemble(provider, OWNER, ep, req)
    size = t.RuntimeTurnAssembler.estimate_input_tokens(full)
    trimmed, receipt = t.RuntimeTurnAssembler(store, max_input_tokens=size - 100).assemble(provider, OWNER, ep, req)
    assert texts(trimmed) == [("assistant", "ok"), ("user", "latest")]
    assert (receipt.raw_from_sequence, receipt.raw_through_sequence) == (2, 2)
    assert receipt.message_window_digest == store.snapshot_history(FEED, 2, 2).digest
    assert receipt.estimated_input_tokens <= size - 100
    with pytest.raises(t.ContextBudgetBlocked, match=r"^context budget blocked: mandatory input needs \d+ tokens, limit 10$"):
        t.RuntimeTurnAssembler(store, max_input_tokens=10).assemble(provider, OWNER, ep, req)


def test_collect_and_stream_share_the_digest(store, provider):
    ep = epoch()
    digests = []
    for mode in (t.ProviderMode.Collect, t.ProviderMode.Stream):
        req = t.make_provider_request(provider, "m", [msg(t.ProviderRole.User, "q")], mode=mode)
        prepared, receipt = t.RuntimeTurnAssembler(store).assemble(provider, OWNER, ep, req)
        digests.append(receipt.normalized_request_digest)
    assert digests[0] == digests[1]


def test_consumed_handles_and_signatures(provider):
    store = t.InMemoryContextStore()
    ref = weakref.ref(store)
    assembler = t.RuntimeTurnAssembler(store)
    del store
    gc.collect()
    assert ref() is not None  # kept alive by the assembler
    req = t.make_provider_request(provider, "m", [msg(t.ProviderRole.User, "q")])
    prepared, _ = assembler.assemble(provider, OWNER, epoch(), req)
    for _ in range(2):
        t.RuntimeTurnAssembler.estimate_input_tokens(prepared)
        t.RuntimeTurnAssembler.normalized_request_digest(prepared)
    provider.dispatch(prepared)
    for static in (t.RuntimeTurnAssembler.estimate_input_tokens, t.RuntimeTurnAssembler.normalized_request_digest):
        with pytest.raises(RuntimeError, match=f"^{CONSUMED}$"):
            static(prepared)
    with pytest.raises(TypeError):
        t.RuntimeTurnAssembler.estimate_input_tokens(prepared=prepared)
    with pytest.raises(TypeError):
        t.RuntimeTurnAssembler(ref(), max_input_tokens=-1)
    reqs = t.RuntimeContextRequirements()
    t.RuntimeTurnAssembler(ref(), 5, reqs)
    t.RuntimeTurnAssembler(ref(), ["a"], 5)
    ids = reqs.required_artifact_ids
    ids.append("x")
    assert reqs.required_artifact_ids == []
    # Lists come from sequences only, as the signatures say.
    for bad in ({"x"}, (x for x in "x"), {"x": 0}.keys(), "x"):
        for field in ("required_artifact_ids", "required_skill_artifact_ids"):
            with pytest.raises(TypeError):
                setattr(reqs, field, bad)
        with pytest.raises(TypeError):
            t.RuntimeTurnAssembler(ref(), bad, 5)
    assert reqs.required_artifact_ids == [] and reqs.required_skill_artifact_ids == []
