"""Provider requests, prepared handles and the Provider base with its trampoline."""

import gc
import threading
import time
import weakref

import pytest

CONSUMED = "Prepared provider request has already been consumed"

DESCRIPTOR = (
    '{"version": 1, "id": "local-chat", "revision": 3, "family": "openai.chat",'
    ' "base_url": "http://127.0.0.1:9/v1"}'
)


@pytest.fixture
def schema(tarnel):
    return tarnel.SchemaProvider(tarnel.load_provider_descriptor(DESCRIPTOR))


@pytest.fixture
def hooks(tarnel):
    import _tarnel_testhooks

    return _tarnel_testhooks


def user(tarnel, text="hello"):
    return tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text(text)])


@pytest.fixture
def request_(tarnel, schema):
    return tarnel.make_provider_request(schema, "gpt-4o-mini", [user(tarnel)])


# ---- ProviderRequest -------------------------------------------------------


def test_make_provider_request_defaults(tarnel, schema):
    request = tarnel.make_provider_request(schema, "gpt-4o-mini", [user(tarnel)])
    assert request.mode == tarnel.ProviderMode.Collect
    assert request.timeout_ms is None and request.retry is None and request.cancel_token is None
    assert request.on_event is None
    assert request.observer_limits.max_events is None
    body = schema.prepare(request).encoded_body
    assert '"tools"' not in body
    assert body.startswith('{"model":"gpt-4o-mini","messages":[{"role":"user","content":"hello"}]')


def test_request_has_no_python_constructor(tarnel):
    with pytest.raises(TypeError):
        tarnel.ProviderRequest()


def test_timeout_ms_counts_down_from_an_absolute_deadline(tarnel, request_):
    request_.timeout_ms = 1500
    assert request_.timeout_ms in (1499, 1500)
    request_.timeout_ms = 0
    assert request_.timeout_ms == 0
    request_.timeout_ms = None
    assert request_.timeout_ms is None


@pytest.mark.parametrize(
    "value, error",
    [(-1, ValueError), (2**62, ValueError), (2**63, TypeError), (1.5, TypeError), ("1", TypeError)],
)
def test_timeout_ms_refusals_leave_the_request_unchanged(request_, value, error):
    # timeout_ms reads back the time left, so the bound allows for the time
    # this test itself took (a loaded machine can take tens of milliseconds).
    set_at = time.monotonic()
    request_.timeout_ms = 1000
    with pytest.raises(error) as info:
        request_.timeout_ms = value
    if error is ValueError:
        assert str(info.value) == "timeout_ms must be a representable nonnegative duration"
    left = request_.timeout_ms
    elapsed_ms = (time.monotonic() - set_at) * 1000
    assert 1000 - elapsed_ms - 1 <= left <= 1000


def test_messages_are_copied_both_ways(tarnel, request_):
    messages = request_.messages
    messages.append(user(tarnel, "second"))
    messages[0].parts = [tarnel.Text("changed")]
    assert len(request_.messages) == 1
    assert request_.messages[0].parts[0].value == "hello"
    request_.messages = messages
    assert [m.parts[0].value for m in request_.messages] == ["changed", "second"]
    with pytest.raises(TypeError):
        request_.messages = "not a list"


def test_on_event_reads_back_the_same_callable(request_):
    def observer(event):
        pass

    request_.on_event = observer
    assert request_.on_event is observer
    request_.on_event = None
    assert request_.on_event is None
    with pytest.raises(TypeError):
        request_.on_event = 42


def test_retry_is_copied_and_observer_limits_is_a_view(tarnel, request_):
    policy = tarnel.ProviderRetryPolicy()
    policy.max_attempts = 5
    request_.retry = policy
    policy.max_attempts = 9
    first = request_.retry
    assert first.max_attempts == 5 and first is not request_.retry
    first.max_attempts = 7
    assert request_.retry.max_attempts == 5
    request_.retry = None
    assert request_.retry is None

    request_.observer_limits.max_events = 4
    assert request_.observer_limits.max_events == 4
    for name in ("observer_limits", "mode"):
        with pytest.raises(RuntimeError):
            setattr(request_, name, None)
        with pytest.raises(TypeError):
            setattr(request_, name, "Stream")
    assert request_.observer_limits.max_events == 4
    assert request_.mode == tarnel.ProviderMode.Collect
    mode = request_.mode
    request_.mode = tarnel.ProviderMode.Stream
    assert request_.mode == tarnel.ProviderMode.Stream
    assert mode == tarnel.ProviderMode.Stream  # a view of the field


# ---- PreparedProviderRequest ------------------------------------------------


