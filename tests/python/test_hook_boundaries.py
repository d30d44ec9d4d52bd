"""Hook boundaries under pressure: time limits while every hook thread is
stuck or busy, and what a thread shows after its result was refused at
BeforeTerminalPublication. Real graphs against the scripted model over HTTP."""

import threading
import time

import pytest

import tarnel_engine as te
from test_agent_loop import ScriptedLLMServer, agent_engine, ask
from test_graph_tools import Fn, compile_tools
from test_hook_runs import Recorder, hook, raising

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


@pytest.mark.parametrize("runs, limit_ms", [(12, 700), (16, 1000)])
@pytest.mark.parametrize("delivery", [te.HookDelivery.BlockingMandatory, te.HookDelivery.DurableObservational])
def test_results_count_as_callbacks_return_while_others_queue(delivery, runs, limit_ms):
    # More runs than the four hook threads: callbacks taking 300 ms queue
    # behind each other. Each result counts when its callback returns.
    lock, calls, returned, started, outcomes = threading.Lock(), {}, {}, {}, {}

    def slow(value, event_type, data):
        with lock:
            calls[data["thread_id"]] = calls.get(data["thread_id"], 0) + 1
        time.sleep(0.3)
        returned.setdefault(data["thread_id"], time.monotonic())

    engine = compile_tools([Fn("t", lambda a: "ok")], [("t", {})])
    engine.set_hook_runtime(te.create_hook_runtime([hook("slow", P.MessageAdmitted, delivery=delivery)],
                                                   {"t": slow}, timeout_ms=limit_ms))

    def run(i):
        config = te.RunConfig(thread_id=f"r{i}", input={"messages": [{"role": "user", "content": "hi"}]})
        started[f"r{i}"] = time.monotonic()
        try:
            outcomes[f"r{i}"] = engine.run(config).status
        except te.HookBoundaryBlocked as e:
            outcomes[f"r{i}"] = str(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(runs)]
    for th in threads:
        th.start()
    for th in threads:
        th.join(30)
    assert sorted(outcomes) == sorted(started) and len(outcomes) == runs
    if delivery == te.HookDelivery.DurableObservational:
        # Never called again once it succeeded, however late, nor beside itself.
        assert calls == {t: 1 for t in started}
        assert set(outcomes.values()) == {te.RunStatus.Completed}
        return
    # The attempt is due after its run started, so a callback that returned
    # well within the limit counted from the run's start was in time.
    in_time = [t for t, at in returned.items() if at - started[t] < limit_ms / 1000 - 0.05]
    assert in_time, "the first callbacks return after 0.3 s"
    assert {t: outcomes[t] for t in in_time} == {t: te.RunStatus.Completed for t in in_time}
    blocked = {o for o in outcomes.values() if o != te.RunStatus.Completed}
    assert blocked <= {f"hook 'slow' failed closed at MessageAdmitted: timed out after {limit_ms} ms"}


def refused_run(engine):
    """Runs with a BeforeTerminalPublication hook that refuses every result;
    returns the refused checkpoint id and the ids CheckpointPublished saw."""
    published = Recorder()
    definitions = [hook("review", P.BeforeTerminalPublication, target="review"),
                   hook("seen", P.CheckpointPublished, target="seen", delivery=te.HookDelivery.DurableObservational)]
    review = Recorder(raising)
    engine.set_hook_runtime(te.create_hook_runtime(definitions, {"review": review, "seen": published}))
    with pytest.raises(te.HookBoundaryBlocked, match="^hook 'review' failed closed at BeforeTerminalPublication"):
        engine.run(ask("Please refund order A-1001"))
    ((_, _, terminal),) = review.calls
    return terminal, [data["checkpoint_id"] for _, _, data in published.calls]


@pytest.mark.parametrize("interrupt_before, status, requests, next_nodes, last_role, resumed", [
    ((), "Completed", 3, ["agent"], "tool", (te.RunStatus.Completed, 4)),
    (("tools",), "Interrupted", 1, ["tools"], "assistant", (te.RunStatus.Interrupted, 1)),
], ids=["completed", "interrupted"])
def test_a_refused_result_is_never_saved(server, interrupt_before, status, requests, next_nodes, last_role, resumed):
    engine, _, _ = agent_engine(server, te.InMemoryCheckpointStore(), interrupt_before)
    terminal, published = refused_run(engine)
    assert terminal["status"] == status and len(server.requests) == requests
    # The thread stays at the checkpoint before the refused one, as after a
    # failed step: nothing of the refused result is in the store.
    history = [c.id for c in engine.get_state_history("t")]
    assert terminal["checkpoint_id"] not in history and published == history[::-1]
    state = engine.get_state("t")
    assert state["checkpoint_id"] == history[0] and state["next_nodes"] == next_nodes
    assert state["channels"]["messages"]["value"][-1]["role"] == last_role
    # Without the hook, resume runs the refused step again: the model answers
    # anew, or the interrupt is met again.
    engine.set_hook_runtime(None)
    assert (engine.resume("t").status, len(server.requests)) == resumed
