"""OpenInference tracing of provider calls with the OpenTelemetry SDK and with recording fakes."""

import json
import sys

import pytest

from opentelemetry.sdk.trace import TracerProvider
from opentelemetry.sdk.trace.export import SimpleSpanProcessor
from opentelemetry.sdk.trace.export.in_memory_span_exporter import InMemorySpanExporter
from opentelemetry.trace import Status, StatusCode


def sse(events):
    return "".join(f"event: {name}\ndata: {json.dumps(data)}\n\n" for name, data in events)


def block_delta(index, text):
    return ("content_block_delta",
            {"type": "content_block_delta", "index": index, "delta": {"type": "text_delta", "text": text}})


ANTHROPIC_STREAM = sse([
    ("message_start", {"type": "message_start", "message": {"id": "msg_1", "role": "assistant", "content": [],
                                                            "usage": {"input_tokens": 11, "output_tokens": 1}}}),
    ("content_block_start", {"type": "content_block_start", "index": 0,
                             "content_block": {"type": "text", "text": ""}}),
    block_delta(0, "Hello, "),
    block_delta(0, "wörld "),
    block_delta(0, "🌍"),
    ("content_block_stop", {"type": "content_block_stop", "index": 0}),
    ("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                       "usage": {"input_tokens": 11, "output_tokens": 7}}),
    ("message_stop", {"type": "message_stop"}),
])

CHAT_BODY = json.dumps({"id": "c1", "choices": [{"message": {"content": "fine"}, "finish_reason": "stop"}],
                        "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}})

CHAT_ERROR = json.dumps({"error": {"message": "no quota left", "code": "insufficient_quota"}})


@pytest.fixture
def hooks(tarnel):
    import _tarnel_testhooks

    return _tarnel_testhooks


@pytest.fixture
def otel():
    exporter = InMemorySpanExporter()
    provider = TracerProvider()
    provider.add_span_processor(SimpleSpanProcessor(exporter))
    yield provider.get_tracer("tarnel-tests"), exporter
    provider.shutdown()


def request_for(tarnel, provider, stream=False, temperature=None):
    controls = tarnel.ProviderControls()
    if temperature is not None:
        controls.temperature = temperature
    message = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("say hello")])
    request = tarnel.make_provider_request(provider, "claude-x", [message], controls=controls)
    if stream:
        request.mode = tarnel.ProviderMode.Stream
    return request


def test_one_span_per_call_with_attributes_token_events_and_status(tarnel, hooks, otel):
    tracer, exporter = otel
    inner = hooks.scripted_provider("anthropic.messages", ANTHROPIC_STREAM, True)
    traced = tarnel.OpenInferenceProvider(inner, tracer)
    assert isinstance(traced, tarnel.Provider)
    assert traced.get_name() == "scripted" and traced.family() == "anthropic.messages"
    seen = []
    request = request_for(tarnel, traced, stream=True, temperature=0.5)
    request.on_event = lambda event: seen.append(event.kind)

    outcome = traced.invoke(request)

    assert outcome.text == "Hello, wörld 🌍"
    assert seen[0] == "Begin" and seen[-1] == "Commit" and seen.count("PartDelta") == 3
    (span,) = exporter.get_finished_spans()
    assert span.name == "llm.complete"
    attributes = dict(span.attributes)
    assert attributes["openinference.span.kind"] == "LLM"
    assert attributes["llm.model_name"] == "claude-x"
    assert attributes["llm.provider"] == "anthropic.messages"
    assert attributes["llm.stream"] is True
    assert attributes["llm.temperature"] == 0.5
    assert json.loads(attributes["llm.invocation_parameters"]) == {"temperature": 0.5, "stream": True}
    assert attributes["input.value"] == "user: say hello"
    assert attributes["output.value"] == "Hello, wörld 🌍"
    assert (attributes["llm.token_count.prompt"], attributes["llm.token_count.completion"],
            attributes["llm.token_count.total"]) == (11, 7, 18)
    assert [e.name for e in span.events] == ["llm.token"] * 3
    assert "".join(e.attributes["chunk"] for e in span.events) == "Hello, wörld 🌍"
    assert all(dict(e.attributes).keys() == {"chunk"} for e in span.events)
    assert span.status.status_code == StatusCode.OK


def test_failed_calls_end_their_span_with_an_error_status(tarnel, hooks, otel):
    tracer, exporter = otel
    traced = tarnel.OpenInferenceProvider(hooks.scripted_provider("openai.chat", CHAT_ERROR), tracer,
                                          span_name="chat")
    outcome = traced.invoke(request_for(tarnel, traced))
    assert outcome.failure is not None
    (span,) = exporter.get_finished_spans()
    assert span.name == "chat"
    assert span.status.status_code == StatusCode.ERROR
    assert span.status.description.startswith("QuotaExhausted: ")
    assert "no quota left" in span.status.description


def test_a_raising_observer_fails_the_call_and_the_span(tarnel, hooks, otel):
    tracer, exporter = otel
    traced = tarnel.OpenInferenceProvider(hooks.scripted_provider("anthropic.messages", ANTHROPIC_STREAM, True),
                                          tracer)
    request = request_for(tarnel, traced, stream=True)
    error = ValueError("observer broke")

    def observer(event):
        if event.kind == "PartDelta":
            raise error

    request.on_event = observer
    with pytest.raises(tarnel.ProviderObserverError) as caught:
        traced.invoke(request)
    assert caught.value.cause is error
    (span,) = exporter.get_finished_spans()
    assert span.status.status_code == StatusCode.ERROR


class FakeSpan:
    def __init__(self, calls, fail=()):
        self.calls = calls
        self.fail = fail

    def _record(self, name, *args):
        self.calls.append((name, args))
        if name in self.fail:
            raise RuntimeError(f"{name} failed")

    def set_attribute(self, key, value):
        self._record("set_attribute", key, value)

    def add_event(self, name, attributes):
        self._record("add_event", name, attributes)

    def set_status(self, status):
        self._record("set_status", status)

    def end(self):
        self._record("end")


class FakeTracer:
    def __init__(self, fail=(), start_fails=False):
        self.calls = []
        self.names = []
        self.fail = fail
        self.start_fails = start_fails

    def start_span(self, name):
        self.names.append(name)
        if self.start_fails:
            raise RuntimeError("no spans today")
        return FakeSpan(self.calls, self.fail)


def test_the_span_receives_only_the_four_methods_in_their_forms(tarnel, hooks):
    tracer = FakeTracer()
    traced = tarnel.OpenInferenceProvider(hooks.scripted_provider("openai.chat", CHAT_BODY), tracer)
    assert traced.invoke(request_for(tarnel, traced)).text == "fine"
    assert tracer.names == ["llm.complete"] and type(tracer.names[0]) is str
    assert {name for name, _ in tracer.calls} == {"set_attribute", "add_event", "set_status", "end"}
    for name, args in tracer.calls:
        if name == "set_attribute":
            assert type(args[0]) is str and type(args[1]) in (str, int, float, bool)
        if name == "add_event":
            assert args == ("llm.token", {"chunk": "fine"})
    statuses = [args[0] for name, args in tracer.calls if name == "set_status"]
    assert len(statuses) == 1 and isinstance(statuses[0], Status)
    assert statuses[0].status_code == StatusCode.OK
    assert tracer.calls[-1] == ("end", ())


@pytest.mark.parametrize("fail", [("set_attribute",), ("add_event", "set_status"), ("end",)])
def test_tracer_errors_are_contained(tarnel, hooks, fail):
    tracer = FakeTracer(fail=fail)
    traced = tarnel.OpenInferenceProvider(hooks.scripted_provider("openai.chat", CHAT_BODY), tracer)
    assert traced.invoke(request_for(tarnel, traced)).text == "fine"
    names = [name for name, _ in tracer.calls]
    # Later operations are still made after a failing one.
    assert names.count("set_attribute") > 1 and names[-1] == "end"


def test_a_failing_start_span_leaves_the_call_untraced(tarnel, hooks):
    tracer = FakeTracer(start_fails=True)
    traced = tarnel.OpenInferenceProvider(hooks.scripted_provider("openai.chat", CHAT_BODY), tracer)
    assert traced.invoke(request_for(tarnel, traced)).text == "fine"
    assert tracer.names == ["llm.complete"] and tracer.calls == []


def test_construction_refuses_bad_arguments(tarnel, hooks, monkeypatch):
    with pytest.raises(TypeError):
        tarnel.OpenInferenceProvider(None, FakeTracer())
    with pytest.raises(TypeError):
        tarnel.OpenInferenceProvider("not a provider", FakeTracer())
    with pytest.raises(TypeError):
        tarnel.OpenInferenceProvider(hooks.scripted_provider("openai.chat", CHAT_BODY), FakeTracer(), span_name=3)
    monkeypatch.setitem(sys.modules, "opentelemetry.trace", None)
    with pytest.raises(ImportError):
        tarnel.OpenInferenceProvider(hooks.scripted_provider("openai.chat", CHAT_BODY), FakeTracer())
    assert tarnel.OpenInferenceProvider.__doc__ == (
        "Native prepared-dispatch OpenInference wrapper using a Python OpenTelemetry tracer.")


def forwarding(tarnel, scripted):
    """A Python provider that prepares through `scripted`."""

    class Forwarding(tarnel.Provider):
        def get_name(self):
            return "forwarding"

        def prepare(self, request):
            return scripted.prepare(request)

    return Forwarding("openai.chat")


def test_a_python_inner_provider_stays_alive_with_the_wrapper(tarnel, hooks):
    tracer = FakeTracer()
    traced = tarnel.OpenInferenceProvider(forwarding(tarnel, hooks.scripted_provider("openai.chat", CHAT_BODY)),
                                          tracer)
    import gc

    gc.collect()
    assert traced.get_name() == "forwarding"
    assert traced.invoke(request_for(tarnel, traced)).text == "fine"
    assert tracer.names == ["llm.complete"]


def test_a_traced_schema_provider_over_http_keeps_the_key_out_and_the_limits_the_callers(tarnel, otel):
    sys.path.insert(0, str(__import__("pathlib").Path(__file__).parents[1] / "support"))
    from mock_llm import MockServer

    import provider_wire as wire

    key = "sk-traced-secret-0123456789"
    tracer, exporter = otel
    family = "openai.chat"
    with MockServer() as server:
        server.script(wire.path(family, True), wire.sse_response(family, ["Hello, ", "wörld ", "🌍"]))
        options = tarnel.ProviderRuntimeOptions()
        options.api_key = key
        source = json.dumps({"version": 1, "id": "mock", "revision": 1, "family": family, "base_url": server.url})
        inner = tarnel.SchemaProvider(tarnel.load_provider_descriptor(source), options)
        traced = tarnel.OpenInferenceProvider(inner, tracer)
        controls = tarnel.ProviderControls()
        controls.max_output_tokens = 64
        user = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("Hi")])
        request = tarnel.make_provider_request(traced, wire.MODELS[family], [user], controls=controls,
                                               mode=tarnel.ProviderMode.Stream)
        # No observer, and a limit that any observer would exceed: the
        # tracing tap does not count against it.
        request.observer_limits.max_events = 0
        assert request.observer_limits.max_events == 0
        outcome = traced.invoke(request)

    assert outcome.failure is None, outcome.failure.error.safe_message
    (span,) = exporter.get_finished_spans()
    assert "".join(e.attributes["chunk"] for e in span.events) == "Hello, wörld 🌍"
    assert span.status.status_code == StatusCode.OK
    recorded = json.dumps([dict(span.attributes), [dict(e.attributes) for e in span.events]], ensure_ascii=False)
    assert key not in recorded


def test_an_engine_holder_keeps_the_wrapper_its_tracer_and_inner_alive(tarnel, hooks):
    import gc
    import weakref

    tracer = FakeTracer()
    inner = forwarding(tarnel, hooks.scripted_provider("openai.chat", CHAT_BODY))
    inner_alive = weakref.ref(inner)
    ctx = tarnel.NodeContext(provider=tarnel.OpenInferenceProvider(inner, tracer))
    del inner
    gc.collect()
    assert inner_alive() is not None
    assert tarnel.Provider.invoke(ctx.provider, request_for(tarnel, ctx.provider)).text == "fine"
    assert tracer.names == ["llm.complete"]
    # Dropped on an engine thread: the lease, the tracer and inner go with it.
    hooks.drop_provider_on_thread(ctx)
    gc.collect()
    assert inner_alive() is None
