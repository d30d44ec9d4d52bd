"""Streamed model text a UI can render, and node retries that wait as long as
the server asked: model nodes against a loopback server that streams, cuts
an answer mid-stream, serves two Send tasks at once and refuses with a
pause. The stream consumers are the ones graph-runs.md shows."""

import asyncio
import json
import threading
import time

import pytest

import tarnel_engine as te
from doc_snippets import run_blocks

import provider_wire as wire
from scripted_turns import Turn, reply

PATH = "/chat/completions"
WORDS = ["alpha ", "beta ", "gamma ", "delta ", "epsilon"]
DOCS = run_blocks("graph-runs.md", {}, section="Streamed text")


def streamed(pieces, **extra):
    return wire.sse_response("openai.chat", pieces, **extra)


def cut_after(n):
    """An answer whose stream breaks after its first `n` words."""
    return {**streamed(WORDS), "chunks": wire.sse("openai.chat", WORDS)[:n], "truncate": True}


def lockstep(tasks):
    """Answers `tasks` calls at once, chunk by chunk in turn, each repeating
    its question: "A" is answered "AAA0 AAA1 AAA2"."""
    turns = threading.Barrier(tasks, timeout=60)  # a stuck peer breaks the barrier rather than hang

    def answer(request):
        asked = json.loads(request["body"])["messages"][-1]["content"]
        chunks = wire.sse("openai.chat", [f"{asked * 3}{i} " for i in range(3)])

        def in_turn():
            for chunk in chunks:
                turns.wait()
                yield chunk

        return {**streamed([]), "chunks": in_turn()}

    return answer


def engine_for(server, nodes, edges, workers=1, registry=None, family="openai.chat"):
    source = json.dumps({"version": 1, "id": "mock", "revision": 1, "family": family,
                         "base_url": wire.base_url(family, server.url)})
    provider = te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())
    definition = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
                  "nodes": nodes, "edges": [{"from": f, "to": t} for f, t in edges]}
    engine = te.GraphEngine.compile(definition, te.NodeContext(provider=provider, model="m"), None,
                                    registry or te.GraphRegistry())
    engine.set_worker_count(workers)
    return engine


class Fan(te.GraphNode):
    def run(self, input):
        return [te.Send("agent", {"messages": [{"role": "user", "content": who}]}) for who in "AB"]


def retried(server):
    """An llm_call whose first answer breaks after three of five words."""
    server.script(PATH, cut_after(3), streamed(WORDS))
    agent = {"type": "llm_call", "retry_policy": {"max_retries": 1, "initial_delay_ms": 1}}
    return engine_for(server, {"agent": agent}, [("__start__", "agent")]), 2


def sent_twice(server):
    """Two Send tasks of one llm_call node, answered at once on two workers."""
    server.script(PATH, lockstep(2))
    registry = te.GraphRegistry()
    registry.register_type("fan", lambda name, config, ctx: Fan(name))
    nodes = {"fan": {"type": "fan"}, "agent": {"type": "llm_call"}}
    return engine_for(server, nodes, [("__start__", "fan")], workers=2, registry=registry), 2


def sent_to_a_subgraph(server):
    """Two Send tasks of one subgraph node, whose child graphs' llm_call nodes
    are answered at once on two workers."""
    server.script(PATH, lockstep(2))
    registry = te.GraphRegistry()
    registry.register_type("fan", lambda name, config, ctx: Fan(name))
    child = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": {"answer": {"type": "llm_call"}}, "edges": [{"from": "__start__", "to": "answer"}]}
    nodes = {"fan": {"type": "fan"}, "agent": {"type": "subgraph", "config": {"graph": child}}}
    return engine_for(server, nodes, [("__start__", "fan")], workers=2, registry=registry), 2


def consume(entry, engine, texts, seen):
    """Runs `engine` with a question, rendering its text as the docs show
    through `entry`; `seen` gets what each event carried."""
    config = te.RunConfig(thread_id="ui", input={"messages": [{"role": "user", "content": "Hi"}]},
                          stream_mode=te.StreamMode.TOKENS)
    if entry == "on_provider_event":
        show = DOCS["show_provider_text"](texts)

        def observe(event):
            seen.append((event.kind, event.call))
            show(event)

        config.on_provider_event = observe
        return engine.run(config)

    show = DOCS["show_tokens"](texts)

    def on_event(event):
        seen.append((event.type, event.data))
        show(event)

    if entry == "run_stream":
        return engine.run_stream(config, on_event)
    return asyncio.run(streamed_async(engine, config, on_event))


