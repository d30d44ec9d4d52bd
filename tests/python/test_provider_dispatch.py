"""SchemaProvider dispatch against a local mock server: the five families in
collect and stream mode, statuses, truncation, retries, deadlines,
cancellation, observers and TLS."""

import json
import pathlib
import sys
import threading
import time

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).parents[1] / "support"))
from mock_llm import MockServer  # noqa: E402

import provider_wire as wire  # noqa: E402
import sdk_wire  # noqa: E402

KEY = "sk-dispatch-secret-0123456789"
TEXT = "Hello, wörld 🌍"
PIECES = ["Hello, ", "wörld ", "🌍"]


def make_provider(t, family, url, key=KEY, limits=(), **options):
    source = json.dumps({"version": 1, "id": "mock", "revision": 1, "family": family, "base_url": url})
    o = t.ProviderRuntimeOptions()
    o.api_key = key
    for name, value in options.items():
        setattr(o, name, value)
    for name, value in dict(limits).items():
        setattr(o.limits, name, value)
    return t.SchemaProvider(t.load_provider_descriptor(source), o)


def make_request(t, provider, family, stream=False, **fields):
    controls = t.ProviderControls()
    controls.max_output_tokens = 64
    user = t.ProviderMessage(t.ProviderRole.User, [t.Text("Hi")])
    mode = t.ProviderMode.Stream if stream else t.ProviderMode.Collect
    request = t.make_provider_request(provider, wire.MODELS[family], [user], controls=controls, mode=mode)
    for name, value in fields.items():
        setattr(request, name, value)
    return request


def retry_policy(t, attempts=3, duplicate=False):
    p = t.ProviderRetryPolicy()
    p.enabled = True
    p.max_attempts = attempts
    p.base_delay_ms = 1
    p.max_delay_ms = 5
    p.allow_duplicate_billing_risk = duplicate
    return p


@pytest.mark.parametrize("stream", [False, True], ids=["collect", "stream"])
@pytest.mark.parametrize("family", wire.FAMILIES)
def test_families_answer_in_both_modes(tarnel, server, family, stream):
    t = tarnel
    server.check = sdk_wire.vendor_check(family, KEY)  # the vendor's path, credential and request types
    server.script(wire.path(family, stream),
                  wire.sse_response(family, PIECES) if stream else wire.json_response(family, TEXT))
    p = make_provider(t, family, wire.base_url(family, server.url))
    events = []
    request = make_request(t, p, family, stream, on_event=events.append)
    outcome = p.invoke(request)

    assert outcome.failure is None, outcome.failure.error.safe_message
    assert outcome.text == TEXT
    assert outcome.usage.input_total.value == 11 and outcome.usage.output_total.value == 7
    assert outcome.completion.stop.kind == t.ProviderStopKind.EndTurn
    kinds = [e.kind for e in events]
    assert kinds[0] == "Begin" and kinds[-1] == "Commit"
    assert kinds.index("MessageBegin") < kinds.index("PartBegin") < kinds.index("PartSeal") < kinds.index("Stop")
    deltas = "".join(e.value.bytes for e in events if e.kind == "PartDelta")
    assert deltas == TEXT
    assert [e.value.snapshot for e in events if e.kind == "PartSeal"] == [TEXT]
    if stream:
        assert kinds.count("PartDelta") == len(PIECES)
    evidence = json.loads(events[-1].value.evidence)
    assert evidence["attempts"] == 1 and evidence["status"] == 200

    (sent,) = server.requests
    headers = {k.lower(): v for k, v in sent["headers"]}
    assert KEY not in sent["path"] and KEY not in sent["body"]
    credential = {"openai.chat": "authorization", "openai.responses": "authorization",
                  "anthropic.messages": "x-api-key"}.get(family, "x-goog-api-key")
    assert KEY in headers[credential]
    assert headers["content-type"] == "application/json"
    assert json.loads(sent["body"])["contents" if family == "google.generate" else "model"]


def test_no_credential_header_without_a_key(tarnel, server):
    server.script("/chat/completions", wire.json_response("openai.chat", TEXT))
    p = make_provider(tarnel, "openai.chat", server.url, key="")
    assert p.invoke(make_request(tarnel, p, "openai.chat")).text == TEXT
    assert "authorization" not in {k.lower() for k, _ in server.requests[0]["headers"]}


