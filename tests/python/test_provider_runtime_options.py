"""Runtime, transport and limit options of descriptor-driven providers."""
import gc
import threading

import pytest
from provider_records import check_field

from tarnel_engine import _tarnel as t

U64 = 2**64 - 1

DEFAULTS = [
    (t.ProviderTransportOptions, {"io_threads": 2, "max_host_connections": 0, "max_head_bytes": 65536,
                                  "resolver_threads": 2, "resolve": None, "dns_ttl_seconds": 60}),
    (t.ProviderSseLimits, {"max_line_bytes": 1048576, "max_event_bytes": 1048576, "max_total_bytes": 16777216}),
    (t.ProviderSemanticLimits, {"max_parts": 1024, "max_content_bytes": 16777216, "max_tool_bytes": 1048576,
                                "max_json_depth": 64}),
    (t.ProviderRuntimeLimits, {"max_operations": 256, "queued_body_chunks": 16, "queued_body_bytes": 262144,
                               "max_response_bytes": 16777216, "max_error_bytes": 65536}),
    (t.SchemaProviderDefaults, {"provider": None, "responses_store": None}),
]


@pytest.mark.parametrize("cls,defaults", DEFAULTS, ids=lambda x: getattr(x, "__name__", ""))
def test_defaults(cls, defaults):
    record = cls()
    assert {k: getattr(record, k) for k in defaults} == defaults
    with pytest.raises(TypeError):
        cls(1)


def test_runtime_options_construction():
    o = t.ProviderRuntimeOptions()
    assert (o.api_key, o.ca_file, o.default_timeout_ms, o.workers) == ("", "", 30000, 2)
    assert o.http_version == t.ProviderHttpVersion.Auto and o.retry_tokens == 50
    assert o.retry_tokens_per_second == 1.0
    o = t.ProviderRuntimeOptions("k", 5, "/etc/ca.pem", 0)
    assert (o.api_key, o.default_timeout_ms, o.ca_file, o.workers) == ("k", 5, "/etc/ca.pem", 0)
    assert t.ProviderRuntimeOptions(workers=0).workers == 0
    limits = o.limits
    assert limits.semantic.max_parts == 1024 and limits.sse.max_total_bytes == 16777216
    for kwargs in ({"workers": -1}, {"default_timeout_ms": 2**63}, {"api_key": 1}, {"workers": 1.0}):
        with pytest.raises(TypeError):
            t.ProviderRuntimeOptions(**kwargs)


# (class, field, accepted -> read back, refused)
FIELDS = [
    (t.ProviderRuntimeOptions, "workers", [(0, 0), (U64, U64)], [-1, U64 + 1, 1.5]),
    (t.ProviderRuntimeOptions, "retry_tokens_per_second", [(2, 2.0), (0.25, 0.25)], ["1"]),
    (t.ProviderRuntimeOptions, "slow_callback_threshold_ms", [(-1, -1), (2**63 - 1, 2**63 - 1)], [2**63, None]),
    (t.ProviderRuntimeOptions, "api_key", [(b"raw", "raw"), (bytearray(b"ba"), "ba"), ("k\u00e9", "k\u00e9")], [1]),
    (t.ProviderTransportOptions, "io_threads", [(2**32 - 1, 2**32 - 1)], [2**32, -1]),
    (t.ProviderTransportOptions, "max_host_connections", [(-2**31, -2**31)], [2**31]),
    (t.ProviderTransportOptions, "dns_ttl_seconds", [(-5, -5)], [2**63]),
    (t.ProviderTransportOptions, "resolve", [(None, None)], [1, "127.0.0.1"]),
    (t.ProviderSseLimits, "max_line_bytes", [(0, 0), (U64, U64)], [-1]),
    (t.SchemaProviderDefaults, "responses_store", [(True, True), (0, False), (None, None)], ["yes"]),
]


@pytest.mark.parametrize("cls,field,accepted,refused", FIELDS, ids=lambda x: x if isinstance(x, str) else "")
def test_fields_convert_and_refuse(cls, field, accepted, refused):
    check_field(cls, field, accepted, refused)


def test_api_key_read_decodes_strictly():
    o = t.ProviderRuntimeOptions()
    o.api_key = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        o.api_key


