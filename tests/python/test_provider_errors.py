"""The provider exception family and its translation from engine exceptions."""

import subprocess
import sys

import pytest

NAMES = ["ProviderOutcomeError", "ProviderObserverError", "ProviderBudgetSettlementError"]


@pytest.fixture
def hooks(tarnel):
    import _tarnel_testhooks

    return _tarnel_testhooks


def dispatch(tarnel, provider):
    handle = provider.prepare(tarnel.make_provider_request(provider, "m", []))
    return provider.dispatch(handle)


def test_types_and_their_names(tarnel):
    outcome_error = tarnel.ProviderOutcomeError
    assert issubclass(outcome_error, RuntimeError)
    assert issubclass(tarnel.ProviderObserverError, outcome_error)
    assert issubclass(tarnel.ProviderBudgetSettlementError, outcome_error)
    for name in NAMES:
        cls = getattr(tarnel, name)
        assert cls.__module__ == "tarnel_engine._tarnel" and cls.__name__ == name
        assert cls.__doc__ is None
        own = cls("made in Python")
        for attribute in ("outcome", "cause", "error_kind", "dispatch_error"):
            assert not hasattr(own, attribute)


def test_names_do_not_depend_on_the_import_name(tmp_path):
    import tarnel_engine._tarnel as module

    script = (
        "import importlib.util, sys\n"
        f"spec = importlib.util.spec_from_file_location('_tarnel', {module.__file__!r})\n"
        "m = importlib.util.module_from_spec(spec); spec.loader.exec_module(m)\n"
        "print(m.ProviderObserverError.__module__)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "tarnel_engine._tarnel"


@pytest.mark.parametrize(
    "mode, expected",
    [("outcome", "ProviderOutcomeError"), ("observer", "ProviderObserverError"),
     ("budget", "ProviderBudgetSettlementError")],
)
def test_engine_exceptions_become_their_python_types(tarnel, hooks, mode, expected):
    with pytest.raises(getattr(tarnel, expected)) as info:
        dispatch(tarnel, hooks.hook_provider(mode))
    error = info.value
    assert type(error) is getattr(tarnel, expected)
    assert isinstance(error, tarnel.ProviderOutcomeError) and isinstance(error, RuntimeError)
    assert error.outcome.failure.error.kind == tarnel.ProviderErrorKind.Transport
    assert error.outcome.text == "partial"
    assert error.cause is None and error.__cause__ is None
    assert hasattr(error, "error_kind") == (mode == "observer")
    assert hasattr(error, "dispatch_error") == (mode == "budget")
    if mode == "observer":
        assert error.error_kind == tarnel.ProviderErrorKind.ResourceLimit
    if mode == "budget":
        assert type(error.dispatch_error) is tarnel.ProviderOutcomeError
        assert str(error.dispatch_error) == "dispatch also failed" and error.dispatch_error.outcome is None


def test_bare_error_has_no_outcome_and_no_cause(tarnel, hooks):
    with pytest.raises(tarnel.ProviderOutcomeError) as info:
        dispatch(tarnel, hooks.hook_provider("bare"))
    assert info.value.args == ("bare",)
    assert info.value.outcome is None and info.value.cause is None and info.value.__cause__ is None
    with pytest.raises(tarnel.ProviderBudgetSettlementError) as info:
        dispatch(tarnel, hooks.hook_provider("budget-alone"))
    assert info.value.dispatch_error is None


def test_python_cause_is_the_same_object(tarnel, hooks):
    raised = []

    def fail():
        error = KeyError("from the callback")
        raised.append(error)
        raise error

    with pytest.raises(tarnel.ProviderObserverError) as info:
        dispatch(tarnel, hooks.hook_provider("observer", fail))
    assert info.value.cause is raised[0] and info.value.__cause__ is raised[0]
    assert info.value.__suppress_context__ is True


def test_engine_cause_is_translated_too(tarnel, hooks):
    with pytest.raises(tarnel.ProviderOutcomeError) as info:
        dispatch(tarnel, hooks.hook_provider("nested"))
    inner = info.value.cause
    assert type(inner) is tarnel.ProviderObserverError
    assert str(inner) == "inner" and inner.error_kind == tarnel.ProviderErrorKind.Cancelled
    assert inner.outcome.text == "partial"


def test_message_must_be_utf8(tarnel, hooks):
    with pytest.raises(UnicodeDecodeError):
        dispatch(tarnel, hooks.hook_provider("bad-utf8"))


def test_handlers_for_the_base_types_catch_subtypes(tarnel, hooks):
    for base in (tarnel.ProviderOutcomeError, RuntimeError):
        with pytest.raises(base):
            dispatch(tarnel, hooks.hook_provider("observer"))
