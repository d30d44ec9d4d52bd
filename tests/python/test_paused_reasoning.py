"""A reasoning agent whose tool round waits for a human, then goes on, as a
user runs it over each durable checkpoint store: every request the model
receives is what the same thread sends over the in-memory store (signed
thinking, thought signatures, reasoning items and refusals handed back as
the vendor sent them), whichever way the thread goes on and whichever
engine over the store takes it up. Through the interposition controller the
feed's own copy of a reply goes out even where the graph hands back only its
chat form. Where a reply's native data is truly gone (another process
without the native archive, a round another family opened), no request the
vendor refuses is sent."""

import asyncio
import base64
import json
import pathlib
import sys

import pytest

import provider_wire as wire
import sdk_wire
import tarnel_engine as te
from checkpoint_helpers import open_store, pg_database
from context_helpers import epoch
from scripted_turns import Turn, reply
from test_reasoning_tool_loop import agent_engine, resume_elsewhere
from test_wire_conformance import KEY, engine_provider

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
from mock_llm import MockServer  # noqa: E402

SIGNATURE = base64.b64encode(b"sig-1").decode()
CALL = ("call_1", "get_weather", {"city": "Paris"})
# The first reply of each case: it reasons (signed) or refuses, and asks for
# the weather; then the answer, and the answer to the thread's next message.
FIRST = {
    "anthropic.messages": Turn(text="Checking.", calls=[CALL], reasoning="mull", signature="sig-1"),
    "openai.responses": Turn(text="Checking.", calls=[CALL], reasoning="mull", signature=SIGNATURE),
    "google.generate": Turn(text="Checking.", calls=[CALL], reasoning="mull", signature=SIGNATURE),
    "openai.chat": Turn(refusal="I won't guess the weather.", calls=[CALL]),
    "google.interactions": Turn(text="Checking.", calls=[CALL], reasoning="mull", signature=SIGNATURE),
}
ANSWERS = [Turn(text="Sunny in Paris."), Turn(text="Sunny tomorrow too.")]
CONTROLS = {"anthropic.messages": {"thinking_budget": 1024}, "openai.responses": {"store": False}}


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_paused")


def vendor(family):
    """A mock answering as the family's vendor and refusing what it refuses."""
    return MockServer(check=sdk_wire.vendor_check(family, KEY))


def script(server, family, turns):
    server.script(wire.path(family), *[reply(family, t, False) for t in turns])


def sent(server):
    return [json.loads(r["body"]) for r in server.requests]


def check_replayed(family, body):
    """The first reply goes back in `body` with its reasoning signed, or its
    refusal a refusal."""
    if family == "anthropic.messages":
        assert body["messages"][1]["content"][0] == {"type": "thinking", "thinking": "mull", "signature": "sig-1"}
    elif family == "google.generate":
        assert body["contents"][1]["parts"][-1]["thoughtSignature"] == SIGNATURE
    elif family == "openai.responses":
        assert [i.get("type") for i in body["input"]][1:3] == ["reasoning", "message"]
    elif family == "google.interactions":
        assert SIGNATURE in json.dumps(body)
    else:
        assert {"type": "refusal", "refusal": FIRST[family].refusal} in body["messages"][1]["content"]


# ---- the ways a paused thread goes on

def go_on(engine, how):
    if how == "resume":
        return engine.resume("t")
    if how == "resume_async":
        async def main():
            return await engine.resume_async("t")
        return asyncio.run(main())
    if how == "resume_from":
        return engine.resume_from(te.RunConfig(thread_id="t"), engine.get_state("t")["checkpoint_id"])
    follow = {"messages": [{"role": "user", "content": "And tomorrow?"}]}
    return engine.run(te.RunConfig(thread_id="t", input=follow, resume_if_exists=True))


def thread_requests(family, store, how, second_engine):
    """The bodies the model receives over a thread that stops (at the gate
    before its tools, or at its end) and goes on `how`."""
    gated = how != "next"
    with vendor(family) as server:
        script(server, family, [FIRST[family]] + ANSWERS)
        engine = agent_engine(family, server.url, CONTROLS.get(family, {}), store, gated=gated)
        first = engine.run(te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "Paris?"}]}))
        assert first.status == (te.RunStatus.Interrupted if gated else te.RunStatus.Completed)
        if second_engine:
            engine = agent_engine(family, server.url, CONTROLS.get(family, {}), store, gated=gated)
        result = go_on(engine, how)
        bodies = sent(server)
    assert result.status == te.RunStatus.Completed
    assert len(bodies) == 3 - gated
    return bodies


FAMILIES = ["anthropic.messages", "openai.responses", "google.generate", "openai.chat"]
HOWS = ["resume", "resume_async", "resume_from", "next"]
SAME_PROCESS = [(f, s, h, e) for f in FAMILIES for s in ("sqlite", "postgres") for h in HOWS for e in ("same", "second")]