@pytest.mark.parametrize("status,kind,retry_class", [
    (400, "InvalidRequest", "Never"),
    (401, "Authentication", "Never"),
    (403, "Permission", "Never"),
    (429, "RateLimited", "Transient"),
    (500, "RemoteFailure", "Transient"),
    (503, "RemoteFailure", "Transient"),
])
def test_error_statuses_become_failures(tarnel, server, status, kind, retry_class):
    t = tarnel
    server.script("/chat/completions", {"status": status, "headers": {"retry-after": "2"},
                                        "body": json.dumps({"error": {"message": f"bad {KEY}"}})})
    p = make_provider(t, "openai.chat", server.url)
    events = []
    outcome = p.invoke(make_request(t, p, "openai.chat", on_event=events.append))
    error = outcome.failure.error
    assert error.kind == getattr(t.ProviderErrorKind, kind)
    assert error.retry_class == getattr(t.ProviderRetryClass, retry_class)
    assert error.retry_safety == t.ProviderRetrySafety.RejectedBeforeOutput
    assert error.http_status == status
    assert error.retry_after_ms == 2000
    assert KEY not in error.safe_message and "[redacted]" in error.safe_message
    assert events == []  # no Begin without a 2xx head
    assert len(server.requests) == 1  # no retry policy, no retry


@pytest.mark.parametrize("stream", [False, True], ids=["collect", "stream"])
def test_cut_response_is_truncated_with_partial_text(tarnel, server, stream):
    t = tarnel
    if stream:
        server.script("/chat/completions", wire.sse_response("openai.chat", PIECES) | {
            "chunks": wire.sse("openai.chat", PIECES)[:2], "truncate": True})
    else:
        server.script("/chat/completions", wire.json_response("openai.chat", TEXT) | {"truncate": True})
    p = make_provider(t, "openai.chat", server.url)
    outcome = p.invoke(make_request(t, p, "openai.chat", stream))
    assert outcome.failure.error.kind == t.ProviderErrorKind.Truncated
    if stream:
        assert outcome.text == "Hello, wörld "


def test_stream_without_terminal_event_is_truncated(tarnel, server):
    t = tarnel
    server.script("/chat/completions", wire.sse_response("openai.chat", PIECES) | {
        "chunks": wire.sse("openai.chat", PIECES)[:-1]})
    p = make_provider(t, "openai.chat", server.url)
    outcome = p.invoke(make_request(t, p, "openai.chat", True))
    assert outcome.failure.error.kind == t.ProviderErrorKind.Truncated
    assert outcome.text == TEXT


@pytest.mark.parametrize("case,attempts,succeeds", [
    ("two 503 then ok", 3, True),
    ("policy allows two", 2, False),
])
def test_retries_follow_the_policy(tarnel, server, case, attempts, succeeds):
    t = tarnel
    failing = {"status": 503, "body": "{}"}
    server.script("/chat/completions", failing, failing, wire.json_response("openai.chat", TEXT))
    p = make_provider(t, "openai.chat", server.url)
    outcome = p.invoke(make_request(t, p, "openai.chat", retry=retry_policy(t, attempts)))
    assert (outcome.failure is None) == succeeds
    assert len(server.requests) == attempts
    if not succeeds:
        assert outcome.failure.error.attempt.attempts == attempts


@pytest.mark.parametrize("first", [
    {"status": 401, "body": "{}"},
    {"status": 429, "headers": {"retry-after": "61"}, "body": "{}"},  # past the 60 s cap
], ids=["not transient", "retry-after past the cap"])
def test_failures_that_are_not_retried(tarnel, server, first):
    t = tarnel
    server.script("/chat/completions", first, wire.json_response("openai.chat", TEXT))
    p = make_provider(t, "openai.chat", server.url)
    outcome = p.invoke(make_request(t, p, "openai.chat", retry=retry_policy(t)))
    assert outcome.failure.error.http_status == first["status"]
    assert len(server.requests) == 1


@pytest.mark.parametrize("duplicate,requests", [(False, 1), (True, 2)])
def test_possibly_accepted_requests_retry_only_when_allowed(tarnel, server, duplicate, requests):
    t = tarnel
    server.script("/chat/completions", {"close": True}, wire.json_response("openai.chat", TEXT))
    p = make_provider(t, "openai.chat", server.url)
    outcome = p.invoke(make_request(t, p, "openai.chat", retry=retry_policy(t, duplicate=duplicate)))
    assert len(server.requests) == requests
    assert (outcome.failure is None) == duplicate


def test_output_is_never_retried(tarnel, server):
    t = tarnel
    server.script("/chat/completions", wire.sse_response("openai.chat", PIECES) | {
        "chunks": wire.sse("openai.chat", PIECES)[:2], "truncate": True}, wire.sse_response("openai.chat", PIECES))
    p = make_provider(t, "openai.chat", server.url)
    outcome = p.invoke(make_request(t, p, "openai.chat", True, retry=retry_policy(t, duplicate=True)))
    assert outcome.failure.error.kind == t.ProviderErrorKind.Truncated
    assert len(server.requests) == 1


