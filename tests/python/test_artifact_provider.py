"""The artifact provider's synchronous bridge, driven through a scripted adapter."""

import threading
import time

import pytest

# Long enough that a test only finishes if a cancel cuts the wait short.
FOREVER_MS = 10 * 60 * 1000


@pytest.fixture
def hooks(tarnel):
    import _tarnel_testhooks

    return _tarnel_testhooks


def long_running(tarnel, operation="video", max_attempts=60, interval_ms=1):
    return tarnel.ArtifactRequest(
        operation=operation,
        mode=tarnel.ArtifactExecutionMode.LongRunning,
        poll=tarnel.ArtifactPollPolicy(max_attempts=max_attempts, interval_ms=interval_ms),
    )


def run_in_thread(function, *args):
    """Runs `function` on a new thread; returns the thread and a dict that gets its result or error."""
    out = {}

    def target():
        try:
            out["result"] = function(*args)
        except BaseException as error:  # handed back to the test
            out["error"] = error

    thread = threading.Thread(target=target)
    thread.start()
    return thread, out


def test_the_class_cannot_be_made_from_python(tarnel, hooks):
    with pytest.raises(TypeError):
        tarnel.ArtifactProvider()
    provider = hooks.scripted_artifact_provider("scripted-images")
    assert type(provider) is tarnel.ArtifactProvider
    assert provider.get_name() == "scripted-images"
    with pytest.raises(AttributeError):
        provider.extra = 1
    doc = tarnel.ArtifactProvider.__doc__
    assert "artifact-provider interface" in doc and "synchronous bridge" in doc


def test_one_shot_success_gets_the_default_request_unchanged(tarnel, hooks):
    operation = hooks.scripted_artifact_provider("p").execute(tarnel.ArtifactRequest())
    assert operation.status == tarnel.ArtifactOperationStatus.Succeeded
    assert (operation.terminal, operation.succeeded, operation.failed) == (True, True, False)
    assert operation.output == {
        "operation": "", "input": {}, "idempotency_key": "", "mode": 0,
        "max_attempts": 60, "interval_ms": 1000, "polls": 0, "events": 0,
    }
    [artifact] = operation.artifacts
    assert (artifact.identity, artifact.uri, artifact.media_type) == ("/1", "memory:///1", "text/plain")


def test_every_field_reaches_the_adapter(tarnel, hooks):
    request = tarnel.ArtifactRequest(
        operation="poster", input={"prompt": "a lighthouse", "n": [1, 2]}, idempotency_key="k-7",
        mode=tarnel.ArtifactExecutionMode.OneShot, poll=tarnel.ArtifactPollPolicy(max_attempts=4, interval_ms=25),
    )
    operation = hooks.scripted_artifact_provider("p").execute(request=request)
    assert operation.id == "poster"
    assert operation.output == {
        "operation": "poster", "input": {"prompt": "a lighthouse", "n": [1, 2]}, "idempotency_key": "k-7",
        "mode": 0, "max_attempts": 4, "interval_ms": 25, "polls": 0, "events": 0,
    }


@pytest.mark.parametrize(
    "pending, max_attempts, interval_ms, status, polls",
    [
        (3, 5, 1, "Succeeded", 3),
        (3, 3, 0, "Succeeded", 3),
        (4, 3, 1, "TimedOut", 3),
        (2, 0, 1, "TimedOut", 0),
        (5, 6, -100, "Succeeded", 5),
    ],
)
def test_long_running_polls_within_the_policy(tarnel, hooks, pending, max_attempts, interval_ms, status, polls):
    provider = hooks.scripted_artifact_provider("p", pending_polls=pending)
    operation = provider.execute(long_running(tarnel, max_attempts=max_attempts, interval_ms=interval_ms))
    assert operation.status == getattr(tarnel.ArtifactOperationStatus, status)
    assert operation.output["polls"] == polls and operation.output["mode"] == 2
    if status == "TimedOut":
        assert operation.error_code == "timed_out" and operation.failed and not operation.artifacts
    else:
        assert [a.identity for a in operation.artifacts] == ["video/1"]


def test_stream_succeeds_with_the_empty_sink(tarnel, hooks):
    request = tarnel.ArtifactRequest(operation="song", mode=tarnel.ArtifactExecutionMode.Stream)
    operation = hooks.scripted_artifact_provider("p").execute(request)
    assert operation.succeeded
    assert operation.output["events"] == 3 and operation.output["mode"] == 1


def test_a_failed_generation_is_data(tarnel, hooks):
    operation = hooks.scripted_artifact_provider("p", pending_polls=1, outcome="failed").execute(long_running(tarnel))
    assert operation.status == tarnel.ArtifactOperationStatus.Failed
    assert (operation.error_code, operation.error_message) == ("scripted", "scripted failure")
    assert operation.failed and operation.terminal and not operation.succeeded


