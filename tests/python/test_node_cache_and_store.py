"""The node result cache and the long-term store as a running graph sees them."""

import pytest

import tarnel_engine as te


class Counted(te.GraphNode):
    """Runs `body(input)` and counts its calls in `calls[name]`."""

    def __init__(self, name, body, calls):
        super().__init__(name)
        self.body, self.calls = body, calls

    def run(self, input):  # noqa: A002
        self.calls[self.get_name()] = self.calls.get(self.get_name(), 0) + 1
        return self.body(input)


def make_engine(bodies, edges, store=None):
    calls = {}
    registry = te.GraphRegistry()
    registry.register_type("counted", lambda name, config, ctx: Counted(name, bodies[name], calls))
    definition = {
        "schema_version": 1,
        "name": "cached",
        "channels": {"log": {"reducer": "append", "default": []}, "x": {}},
        "nodes": {name: {"type": "counted"} for name in bodies},
        "edges": [{"from": f, "to": t} for f, t in edges],
    }
    return te.GraphEngine.compile(definition, te.NodeContext(), store, registry), calls


def overwrite_x(inp):
    return [te.ChannelWrite("x", 1, te.ChannelWrite.Mode.OVERWRITE)]


@pytest.fixture
def loop_engine():
    # `loop` sets x to 1 and routes to itself: over three steps it sees
    # x = None, then x = 1 twice, so its third call repeats its second.
    return make_engine({"loop": overwrite_x}, [("__start__", "loop"), ("loop", "loop")])


def run3(engine, thread="t"):
    return engine.run(te.RunConfig(thread_id=thread, max_steps=3))


@pytest.mark.parametrize(
    "scope, runs, hits",
    [(None, 4, 2), (te.CacheScope.Execution, 4, 2), (te.CacheScope.Reusable, 2, 4)],
)
def test_cached_node_runs_once_per_scope(loop_engine, scope, runs, hits):
    engine, calls = loop_engine
    if scope is None:
        engine.set_node_cache_enabled("loop", True)  # Execution by default
    else:
        engine.set_node_cache_enabled("loop", True, scope)
    for _ in range(2):
        r = run3(engine)
        assert r.execution_trace == ["loop"] * 3
        assert r.output["channels"]["x"] == {"value": 1, "version": 3}
    assert calls["loop"] == runs
    stats = engine.node_cache_stats()
    assert list(stats) == ["size", "hits", "misses", "evictions", "max_entries"]
    assert stats == {"size": runs, "hits": hits, "misses": 6 - hits, "evictions": 0, "max_entries": 0}
    assert all(type(v) is int for v in stats.values())


def test_cache_settings(loop_engine):
    engine, calls = loop_engine
    with pytest.raises(ValueError):
        engine.set_node_cache_enabled("missing", True)
    with pytest.raises(TypeError):
        engine.set_node_cache_max_entries(-1)
    engine.set_node_cache_enabled("loop", True, scope=te.CacheScope.Reusable)
    run3(engine)
    assert engine.node_cache_stats()["size"] == 2

    engine.set_node_cache_max_entries(1)  # lowering evicts at once
    assert engine.node_cache_stats() == {"size": 1, "hits": 1, "misses": 2, "evictions": 1, "max_entries": 1}

    engine.clear_node_cache()  # entries go, the node stays enabled
    run3(engine)
    assert calls["loop"] == 4
    assert engine.node_cache_stats()["size"] == 1

    engine.set_node_cache_enabled("loop", False)
    run3(engine)
    assert calls["loop"] == 7

    engine.set_node_cache_enabled("loop", True, te.CacheScope.Reusable)
    engine.set_node_cache_max_entries(0)
    engine.run_stream(te.RunConfig(thread_id="s", max_steps=3), lambda e: None)  # bypasses the cache
    assert calls["loop"] == 10
    assert engine.node_cache_stats()["hits"] == 2


def test_failures_and_interrupts_are_never_cached():
    outcomes = iter(["fail", "interrupt", "interrupt"])

    def flaky(inp):
        what = next(outcomes, None)
        if what == "fail":
            raise ValueError("first call fails")
        if what == "interrupt":
            raise te.NodeInterrupt("approve?", None)
        return [te.ChannelWrite("log", "done")]

    engine, calls = make_engine({"flaky": flaky}, [("__start__", "flaky")], store=te.InMemoryCheckpointStore())
    engine.set_node_cache_enabled("flaky", True, te.CacheScope.Reusable)
    with pytest.raises(ValueError):
        engine.run(te.RunConfig(thread_id="a"))
    assert engine.run(te.RunConfig(thread_id="a")).interrupted
    assert engine.run(te.RunConfig(thread_id="b")).interrupted
    assert engine.node_cache_stats()["size"] == 0
    assert engine.resume("a", "yes").output["channels"]["log"]["value"] == ["done"]
    assert calls["flaky"] == 4
    assert engine.node_cache_stats()["size"] == 1


def test_set_store_and_get_store(tarnel):
    engine, _ = make_engine({"n": lambda inp: None}, [("__start__", "n")])
    assert engine.get_store() is None
    store = te.InMemoryStore()
    assert engine.set_store(store) is None
    assert engine.get_store() is store
    assert engine._pystore is store

    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        engine.set_store(object())
    assert engine._pystore is store and engine.get_store() is store
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        engine.set_store(te.InMemoryCheckpointStore())

    engine.set_store(None)
    assert engine.get_store() is None and engine._pystore is None


def test_nodes_use_the_store_and_see_a_python_store_fail():
    seen = []

    def remember(inp):
        store = inp.ctx.store
        seen.append(store)
        if store is not None:
            visits = store.get(["users", "u1"], "visits")
            store.put(["users", "u1"], "visits", (visits.value if visits else 0) + 1)
            store.search(["users"])
        return None

    engine, _ = make_engine({"remember": remember}, [("__start__", "remember")])
    engine.run(te.RunConfig(thread_id="t"))
    assert seen == [None]

    store = te.InMemoryStore()
    engine.set_store(store)
    engine.run(te.RunConfig(thread_id="t"))
    engine.run(te.RunConfig(thread_id="u"))
    assert seen[1] is store and seen[2] is store
    assert store.get(["users", "u1"], "visits").value == 2

    class Partial(te.Store):
        """Has get and put, but no search."""

        def __init__(self):
            te.Store.__init__(self)
            self.items = {}

        def get(self, ns, key):
            return self.items.get((tuple(ns), key))

        def put(self, ns, key, value):
            item = te.StoreItem()
            item.ns, item.key, item.value = ns, key, value
            self.items[(tuple(ns), key)] = item

    partial = Partial()
    engine.set_store(partial)
    with pytest.raises(RuntimeError) as err:
        engine.run(te.RunConfig(thread_id="t"))
    assert str(err.value) == 'Tried to call pure virtual function "Store::search"'
    assert err.value.node_name == "remember"
    assert partial.items[("users", "u1"), "visits"].value == 1