def test_request_timeout_ends_a_slow_stream(tarnel, server):
    t = tarnel
    server.script("/chat/completions", wire.sse_response("openai.chat", PIECES * 50, chunk_delay_ms=100))
    p = make_provider(t, "openai.chat", server.url)
    outcome = p.invoke(make_request(t, p, "openai.chat", True, timeout_ms=300))
    assert outcome.failure.error.kind == t.ProviderErrorKind.DeadlineExceeded
    assert outcome.text.startswith("Hello, ")


def test_cancel_aborts_a_stream_and_a_cancelled_request_sends_nothing(tarnel, server):
    t = tarnel
    server.script("/chat/completions", wire.sse_response("openai.chat", PIECES * 100, chunk_delay_ms=50))
    p = make_provider(t, "openai.chat", server.url)
    token = t.CancelToken()

    def observer(event):
        if event.kind == "PartDelta":
            token.cancel()

    outcome = p.invoke(make_request(t, p, "openai.chat", True, cancel_token=token, on_event=observer))
    assert outcome.failure.error.kind == t.ProviderErrorKind.Cancelled
    assert outcome.text == "Hello, "

    server.reset()
    outcome = p.invoke(make_request(t, p, "openai.chat", cancel_token=token))
    assert outcome.failure.error.kind == t.ProviderErrorKind.Cancelled
    assert outcome.failure.error.retry_safety == t.ProviderRetrySafety.NotSent
    assert server.requests == []


@pytest.mark.parametrize("workers", [0, 2])
def test_raising_observer_aborts_with_that_exception(tarnel, server, workers):
    t = tarnel
    server.script("/chat/completions", wire.sse_response("openai.chat", PIECES * 100, chunk_delay_ms=20))
    p = make_provider(t, "openai.chat", server.url, workers=workers)
    boom = ValueError("observer says no")

    def observer(event):
        if event.kind == "PartDelta":
            raise boom

    with pytest.raises(t.ProviderObserverError) as info:
        p.invoke(make_request(t, p, "openai.chat", True, on_event=observer))
    assert info.value.cause is boom and info.value.__cause__ is boom
    assert info.value.error_kind == t.ProviderErrorKind.Cancelled
    assert info.value.outcome.text == "Hello, "


@pytest.mark.parametrize("limit", [{"max_events": 0}, {"max_events": 3}, {"max_bytes": 4}])
def test_observer_limits_raise_resource_limit_without_cause(tarnel, server, limit):
    t = tarnel
    server.script("/chat/completions", wire.sse_response("openai.chat", PIECES))
    p = make_provider(t, "openai.chat", server.url)
    limits = t.ProviderObserverLimits()
    for name, value in limit.items():
        setattr(limits, name, value)
    seen = []
    with pytest.raises(t.ProviderObserverError) as info:
        p.invoke(make_request(t, p, "openai.chat", True, on_event=seen.append, observer_limits=limits))
    assert info.value.error_kind == t.ProviderErrorKind.ResourceLimit
    assert info.value.cause is None
    if "max_events" in limit:
        assert len(seen) == limit["max_events"]


def test_dispatch_releases_the_interpreter_lock(tarnel, server):
    t = tarnel
    server.script("/chat/completions", wire.sse_response("openai.chat", PIECES, delay_ms=300))
    p = make_provider(t, "openai.chat", server.url)
    ticks = []
    done = threading.Event()

    def ticker():
        while not done.is_set():
            ticks.append(1)
            done.wait(0.01)

    thread = threading.Thread(target=ticker)
    thread.start()
    try:
        assert p.dispatch(p.prepare(make_request(t, p, "openai.chat", True))).text == TEXT
    finally:
        done.set()
        thread.join()
    assert len(ticks) > 3