def test_prepared_handle_reads_without_consuming(tarnel, schema, request_):
    handle = schema.prepare(request_)
    for _ in range(2):
        assert handle.consumed is False and handle.valid is True
        assert handle.error is None
        assert handle.family == "openai.chat" and handle.model == "gpt-4o-mini"
        assert handle.mode == tarnel.ProviderMode.Collect
        assert handle.is_cancelled is False
        assert handle.max_output_tokens == 4096  # the model's default cap
        assert handle.requires_native_custody is False
        assert handle.descriptor.id == "local-chat" and handle.descriptor.revision == 3
    assert type(handle).encoded_body.__doc__ == "Sensitive admitted wire body; not a portable replay authority."
    with pytest.raises(TypeError):
        tarnel.PreparedProviderRequest()


def test_dispatch_consumes_the_handle_once(tarnel, hooks):
    provider = hooks.hook_provider("lock")
    handle = provider.prepare(tarnel.make_provider_request(provider, "m", []))
    alias = handle
    outcome = provider.dispatch(handle)
    assert outcome.text == "released"  # the lock is not held during dispatch
    assert alias.consumed is True and alias.valid is False
    for name in ("error", "family", "model", "encoded_body", "mode", "is_cancelled", "max_output_tokens",
                 "requires_native_custody", "descriptor"):
        with pytest.raises(RuntimeError, match=CONSUMED):
            getattr(alias, name)
    with pytest.raises(RuntimeError, match=CONSUMED):
        provider.dispatch(handle)
    for static in (tarnel.Provider.request_digest, tarnel.Provider.conservative_token_upper_bound):
        with pytest.raises(RuntimeError, match=CONSUMED):
            static(handle)


def test_invoke_releases_the_lock_and_leaves_the_request_unchanged(tarnel, hooks):
    provider = hooks.hook_provider("lock")
    request = tarnel.make_provider_request(provider, "m", [])
    assert provider.invoke(request).text == "released"
    assert provider.invoke(request).text == "released"


def test_invalid_handle_dispatches_to_its_failure_without_io(tarnel, schema):
    controls = tarnel.ProviderControls()
    controls.temperature = 9.0
    handle = schema.prepare(tarnel.make_provider_request(schema, "gpt-4o-mini", [user(tarnel)], controls=controls))
    assert handle.valid is False and handle.consumed is False
    assert handle.error.kind == tarnel.ProviderErrorKind.InvalidRequest
    outcome = schema.dispatch(handle)
    assert outcome.failure.error.kind == tarnel.ProviderErrorKind.InvalidRequest
    assert outcome.failure.error.retry_safety == tarnel.ProviderRetrySafety.NotSent


def test_digest_and_bound_leave_the_handle_unconsumed(tarnel, schema, request_):
    handle = schema.prepare(request_)
    digest = tarnel.Provider.request_digest(handle)
    assert len(digest) == 64 and digest == tarnel.Provider.request_digest(schema.prepare(request_))
    assert tarnel.Provider.conservative_token_upper_bound(handle) == len(handle.encoded_body) + 4096
    assert handle.consumed is False
    with pytest.raises(TypeError):
        tarnel.Provider.request_digest(prepared=handle)
    with pytest.raises(TypeError):
        tarnel.Provider.conservative_token_upper_bound(prepared=handle)

    responses = tarnel.SchemaProvider(tarnel.load_provider_descriptor(DESCRIPTOR.replace("openai.chat", "openai.responses")))
    uncapped = responses.prepare(tarnel.make_provider_request(responses, "gpt-5-mini", [user(tarnel)]))
    assert tarnel.Provider.conservative_token_upper_bound(uncapped) is None


# ---- Provider and its trampoline -------------------------------------------


def test_plain_provider_has_only_its_family(tarnel, request_):
    provider = tarnel.Provider("chat")
    assert provider.family() == "chat"
    with pytest.raises(RuntimeError) as info:
        provider.get_name()
    assert str(info.value) == 'Tried to call pure virtual function "Provider::get_name"'
    with pytest.raises(RuntimeError) as info:
        provider.prepare(request_)
    assert str(info.value) == "Provider.prepare must be overridden"


def test_subclass_prepares_through_another_provider(tarnel, schema, request_):
    returned = []

    class Delegating(tarnel.Provider):
        def get_name(self):
            return "delegating"

        def prepare(self, request):
            assert isinstance(request, tarnel.ProviderRequest)
            handle = schema.prepare(request)
            returned.append(handle)
            return handle

    provider = Delegating("openai.chat")
    assert tarnel.Provider.get_name(provider) == "delegating"
    # The base method goes through the engine, which consumes the returned
    # handle and wraps the prepared request in a new one.
    handle = tarnel.Provider.prepare(provider, request_)
    assert handle.valid and handle.family == "openai.chat"
    assert returned[0].consumed is True and returned[0] is not handle
    second = tarnel.Provider.prepare(provider, request_)
    assert second is not handle and handle.consumed is False
    assert request_.messages[0].parts[0].value == "hello"
    # The engine reaches the Python prepare as well.
    assert provider.invoke(request_).failure is not None