def test_an_adapter_exception_is_a_runtime_error(tarnel, hooks):
    for request in (tarnel.ArtifactRequest(), long_running(tarnel)):
        with pytest.raises(RuntimeError, match="^scripted provider failure$"):
            hooks.scripted_artifact_provider("p", pending_polls=2, outcome="throw").execute(request)


def test_bad_requests_are_refused(tarnel, hooks):
    provider = hooks.scripted_artifact_provider("p")
    with pytest.raises(RuntimeError):
        provider.execute(None)
    with pytest.raises(TypeError):
        provider.execute(tarnel.ArtifactPollPolicy())
    with pytest.raises(TypeError):
        provider.execute()


def test_a_token_cancelled_before_the_call_ends_it_at_once(tarnel, hooks):
    request = long_running(tarnel, interval_ms=FOREVER_MS)
    request.cancel_token = tarnel.CancelToken()
    request.cancel_token.cancel()
    operation = hooks.scripted_artifact_provider("p", pending_polls=5, delay_ms=FOREVER_MS).execute(request)
    assert operation.status == tarnel.ArtifactOperationStatus.Cancelled
    assert (operation.terminal, operation.succeeded, operation.failed) == (True, False, False)


# Intervals past the steady clock's nanosecond range wait as long as any
# other long interval, instead of ending the polls at once.
@pytest.mark.parametrize("mode, delay_ms, interval_ms", [
    ("LongRunning", 0, FOREVER_MS), ("LongRunning", 0, 2**53 + 1), ("LongRunning", 0, 2**63 - 1),
    ("OneShot", FOREVER_MS, FOREVER_MS)])
def test_a_token_cancelled_from_another_thread_wakes_the_wait(tarnel, hooks, mode, delay_ms, interval_ms):
    # LongRunning waits between polls, OneShot in the adapter's start.
    request = long_running(tarnel, max_attempts=3, interval_ms=interval_ms)
    request.mode = getattr(tarnel.ArtifactExecutionMode, mode)
    token = tarnel.CancelToken()
    request.cancel_token = token
    provider = hooks.scripted_artifact_provider("p", pending_polls=10**6, delay_ms=delay_ms)
    thread, out = run_in_thread(provider.execute, request)
    time.sleep(0.2)
    token.cancel()
    thread.join()
    assert "error" not in out
    assert out["result"].status == tarnel.ArtifactOperationStatus.Cancelled
    assert out["result"].error_code == "cancelled"


def test_a_request_changed_during_execute_does_not_reach_the_adapter(tarnel, hooks):
    request = tarnel.ArtifactRequest(operation="original", input={"v": 1}, idempotency_key="k")
    request.cancel_token = tarnel.CancelToken()
    provider = hooks.scripted_artifact_provider("p", delay_ms=FOREVER_MS)
    thread, out = run_in_thread(provider.execute, request)
    # This thread runs while execute waits: with the lock held there, the
    # call could never be cancelled and the test would hang.
    time.sleep(0.2)
    request.operation = "changed"
    request.input = {"v": 2}
    request.idempotency_key = "other"
    request.mode = tarnel.ArtifactExecutionMode.Stream
    request.poll.max_attempts = 1
    request.cancel_token.cancel()
    thread.join()
    operation = out["result"]
    assert operation.status == tarnel.ArtifactOperationStatus.Cancelled
    assert operation.output == {
        "operation": "original", "input": {"v": 1}, "idempotency_key": "k", "mode": 0,
        "max_attempts": 60, "interval_ms": 1000, "polls": 0, "events": 0,
    }


def test_threads_share_one_provider(tarnel, hooks):
    provider = hooks.scripted_artifact_provider("p", pending_polls=3, delay_ms=5)
    runs = [run_in_thread(provider.execute, long_running(tarnel, operation=f"op{i}")) for i in range(6)]
    for i, (thread, out) in enumerate(runs):
        thread.join()
        operation = out["result"]
        assert operation.succeeded and operation.output["operation"] == f"op{i}" and operation.output["polls"] == 3


def test_the_result_is_a_new_object_each_time(tarnel, hooks):
    provider = hooks.scripted_artifact_provider("p")
    first = provider.execute(tarnel.ArtifactRequest(operation="a"))
    first.artifacts[0].identity = "changed"
    first.output = None
    second = provider.execute(tarnel.ArtifactRequest(operation="a"))
    assert second is not first
    assert second.artifacts[0].identity == "a/1" and second.output["operation"] == "a"


def test_unknown_outcomes_are_refused(hooks):
    with pytest.raises(ValueError):
        hooks.scripted_artifact_provider("p", outcome="maybe")