def test_embedded_records_are_live_views():
    o = t.ProviderRuntimeOptions()
    o.limits.sse.max_line_bytes = 10
    assert o.limits.sse.max_line_bytes == 10
    o.limits.semantic.max_parts = 7
    assert o.limits.semantic.max_parts == 7
    limits = o.limits
    del o
    gc.collect()
    assert limits.sse.max_line_bytes == 10

    o = t.ProviderRuntimeOptions()
    version = o.http_version
    o.http_version = t.ProviderHttpVersion.Http3Only
    assert version == t.ProviderHttpVersion.Http3Only and version.value == 4

    transport = t.ProviderTransportOptions()
    transport.io_threads = 8
    o.transport = transport
    transport.io_threads = 1
    assert o.transport.io_threads == 8
    for field in ("transport", "limits", "http_version", "policy"):
        with pytest.raises(RuntimeError):
            setattr(o, field, None)
    with pytest.raises(RuntimeError):
        o.limits.sse = None


def test_policy_property_shares_the_policy():
    o = t.ProviderRuntimeOptions()
    a, b = o.policy, o.policy
    assert a is not b and isinstance(a, t.ProviderRuntimePolicy)
    o.policy = a
    o.policy = t.builtin_provider_runtime_policy()
    with pytest.raises(TypeError):
        o.policy = t.builtin_provider_policy()


def test_http_version_enum():
    assert t.ProviderHttpVersion(4) == t.ProviderHttpVersion.Http3Only
    assert t.ProviderHttpVersion.Auto != 0
    assert int(t.ProviderHttpVersion.Http2PriorKnowledge) == 2
    assert t.ProviderHttpVersion(200).name == "???"
    for bad in (-1, 256):
        with pytest.raises(TypeError):
            t.ProviderHttpVersion(bad)


def test_resolver_round_trip():
    transport = t.ProviderTransportOptions()
    seen = []

    def resolve(name):
        seen.append(name)
        return ["127.0.0.1", "::1"]

    transport.resolve = resolve
    wrapped = transport.resolve
    assert wrapped is not resolve
    assert wrapped("api.example") == ["127.0.0.1", "::1"] and seen == ["api.example"]
    transport.resolve = lambda name: ("10.0.0.1", b"10.0.0.2")
    assert transport.resolve("x") == ["10.0.0.1", "10.0.0.2"]
    for bad in (lambda name: "10.0.0.1", lambda name: 5):
        transport.resolve = bad
        with pytest.raises(RuntimeError):
            transport.resolve("x")

    def failing(name):
        raise KeyError(name)

    transport.resolve = failing
    with pytest.raises(KeyError):
        transport.resolve("x")
    transport.resolve = None
    assert transport.resolve is None


def test_resolver_from_another_thread_and_lifetime():
    transport = t.ProviderTransportOptions()
    transport.resolve = lambda name: [name.upper()]
    wrapped = transport.resolve
    copy = t.ProviderRuntimeOptions()
    copy.transport = transport
    del transport
    gc.collect()
    results = []
    worker = threading.Thread(target=lambda: results.append(copy.transport.resolve("a")))
    worker.start()
    worker.join()
    assert results == [["A"]] and wrapped("b") == ["B"]


def test_schema_provider_defaults_copy_routing():
    d = t.SchemaProviderDefaults()
    routing = t.OpenRouterRouting()
    routing.zdr = True
    d.provider = routing
    routing.zdr = False
    first, second = d.provider, d.provider
    assert first is not second and first.zdr is True
    first.zdr = None
    assert d.provider.zdr is True
    d.provider = None
    assert d.provider is None
    with pytest.raises(TypeError):
        d.provider = t.ProviderRetryPolicy()


def test_resolver_called_from_an_engine_thread():
    hooks = pytest.importorskip("_tarnel_testhooks")
    transport = t.ProviderTransportOptions()
    callers = []

    def resolve(name):
        callers.append(threading.get_ident())
        return [name, "::1"]

    transport.resolve = resolve
    assert hooks.resolve_on_engine_thread(transport, "127.0.0.2") == ["127.0.0.2", "::1"]
    assert callers and callers[0] != threading.get_ident()

    def failing(name):
        raise LookupError("no such host")

    transport.resolve = failing
    with pytest.raises(LookupError, match="no such host"):
        hooks.resolve_on_engine_thread(transport, "x")
    transport.resolve = lambda name: 5
    with pytest.raises(RuntimeError):
        hooks.resolve_on_engine_thread(transport, "x")