@pytest.mark.parametrize(
    "result, error, text",
    [
        (None, TypeError, "Provider.prepare must return an authentic PreparedProviderRequest"),
        (42, RuntimeError, "Unable to cast Python instance of type"),
    ],
)
def test_prepare_must_return_a_handle(tarnel, request_, result, error, text):
    class Bad(tarnel.Provider):
        def prepare(self, request):
            return result

    with pytest.raises(error, match=text):
        tarnel.Provider.prepare(Bad("chat"), request_)
    with pytest.raises(error, match=text):
        Bad("chat").invoke(request_)


def test_prepare_refuses_a_consumed_handle(tarnel, schema, request_):
    spent = schema.prepare(request_)
    schema.dispatch(spent)

    class Stale(tarnel.Provider):
        def prepare(self, request):
            return spent

    with pytest.raises(RuntimeError, match=CONSUMED):
        tarnel.Provider.prepare(Stale("chat"), request_)


def test_calling_the_base_method_on_itself_does_not_recurse(tarnel, request_):
    class Recursive(tarnel.Provider):
        def get_name(self):
            return tarnel.Provider.get_name(self)

        def prepare(self, request):
            return tarnel.Provider.prepare(self, request)

    provider = Recursive("chat")
    with pytest.raises(RuntimeError, match="Provider.prepare must be overridden"):
        provider.prepare(request_)
    with pytest.raises(RuntimeError, match='pure virtual function "Provider::get_name"'):
        provider.get_name()


def test_python_exceptions_from_overrides_come_back_unchanged(tarnel, request_):
    marker = ValueError("from prepare")

    class Raising(tarnel.Provider):
        def prepare(self, request):
            raise marker

    for call in (tarnel.Provider.prepare, tarnel.Provider.invoke):
        with pytest.raises(ValueError) as info:
            call(Raising("chat"), request_)
        assert info.value is marker


def test_python_family_override_is_not_seen_by_the_engine(tarnel, request_):
    class Renamed(tarnel.Provider):
        def family(self):
            return "python"

        def prepare(self, request):
            raise AssertionError("not reached")

    provider = Renamed("engine")
    assert provider.family() == "python"
    assert tarnel.Provider.family(provider) == "engine"


def test_trampoline_calls_from_engine_threads_take_the_lock(tarnel, schema, request_):
    calls = []

    class Threaded(tarnel.Provider):
        def prepare(self, request):
            calls.append(threading.get_ident())
            return schema.prepare(request)

    provider = Threaded("openai.chat")
    threads = [threading.Thread(target=provider.invoke, args=(request_,)) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(calls) == 8
    del provider
    gc.collect()


# ---- The lease ---------------------------------------------------------------


def test_node_context_keeps_a_python_provider_alive(tarnel, schema, hooks, request_):
    calls = []

    class Kept(tarnel.Provider):
        def prepare(self, request):
            calls.append(request.messages[0].parts[0].value)
            return schema.prepare(request)

    provider = Kept("openai.chat")
    alive = weakref.ref(provider)
    ctx = tarnel.NodeContext(provider=provider)
    del provider
    gc.collect()
    assert alive() is not None and ctx.provider is alive()
    assert tarnel.Provider.invoke(ctx.provider, request_).failure is not None
    assert calls == ["hello"]

    ctx.provider = None
    gc.collect()
    assert alive() is None and ctx.provider is None


def test_lease_released_on_an_engine_thread(tarnel, hooks):
    class Dropped(tarnel.Provider):
        pass

    ctx = tarnel.NodeContext(Dropped("chat"))
    alive = weakref.ref(ctx.provider)
    hooks.drop_provider_on_thread(ctx)
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("value, error", [(42, RuntimeError), ("chat", RuntimeError)])
def test_node_context_refuses_non_providers(tarnel, value, error):
    with pytest.raises(error, match="Unable to cast Python instance of type"):
        tarnel.NodeContext(provider=value)
    ctx = tarnel.NodeContext()
    with pytest.raises(error):
        ctx.provider = value
    assert ctx.provider is None


def test_cancel_token_is_shared_with_the_request_and_its_handles(tarnel, schema, request_):
    token = tarnel.CancelToken()
    request_.cancel_token = token
    assert request_.cancel_token is token
    handle = schema.prepare(request_)
    assert handle.is_cancelled is False
    token.cancel()
    assert handle.is_cancelled is True
    outcome = schema.dispatch(handle)
    assert outcome.failure.error.kind == tarnel.ProviderErrorKind.Cancelled
    assert outcome.failure.error.retry_safety == tarnel.ProviderRetrySafety.NotSent
    request_.cancel_token = None
    assert request_.cancel_token is None


def test_expired_deadline_fails_without_sending(tarnel, schema, request_):
    request_.timeout_ms = 0
    outcome = schema.invoke(request_)
    assert outcome.failure.error.kind == tarnel.ProviderErrorKind.DeadlineExceeded
