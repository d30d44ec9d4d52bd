"""update_state over a step that stopped part-way (a node asked, or the step
stopped before a node listed in interrupt_before), on every kind of
checkpoint store: the step's finished work is kept, nothing that finished
runs again, and the run goes on from where the step stood."""

import asyncio
import collections

import pytest
from checkpoint_helpers import open_store, pg_database
import test_graph_runs as graph_runs

import tarnel_engine as te

THREAD = "edited"


CHANNELS = {"log": {"reducer": "append", "default": []}, "note": {"default": ""}}


def compile_graph(nodes, edges, store, defined=None, **extra):
    return graph_runs.compile_graph(nodes, edges, store, channels=CHANNELS, defined=defined, **extra)


def checkout_graph(store, runs, nested=False):
    """`charge` (charges a card) and `ask` (asks for approval) run side by
    side; a barrier after both runs `ship`. Nested, `charge` is a subgraph
    whose one node charges the card."""

    def charge(inp):
        runs["charge"] += 1
        return [te.ChannelWrite("log", "charged")]

    def ask(inp):
        runs["ask"] += 1
        if inp.ctx.resume_value is None:
            raise te.NodeInterrupt("approve?", None)
        return [te.ChannelWrite("log", f"approved:{inp.ctx.resume_value}:{inp.state.get('note')}")]

    def ship(inp):
        runs["ship"] += 1
        return [te.ChannelWrite("log", "shipped")]

    nodes = {"charge": charge, "ask": ask, "ship": ship}
    edges = [("__start__", "charge"), ("__start__", "ask"), (["charge", "ask"], "ship"), ("ship", "__end__")]
    if not nested:
        return compile_graph(nodes, edges, store)
    child = {"schema_version": 1, "channels": CHANNELS, "nodes": {"card": {"type": "fn"}},
             "edges": [{"from": "__start__", "to": "card"}]}
    defined = {"charge": {"type": "subgraph", "config": {"graph": child}}, "ask": {"type": "fn"}, "ship": {"type": "fn"}}
    return compile_graph({**nodes, "card": charge}, edges, store, defined)


def nested_checkout_graph(store, runs):
    return checkout_graph(store, runs, nested=True)


def review_graph(store, runs):
    """`draft`, then `send` (sends an email), stopped before by
    interrupt_before, then `archive`."""

    def step(name):
        def node(inp):
            runs[name] += 1
            return [te.ChannelWrite("log", f"{name}:{inp.state.get('note')}")]

        return node

    nodes = {n: step(n) for n in ("draft", "send", "archive")}
    edges = [("__start__", "draft"), ("draft", "send"), ("send", "archive"), ("archive", "__end__")]
    return compile_graph(nodes, edges, store, interrupt_before=["send"])


def resume(engine, how, value=None):
    if how == "resume":
        return engine.resume(THREAD, value)
    if how == "resume_from":
        newest = engine.get_state(THREAD)["checkpoint_id"]
        return engine.resume_from(te.RunConfig(thread_id=THREAD), newest, value)

    async def resumed():
        return await engine.resume_async(THREAD, value)

    return asyncio.run(resumed())


@pytest.fixture(scope="module")
def pg_dsn():
    yield from pg_database("tarnel_py_edits")


@pytest.fixture(params=["memory", "sqlite", "postgres", "python"])
def store(request, tmp_path):
    return open_store(request, tmp_path, request.param, (THREAD,))


ENTRIES = ["resume", "resume_from", "resume_async"]

# (graph, update, as_node, answer, next nodes after the update, log, runs)
CASES = {
    # Only the task that asked runs again; it sees the edit.
    "asked-without-as_node": (
        checkout_graph, {"note": "gift"}, "", "yes", ["charge", "ask"],
        ["charged", "approved:yes:gift", "shipped"], {"charge": 1, "ask": 2, "ship": 1}),
    # The update is what `ask` wrote, after what `charge` wrote; the barrier fires.
    "asked-as_node": (
        checkout_graph, {"log": "approved by hand"}, "ask", None, ["ship"],
        ["charged", "approved by hand", "shipped"], {"charge": 1, "ask": 1, "ship": 1}),
    # The same with a subgraph child that finished beside the one that asked.
    "asked-without-as_node-subgraph": (
        nested_checkout_graph, {"note": "gift"}, "", "yes", ["charge", "ask"],
        ["charged", "approved:yes:gift", "shipped"], {"charge": 1, "ask": 2, "ship": 1}),
    "asked-as_node-subgraph": (
        nested_checkout_graph, {"log": "approved by hand"}, "ask", None, ["ship"],
        ["charged", "approved by hand", "shipped"], {"charge": 1, "ask": 1, "ship": 1}),
    # The node stopped before runs once, on the first resume.
    "before-without-as_node": (
        review_graph, {"note": "edited"}, "", None, ["send"],
        ["draft:", "send:edited", "archive:edited"], {"draft": 1, "send": 1, "archive": 1}),
    # The update stands in for the node stopped before; its successor follows.
    "before-as_node": (
        review_graph, {"log": "sent by hand"}, "send", None, ["archive"],
        ["draft:", "sent by hand", "archive:"], {"draft": 1, "archive": 1}),
}


