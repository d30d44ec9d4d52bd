"""Descriptors, descriptor and runtime policies, and the built-in documents."""
import json

import pytest

from tarnel_engine import _tarnel as t


def source(**fields):
    doc = {"version": 1, "id": "local-chat", "revision": 3, "family": "openai.chat",
           "base_url": "http://127.0.0.1:8080/v1"}
    doc.update(fields)
    return json.dumps({k: v for k, v in doc.items() if v is not None})


def test_policy_document_structure():
    text = t.provider_policy_json()
    assert len(text) == 8301 and text.isascii()
    doc = json.loads(text)
    assert json.dumps(doc, sort_keys=True, separators=(",", ":")) == text
    assert (doc["revision"], doc["version"]) == (4, 1)
    assert [f["family"] for f in doc["families"]] == [
        "openai.chat", "anthropic.messages", "openai.responses", "google.generate", "google.interactions"]
    stop_kinds = set(t.ProviderStopKind.__members__) - {"Unknown"} if hasattr(t, "ProviderStopKind") else None
    for fam in doc["families"]:
        assert len(fam) == 18 and len(fam["defaults"]) == 12 and len(fam["openrouter_origins"]) <= 1
        assert set(fam["bindings"]) == {"max_output_tokens", "messages", "model", "stream", "usage"}
        if stop_kinds is not None:
            assert set(fam["stop_reasons"].values()) <= stop_kinds
    assert len(doc["models"]) == 5
    assert all(set(m) == {"defaults", "family", "input_limit", "model", "output_limit"} for m in doc["models"])


def test_codec_defaults_document():
    text = t.provider_codec_defaults_json()
    assert len(text) == 760 and not text.endswith("\n")
    doc = json.loads(text)
    assert json.dumps(doc, sort_keys=True, separators=(",", ":")) == text
    assert doc["version"] == 1
    assert (doc["admission"]["native_bytes"], doc["resources"]["native_bytes"]) == (134217728, 33554432)
    assert (doc["admission"]["descriptor_depth"], doc["resources"]["descriptor_depth"]) == (64, 16)
    assert set(doc["admission"]) == set(doc["resources"]) and len(doc["resources"]) == 15


def test_policies_and_identity():
    a, b = t.builtin_provider_policy(), t.builtin_provider_policy()
    assert a is not b and a.identity == b.identity
    assert isinstance(a.identity, bytes) and len(a.identity) == 32
    loaded = t.load_provider_policy(t.provider_policy_json(), t.provider_codec_defaults_json())
    assert loaded.identity == a.identity
    resources = json.loads(t.provider_codec_defaults_json())
    resources["resources"]["descriptor_bytes"] = 128
    small = t.load_provider_policy(t.provider_policy_json(), json.dumps(resources))
    assert small.identity != a.identity
    with pytest.raises(ValueError, match=r"^descriptor\.json: "):
        t.load_provider_descriptor(source(base_url="http://h/" + "x" * 200), small)
    with pytest.raises(TypeError):
        t.ProviderDescriptorPolicy()


def test_valid_descriptor():
    d = t.load_provider_descriptor(source(headers={"X-Client": "support-bot"}))
    assert (d.id, d.revision, d.family, d.base_url) == ("local-chat", 3, "openai.chat", "http://127.0.0.1:8080/v1")
    same = t.load_provider_descriptor(source(), t.builtin_provider_policy())
    assert same.id == d.id
    assert t.load_provider_descriptor(source(base_url="https://api.example.com/v1/")).base_url == \
        "https://api.example.com/v1"
    with pytest.raises(TypeError):
        t.ValidatedDescriptor()
    with pytest.raises(AttributeError):
        d.id = "other"