async def streamed_async(engine, config, on_event):
    return await engine.run_stream_async(config, on_event)


@pytest.mark.parametrize("entry", ["run_stream", "run_stream_async", "on_provider_event"])
@pytest.mark.parametrize("scenario", [retried, sent_twice, sent_to_a_subgraph],
                         ids=["retried", "sent twice", "sent to a subgraph"])
def test_rendered_text_is_exactly_the_stored_answers(server, scenario, entry):
    engine, calls = scenario(server)
    texts, seen = {}, []
    result = consume(entry, engine, texts, seen)
    assert result.status == te.RunStatus.Completed and len(server.requests) == calls
    stored = [m["content"] for m in result.output["channels"]["messages"]["value"] if m["role"] == "assistant"]
    assert [texts[task] for task in sorted(texts)] == stored
    if scenario is retried:
        assert stored == ["".join(WORDS)]
    else:
        assert stored == ["AAA0 AAA1 AAA2 ", "BBB0 BBB1 BBB2 "]


@pytest.mark.parametrize("entry", ["run_stream", "run_stream_async", "on_provider_event"])
@pytest.mark.parametrize("family", ["openai.chat", "openai.responses"])
def test_a_streamed_refusal_renders_as_the_stored_answer(server, family, entry):
    refused = "I can't help with that."
    server.script(wire.path(family, True), reply(family, Turn(refusal=refused), True))
    engine = engine_for(server, {"agent": {"type": "llm_call"}}, [("__start__", "agent")], family=family)
    texts = {}
    result = consume(entry, engine, texts, [])
    stored = [m["content"] for m in result.output["channels"]["messages"]["value"] if m["role"] == "assistant"]
    assert stored == [refused] and list(texts.values()) == stored


def test_each_token_names_its_task_and_attempt_and_a_failed_attempt_shows(server):
    engine, _ = retried(server)
    texts, seen = {}, []
    consume("run_stream", engine, texts, seen)
    carried = [(t, {k: d[k] for k in ("task_id", "attempt")}) for t, d in seen]
    token, error = te.GraphEvent.Type.LLM_TOKEN, te.GraphEvent.Type.ERROR
    first, second = {"task_id": "0/0/agent", "attempt": 1}, {"task_id": "0/0/agent", "attempt": 2}
    assert carried == [(token, first)] * 3 + [(error, first)] + [(token, second)] * 5
    assert seen[3][1]["will_retry"] is True and seen[3][1]["step"] == 0


@pytest.mark.parametrize("scenario,calls", [
    (sent_twice, {("agent", "1/0/agent", 1, 1), ("agent", "1/1/agent", 1, 1)}),
    (sent_to_a_subgraph, {("answer", "1/0/agent/0/0/answer", 0, 1), ("answer", "1/1/agent/0/0/answer", 0, 1)}),
], ids=["sent twice", "sent to a subgraph"])
def test_provider_events_name_their_call_and_attempt(server, scenario, calls):
    engine, _ = scenario(server)
    seen = []
    consume("on_provider_event", engine, {}, seen)
    assert {(c["node"], c["task_id"], c["step"], c["attempt"]) for _, c in seen} == calls


def refusals(server, header):
    """Refuses the first call with `header`, answers the second; notes when
    each arrived."""
    arrivals = []

    def refuse(request):
        arrivals.append(time.monotonic())
        return {"status": 429, "headers": header, "body": json.dumps({"error": {"message": "slow down"}})}

    def answer(request):
        arrivals.append(time.monotonic())
        return wire.json_response("openai.chat", "done")

    server.script(PATH, refuse, answer)
    return arrivals


RETRY = {"max_retries": 1, "initial_delay_ms": 10, "max_delay_ms": 20}


def model_node(server):
    return engine_for(server, {"agent": {"type": "llm_call", "retry_policy": RETRY}}, [("__start__", "agent")])


