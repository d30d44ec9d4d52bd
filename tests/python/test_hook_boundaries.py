"""Hook boundaries under pressure: time limits while every hook thread is
stuck. Real graphs against the scripted model over HTTP."""

import threading
import time

import pytest

import tarnel_engine as te
from test_agent_loop import ScriptedLLMServer, agent_engine, ask
from test_hook_runs import hook

P = te.HookPhase


@pytest.fixture
def server():
    with ScriptedLLMServer() as s:
        yield s


def test_limits_fire_while_every_hook_thread_is_stuck(server):
    # Six runs, four hook threads: four callbacks hang, two wait for a thread.
    release, entered = threading.Event(), []

    def stuck(value, event_type, data):
        entered.append(data["thread_id"])
        release.wait(10)

    engine, _, _ = agent_engine(server)
    engine.set_hook_runtime(te.create_hook_runtime([hook("gate", P.BeforeProviderRequest)], {"t": stuck},
                                                   timeout_ms=300))
    outcomes = {}

    def run(i):
        start = time.monotonic()
        try:
            outcomes[i] = engine.run(ask("Please refund order A-1001", thread=f"r{i}")).status
        except te.HookBoundaryBlocked as e:
            outcomes[i] = str(e)
        outcomes[i] = (outcomes[i], time.monotonic() - start)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(6)]
    try:
        for th in threads:
            th.start()
        for th in threads:
            th.join(30)
        assert sorted(outcomes) == list(range(6))
        for outcome, elapsed in outcomes.values():
            assert outcome == "hook 'gate' failed closed at BeforeProviderRequest: timed out after 300 ms"
            assert elapsed < 3  # the limit ended the wait, not the callback
        assert server.requests == []
    finally:
        release.set()
    # A callback whose limit passed while it waited for a thread is never
    # entered, not even once the threads are free again: a later run's hooks
    # queue behind those attempts and are called.
    assert engine.run(ask("Please refund order A-1001", thread="after")).status == te.RunStatus.Completed
    assert len(entered) == 4 + 3 and entered[4:] == ["after"] * 3

