"""The result of a run as Python sees it, whichever way the run was started.

`engine.run(config)` has a native path that builds the result object itself;
every other form of the call takes the binding's own function. All of them
must hand back the same kind of object with the same values."""

import asyncio
import copy
import gc
import pickle
import weakref

import pytest

import tarnel_engine as te
from test_graph_runs import W, compile_graph


class SubConfig(te.RunConfig):
    pass


def ask(inp):
    if inp.ctx.resume_value is None:
        raise te.NodeInterrupt("approve?", {"n": 1})
    return [W("log", "yes")]


GRAPHS = {
    "completed": ({"a": lambda inp: [W("log", "a")], "b": lambda inp: [W("x", 2)]}, [("__start__", "a"), ("a", "b")]),
    "interrupted": ({"a": lambda inp: [W("log", "a")], "ask": ask}, [("__start__", "a"), ("a", "ask")]),
}

async def run_async(engine, config):
    return await engine.run_async(config)


FORMS = {
    "keyword": lambda engine, config: engine.run(config=config),
    "with metadata": lambda engine, config: engine.run(config, te.RunMetadata()),
    "config subclass": lambda engine, config: engine.run(SubConfig(thread_id=config.thread_id, input=config.input)),
    "stream": lambda engine, config: engine.run_stream(config, lambda event: None),
    "async": lambda engine, config: asyncio.run(run_async(engine, config)),
}


def public(obj):
    return {name: getattr(obj, name) for name in dir(obj) if not name.startswith("_")}


def outcome(fn):
    try:
        return ("ok", fn())
    except Exception as error:  # noqa: BLE001 - the error is the outcome compared
        return (type(error), str(error))


def snapshot(result):
    """Everything Python reads of `result`; checkpoint ids only by presence (each run makes its own)."""
    fields = public(result)
    fields["checkpoint_id"] = bool(fields["checkpoint_id"])
    fields["usage"] = public(result.usage)
    fields["pickle"] = outcome(lambda: pickle.dumps(result))
    fields["copy"] = outcome(lambda: copy.copy(result))
    return fields


@pytest.mark.parametrize("graph", GRAPHS)
def test_every_call_form_returns_the_same_result(graph):
    engine = compile_graph(*GRAPHS[graph], store=te.InMemoryCheckpointStore())
    fast = engine.run(te.RunConfig(thread_id="fast", input={"log": "in"}))
    expected = snapshot(fast)
    assert expected["status"] == (te.RunStatus.Interrupted if graph == "interrupted" else te.RunStatus.Completed)
    for name, form in FORMS.items():
        result = form(engine, te.RunConfig(thread_id=name, input={"log": "in"}))
        assert type(result) is te.RunResult, name
        assert snapshot(result) == expected, name
    # Each read of a converted member is a fresh Python value.
    assert fast.output == fast.output and fast.output is not fast.output


@pytest.mark.parametrize("form", ["fast", *FORMS])
def test_result_outlives_the_engine_and_keeps_its_usage_alive(form):
    engine = compile_graph(*GRAPHS["completed"])
    config = te.RunConfig(thread_id="t", input={"log": "in"})
    result = engine.run(config) if form == "fast" else FORMS[form](engine, config)
    expected = public(result.usage)
    usage, gone = result.usage, weakref.ref(result)
    del result, engine
    gc.collect()
    assert gone() is not None  # the usage view holds its result
    assert public(usage) == expected
    del usage, expected  # the usage's own members hold it too
    gc.collect()
    assert gone() is None