@pytest.mark.parametrize("text,code", [
    ("{", "descriptor.json"),
    ("[]", "descriptor.json"),
    (" " * 70000 + "{}", "descriptor.json"),
    ("[" * 40 + "]" * 40, "descriptor.json"),
    ('{"version":1,"version":1}', "descriptor.json"),
    (source(api_key="sk-secret"), "descriptor.json"),
    (source(version=2), "descriptor.version"),
    (source(id=None), "descriptor.id"),
    (source(id="-x"), "descriptor.id"),
    (source(id="a" * 129), "descriptor.id"),
    (source(revision=-1), "descriptor.revision"),
    (source(revision="3"), "descriptor.revision"),
    (source(family="acme.chat"), "descriptor.family"),
    (source(base_url="file:///etc/passwd"), "descriptor.base_url"),
    (source(base_url="http://user:pw@h/v1"), "descriptor.base_url"),
    (source(base_url="http://h/v1?key=k"), "descriptor.base_url"),
    (source(base_url="http://h/v1#frag"), "descriptor.base_url"),
    (source(base_url="/v1"), "descriptor.base_url"),
    (source(headers={"Authorization": "Bearer k"}), "descriptor.headers"),
    (source(headers={"X-Goog-Api-Key": "k"}), "descriptor.headers"),
    (source(headers={"Host": "evil"}), "descriptor.headers"),
    (source(headers={"X-A": "a\r\nX-Injected: 1"}), "descriptor.headers"),
    (source(headers={"X-A": "a\x00"}), "descriptor.headers"),
    (source(headers={"X A": "a"}), "descriptor.headers"),
    (source(headers={"X-A": "1", "x-a": "2"}), "descriptor.headers"),
    (source(headers=["X-A"]), "descriptor.headers"),
])
def test_refused_descriptors(text, code):
    with pytest.raises(ValueError) as info:
        t.load_provider_descriptor(text)
    message = str(info.value)
    assert message.startswith(code + ": ") and len(message) > len(code) + 2
    assert "sk-secret" not in message and "Injected" not in message


def test_environment_header_overrides():
    src = source(headers={"X-Client": "a"})
    d = t.load_provider_descriptor_with_environment_headers(src, [("x-client", "b"), ["X-Extra", "c"]])
    assert d.id == "local-chat"
    assert t.load_provider_descriptor_with_environment_headers(src).family == "openai.chat"
    for name, value in [("Authorization", "Bearer x"), ("Cookie", "a=b"), ("X-A", "v\n"), ("", "v")]:
        with pytest.raises(ValueError, match=r"^descriptor\.override: "):
            t.load_provider_descriptor_with_environment_headers(src, [(name, value)])
    with pytest.raises(TypeError):
        t.load_provider_descriptor_with_environment_headers(src, [("only-name",)])
    with pytest.raises(TypeError):
        t.load_provider_descriptor_with_environment_headers(src, [], policy="builtin")


def test_deployment_headers():
    env = t.ProviderDeploymentHeaderEnvironment()
    assert env.anthropic_workspace_id is None and env.anthropic_beta is None
    env.anthropic_beta = "tools-2024-04-04"
    assert env.anthropic_beta == "tools-2024-04-04"
    d = t.load_provider_descriptor_with_deployment_headers(source(family="anthropic.messages"), [], env)
    assert d.family == "anthropic.messages"
    with pytest.raises(ValueError, match=r"^descriptor\.deployment_headers: "):
        t.load_provider_descriptor_with_deployment_headers(source(), [], env)
    env.anthropic_beta = None
    assert env.anthropic_beta is None
    assert t.load_provider_descriptor_with_deployment_headers(source(), [], env).family == "openai.chat"
    env.anthropic_workspace_id = "ws\r\n1"
    with pytest.raises(ValueError, match=r"^descriptor\.deployment_headers: "):
        t.load_provider_descriptor_with_deployment_headers(source(family="anthropic.messages"), [], env)
    with pytest.raises(RuntimeError):
        t.load_provider_descriptor_with_deployment_headers(source(), [], None)


def test_runtime_policies():
    a, b = t.builtin_provider_runtime_policy(), t.builtin_provider_runtime_policy()
    assert a is not b and isinstance(a, t.ProviderRuntimePolicy)
    runtime = {"version": 1, "workers": 4, "http_version": "Http1_1", "default_timeout_ms": 1000,
               "slow_callback_threshold_ms": 50, "retry_tokens": 5, "retry_tokens_per_second": 0.5}
    errors = {"version": 1, "statuses": {"429": ["RateLimited", "Transient"]}, "vendor_codes": {}}
    t.load_provider_runtime_policy(json.dumps(runtime), json.dumps(errors))
    for bad_runtime, bad_errors, code in [
        ("{", json.dumps(errors), "runtime.json"),
        (json.dumps({**runtime, "http_version": "Http9"}), json.dumps(errors), "runtime.json"),
        (json.dumps({**runtime, "extra": 1}), json.dumps(errors), "runtime.json"),
        (json.dumps(runtime), json.dumps({**errors, "statuses": {"429": ["Slow", "Never"]}}), "errors.statuses"),
        (json.dumps(runtime), json.dumps({**errors, "statuses": {"42": ["RateLimited", "Never"]}}),
         "errors.statuses"),
    ]:
        with pytest.raises(ValueError, match="^" + code.replace(".", r"\.") + ": "):
            t.load_provider_runtime_policy(bad_runtime, bad_errors)