def subgraph_node(server):
    """The retried node is a subgraph whose own llm_call is refused."""
    child = {"schema_version": 1, "channels": {"messages": {"reducer": "append", "default": []}},
             "nodes": {"agent": {"type": "llm_call"}}, "edges": [{"from": "__start__", "to": "agent"}]}
    node = {"type": "subgraph", "config": {"graph": child}, "retry_policy": RETRY}
    return engine_for(server, {"sub": node}, [("__start__", "sub")])


@pytest.mark.parametrize("make,header,pause", [
    (model_node, {"retry-after": "1"}, 1.0),
    (model_node, {"retry-after-ms": "300"}, 0.3),
    (subgraph_node, {"retry-after-ms": "300"}, 0.3),
], ids=["Retry-After", "retry-after-ms", "inside a subgraph"])
def test_node_retry_waits_at_least_the_servers_pause(server, make, header, pause):
    arrivals = refusals(server, header)
    result = make(server).run(te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "Hi"}]}))
    assert result.output["channels"]["messages"]["value"][-1]["content"] == "done"
    assert len(arrivals) == 2 and arrivals[1] - arrivals[0] >= pause


@pytest.mark.parametrize("seconds,timeout_ms", [(1, 500), (61, None)],
                         ids=["past the run deadline", "longer than a retry waits"])
def test_a_pause_the_retry_cannot_keep_fails_the_node_at_once(server, seconds, timeout_ms):
    refusals(server, {"retry-after": str(seconds)})
    config = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "Hi"}]})
    with pytest.raises(te.ProviderOutcomeError) as info:
        model_node(server).run(config, te.RunMetadata(timeout_ms=timeout_ms))
    assert info.value.attempts == 1 and info.value.outcome.failure.error.retry_after_ms == seconds * 1000
    assert len(server.requests) == 1


def cut_before_done():
    """An answer whose stream breaks after its usage chunk, before [DONE]."""
    return {**streamed(WORDS), "chunks": wire.sse("openai.chat", WORDS)[:-1], "truncate": True}


@pytest.mark.parametrize("first,observer_gives_up,kinds,charged", [
    (cut_after(3), False, ["Truncated", "ok"], 18),
    (cut_before_done(), False, ["Truncated", "ok"], 36),
    (streamed(WORDS), True, ["Cancelled", "ok"], 36),
], ids=["cut before its usage", "cut after its usage", "its observer gave up after its usage"])
def test_a_failed_attempt_is_charged_the_usage_it_received(server, first, observer_gives_up, kinds, charged):
    server.script(PATH, first, streamed(WORDS))  # every answer reports 18 tokens
    agent = {"type": "llm_call", "retry_policy": {"max_retries": 1, "initial_delay_ms": 1}}
    engine = engine_for(server, {"agent": agent}, [("__start__", "agent")])
    config = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "Hi"}]})
    usage, gave_up = te.UsageAccumulator(), []

    def observe(event):
        if observer_gives_up and event.kind == "UsageUpdate" and not gave_up:
            gave_up.append(event)
            raise ValueError("the UI went away")

    config.usage, config.on_provider_event = usage, observe
    result = engine.run(config)
    assert [o.failure.error.kind.name if o.failure else "ok" for o in result.provider_outcomes] == kinds
    assert usage.authority_snapshot().charged == result.usage.total.value == charged


def test_a_call_the_observer_makes_itself_is_not_the_observed_one(server):
    """The run observer dispatches a request of its own, on its own thread
    (a provider without workers): that request's events name no run call."""
    server.script(PATH, streamed(WORDS))
    engine = engine_for(server, {"agent": {"type": "llm_call"}}, [("__start__", "agent")])
    source = json.dumps({"version": 1, "id": "own", "revision": 1, "family": "openai.chat", "base_url": server.url})
    options = te.ProviderRuntimeOptions()
    options.workers = 0
    own = te.SchemaProvider(te.load_provider_descriptor(source), options)
    own_calls = []

    def observe(event):
        if event.kind == "Begin" and not own_calls:
            user = te.ProviderMessage(te.ProviderRole.User, [te.Text("aside")])
            request = te.make_provider_request(own, "m", [user], mode=te.ProviderMode.Stream)
            request.on_event = lambda e: own_calls.append(e.call)
            assert own.invoke(request).text == "".join(WORDS)

    config = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": "Hi"}]})
    config.on_provider_event = observe
    assert engine.run(config).status == te.RunStatus.Completed
    assert own_calls and [c for c in own_calls if c is not None] == []