@pytest.mark.parametrize("how", ENTRIES)
@pytest.mark.parametrize("case", list(CASES))
def test_an_edit_keeps_the_steps_finished_work_and_its_place(store, case, how):
    make, update, as_node, answer, next_nodes, log, expected_runs = CASES[case]
    runs = collections.Counter()
    engine = make(store, runs)
    engine.set_worker_count(2)
    stopped = engine.run(te.RunConfig(thread_id=THREAD))
    assert stopped.status == te.RunStatus.Interrupted

    engine.update_state(THREAD, update, as_node=as_node)
    state = engine.get_state(THREAD)
    assert state["next_nodes"] == next_nodes and state["interrupt_phase"] == "Updated"

    done = resume(engine, how, answer)
    assert done.status == te.RunStatus.Completed
    assert done.output["channels"]["log"]["value"] == log
    assert runs == expected_runs
    with pytest.raises(RuntimeError, match="the run has completed"):
        engine.resume(THREAD)


@pytest.mark.parametrize("store", ["memory", "sqlite"], indirect=True)
def test_two_edits_in_a_row_keep_the_finished_work(store):
    runs = collections.Counter()
    engine = checkout_graph(store, runs)
    engine.run(te.RunConfig(thread_id=THREAD))
    engine.update_state(THREAD, {"note": "first"})
    engine.update_state(THREAD, {"note": "second"})
    done = engine.resume(THREAD, "ok")
    assert done.output["channels"]["log"]["value"] == ["charged", "approved:ok:second", "shipped"]
    assert runs == {"charge": 1, "ask": 2, "ship": 1}


@pytest.mark.parametrize("store", ["memory", "sqlite"], indirect=True)
def test_an_edit_leaves_the_stopped_checkpoint_resumable_as_it_was(store):
    # The edit branches off the interrupt: resuming the interrupt itself still
    # reuses its own finished work and asks nothing twice.
    runs = collections.Counter()
    engine = checkout_graph(store, runs)
    interrupted = engine.run(te.RunConfig(thread_id=THREAD)).checkpoint_id
    engine.update_state(THREAD, {"log": "approved by hand"}, as_node="ask")
    done = engine.resume_from(te.RunConfig(thread_id=THREAD), interrupted, "later")
    assert done.output["channels"]["log"]["value"] == ["charged", "approved:later:", "shipped"]
    assert runs == {"charge": 1, "ask": 2, "ship": 1}


@pytest.mark.parametrize("store", ["memory", "sqlite"], indirect=True)
def test_an_edit_as_one_asking_node_leaves_the_other_asking_for_the_next_step(store):
    runs = collections.Counter()

    def node(name, asks):
        def run(inp):
            runs[name] += 1
            if asks and inp.ctx.resume_value is None:
                raise te.NodeInterrupt(f"{name}?", None)
            return [te.ChannelWrite("log", f"{name}:{inp.ctx.resume_value}")]

        return run

    nodes = {"charge": node("charge", False), "ask": node("ask", True), "check": node("check", True),
             "ship": node("ship", False)}
    edges = [("__start__", "charge"), ("__start__", "ask"), ("__start__", "check"),
             (["charge", "ask", "check"], "ship"), ("ship", "__end__")]
    engine = compile_graph(nodes, edges, store)
    assert engine.run(te.RunConfig(thread_id=THREAD)).interrupt_node == "ask"
    engine.update_state(THREAD, {"log": "approved by hand"}, as_node="ask")
    assert engine.get_state(THREAD)["next_nodes"] == ["check"]  # the barrier still waits for it

    done = engine.resume(THREAD, "fine")
    assert done.output["channels"]["log"]["value"] == ["charge:None", "approved by hand", "check:fine", "ship:None"]
    assert runs == {"charge": 1, "ask": 1, "check": 2, "ship": 1}