@pytest.mark.parametrize("workers", [0, 2])
def test_concurrent_streams_from_threads(tarnel, server, workers):
    t = tarnel
    server.script("/chat/completions", wire.sse_response("openai.chat", PIECES, chunk_delay_ms=5, repeat=True))
    p = make_provider(t, "openai.chat", server.url, workers=workers)
    results = [None] * 50

    def one(i):
        results[i] = p.invoke(make_request(t, p, "openai.chat", True)).text

    threads = [threading.Thread(target=one, args=(i,)) for i in range(50)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert results == [TEXT] * 50


@pytest.mark.parametrize("http2", [False, True], ids=["http1", "http2"])
def test_tls_through_resolve_with_the_run_ca(tarnel, http2):
    t = tarnel
    with MockServer(tls=True, http2=http2) as s:
        s.script("/chat/completions", wire.json_response("openai.chat", TEXT))
        transport = t.ProviderTransportOptions()
        transport.resolve = lambda host: ["127.0.0.1"]
        p = make_provider(t, "openai.chat", s.url, ca_file=s.ca_file, transport=transport)
        assert p.invoke(make_request(t, p, "openai.chat")).text == TEXT
        # The system trust store does not know the test CA.
        q = make_provider(t, "openai.chat", s.url, transport=transport)
        outcome = q.invoke(make_request(t, q, "openai.chat"))
        assert outcome.failure.error.kind == t.ProviderErrorKind.Transport
        assert outcome.failure.error.retry_safety == t.ProviderRetrySafety.NotSent


@pytest.mark.parametrize("stream", [False, True], ids=["collect", "stream"])
@pytest.mark.parametrize("case", ["oversize body", "silent server"])
def test_byte_caps_and_inactivity(tarnel, server, case, stream):
    t = tarnel
    family = "openai.chat"
    if case == "oversize body":
        big = "x" * 4096
        server.script("/chat/completions",
                      wire.sse_response(family, [big] * 8) if stream else wire.json_response(family, big * 8))
        p = make_provider(t, family, server.url, limits={"max_response_bytes": 8192})
        expected = t.ProviderErrorKind.ResourceLimit
    else:
        server.script("/chat/completions", wire.json_response(family, TEXT) | {"delay_ms": 1500})
        p = make_provider(t, family, server.url, default_timeout_ms=200)
        expected = t.ProviderErrorKind.DeadlineExceeded
    outcome = p.invoke(make_request(t, p, family, stream))
    assert outcome.failure.error.kind == expected



@pytest.mark.parametrize("header,pause", [({"retry-after": "1"}, 1.0), ({"retry-after-ms": "300"}, 0.3)],
                         ids=["seconds", "milliseconds"])
def test_retry_after_is_honoured_past_the_backoff_bound(tarnel, server, header, pause):
    t = tarnel
    server.script("/chat/completions", {"status": 429, "headers": header, "body": "{}"},
                  wire.json_response("openai.chat", TEXT))
    p = make_provider(t, "openai.chat", server.url)
    policy = retry_policy(t)
    policy.max_delay_ms = 100
    started = time.monotonic()
    outcome = p.invoke(make_request(t, p, "openai.chat", retry=policy))
    assert outcome.text == TEXT
    assert len(server.requests) == 2
    assert time.monotonic() - started >= pause  # the server's pause, not the policy's bound


def test_retry_after_past_the_request_deadline_ends_the_call(tarnel, server):
    t = tarnel
    server.script("/chat/completions", {"status": 429, "headers": {"retry-after": "1"}, "body": "{}"},
                  wire.json_response("openai.chat", TEXT))
    p = make_provider(t, "openai.chat", server.url)
    outcome = p.invoke(make_request(t, p, "openai.chat", retry=retry_policy(t), timeout_ms=500))
    assert outcome.failure.error.kind == t.ProviderErrorKind.RateLimited
    assert outcome.failure.error.retry_after_ms == 1000
    assert len(server.requests) == 1


TEXT_BYTES = len(TEXT.encode())


@pytest.mark.parametrize("limit,value,kept", [
    ("max_content_bytes", TEXT_BYTES, None),
    ("max_content_bytes", TEXT_BYTES - 1, ""),
    ("max_content_bytes", 3, ""),
    ("max_parts", 1, None),
    ("max_json_depth", 1, ""),
], ids=["content at the limit", "content one byte over", "content far over", "parts at the limit", "depth over"])
@pytest.mark.parametrize("stream", [False, True], ids=["collect", "stream"])
@pytest.mark.parametrize("family", wire.FAMILIES)
def test_semantic_limits_bound_the_decoded_response(tarnel, server, family, stream, limit, value, kept):
    """A response past a semantic limit fails with ResourceLimit and keeps the
    output that fit; `kept` None means the answer is within its limits."""
    t = tarnel
    server.script(wire.path(family, stream),
                  wire.sse_response(family, PIECES) if stream else wire.json_response(family, TEXT))
    o = t.ProviderRuntimeOptions()
    setattr(o.limits.semantic, limit, value)
    p = make_provider(t, family, wire.base_url(family, server.url), limits={"semantic": o.limits.semantic})
    events = []
    outcome = p.invoke(make_request(t, p, family, stream, on_event=events.append))
    if kept is None:
        assert outcome.failure is None and outcome.text == TEXT
        return
    assert outcome.completion is None
    error = outcome.failure.error
    assert error.kind == t.ProviderErrorKind.ResourceLimit
    assert error.retry_class == t.ProviderRetryClass.Never
    assert events[-1].kind == "Fail"
    # Whole deltas that fit are kept; streams send the text in pieces.
    within = [p for i, p in enumerate(PIECES) if len("".join(PIECES[:i + 1]).encode()) <= value]
    expected = "".join(within) if stream and limit == "max_content_bytes" else kept
    assert outcome.text == expected