@pytest.mark.parametrize("family, kind, how, engine", SAME_PROCESS, ids=["-".join(c) for c in SAME_PROCESS])
def test_a_durable_thread_goes_on_in_its_process_as_the_in_memory_one_does(request, tmp_path, family, kind, how,
                                                                             engine):
    expected = thread_requests(family, te.InMemoryCheckpointStore(), how, engine == "second")
    got = thread_requests(family, open_store(request, tmp_path, kind, ["t"]), how, engine == "second")
    assert got == expected
    check_replayed(family, got[-1])


# ---- through the interposition controller, over a store that keeps JSON only

def interposed_requests(family, tmp_path):
    """A gated thread resumed by an engine over another store object on the
    same file: the graph hands back only the chat form of its reply."""
    db = str(tmp_path / "cp.db")
    controller = None
    with vendor(family) as server:
        script(server, family, [FIRST[family]] + ANSWERS)
        for n in range(2):
            engine = agent_engine(family, server.url, CONTROLS.get(family, {}), te.SqliteCheckpointStore(db),
                                  gated=True)
            if controller is None:
                controller = te.RuntimeInterpositionController(
                    engine_provider(te, family, server.url), te.InMemoryContextStore(),
                    te.InMemoryProviderDispatchReceiptStore(), "weather/v1")
                controller.activate("tenant", epoch())
            engine.set_runtime_interposition(controller)
            if n == 0:
                config = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "Paris?"}]})
                assert engine.run(config).status == te.RunStatus.Interrupted
            else:
                assert engine.resume("t").status == te.RunStatus.Completed
        return sent(server)


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_the_feed_copy_of_a_reply_goes_out_whatever_the_graph_hands_back(family, tmp_path):
    _, second = interposed_requests(family, tmp_path)
    check_replayed(family, second)


# ---- where the native data is gone

def resumed_elsewhere(family, tmp_path):
    """A gated thread resumed in another process without the native archive:
    what the child reports, and the requests the model received."""
    db = str(tmp_path / "cp.db")
    controls = CONTROLS.get(family, {})
    with vendor(family) as server:
        script(server, family, [FIRST[family]] + ANSWERS)
        engine = agent_engine(family, server.url, controls, te.SqliteCheckpointStore(db), gated=True)
        config = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "Paris?"}]})
        assert engine.run(config).status == te.RunStatus.Interrupted
        done = resume_elsewhere(family, server.url, controls, db)
        bodies = sent(server)
    return done, bodies


def test_a_thinking_tool_loop_without_its_thinking_is_never_sent(tmp_path):
    done, bodies = resumed_elsewhere("anthropic.messages", tmp_path)
    assert done.returncode != 0 and len(bodies) == 1
    error = done.stderr.strip().splitlines()[-1]
    assert "ProviderOutcomeError" in error and "thread 't'" in error and "native history archive" in error


def test_a_gemini_call_whose_signature_is_gone_carries_the_documented_placeholder(tmp_path):
    done, bodies = resumed_elsewhere("google.generate", tmp_path)
    assert done.returncode == 0, done.stderr
    status, _ = json.loads(done.stdout.strip().splitlines()[-1])
    assert status.endswith("Completed") and len(bodies) == 2
    call = next(p for p in bodies[1]["contents"][1]["parts"] if "functionCall" in p)
    assert call["thoughtSignature"] == "skip_thought_signature_validator"


def opened_on_chat(family, tmp_path):
    """A round an openai.chat model opened, resumed on `family`'s model."""
    store = te.SqliteCheckpointStore(str(tmp_path / "cp.db"))
    with vendor("openai.chat") as chat:
        script(chat, "openai.chat", [Turn(text="Checking.", calls=[CALL])])
        engine = agent_engine("openai.chat", chat.url, {}, store, gated=True)
        config = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "Paris?"}]})
        assert engine.run(config).status == te.RunStatus.Interrupted
    with vendor(family) as server:
        script(server, family, ANSWERS)
        engine = agent_engine(family, server.url, CONTROLS.get(family, {}), store, gated=True)
        try:
            outcome = engine.resume("t").status
        except Exception as e:  # noqa: BLE001 - the failure is the outcome under test
            outcome = e
        return outcome, sent(server)


@pytest.mark.parametrize("family", wire.FAMILIES)
def test_a_round_another_family_opened_goes_on_only_as_the_vendor_takes_it(family, tmp_path):
    outcome, bodies = opened_on_chat(family, tmp_path)
    if family == "anthropic.messages":  # thinking on
        assert bodies == [] and "thread 't'" in str(outcome) and "native history archive" in str(outcome)
        return
    assert outcome == te.RunStatus.Completed and len(bodies) == 1
    if family == "google.generate":
        call = next(p for p in bodies[0]["contents"][1]["parts"] if "functionCall" in p)
        assert call["thoughtSignature"] == "skip_thought_signature_validator"
