import gc
import itertools

import weakref

import pytest

import tarnel_engine

_names = (f"regtest_{i}" for i in itertools.count())


def fresh():
    return next(_names)


def graph(node_type, names=("a",), **extra):
    edges = [{"from": "__start__", "to": names[0]}]
    edges += [{"from": x, "to": y} for x, y in zip(names, names[1:])]
    edges.append({"from": names[-1], "to": "__end__"})
    return {"schema_version": 1, "nodes": {n: {"type": node_type, "config": {"n": n}} for n in names},
            "edges": edges, **extra}



def test_register_type_fills_dictionary_and_palette(tarnel):
    def factory(name, config, ctx):
        raise AssertionError("not instantiated here")

    t = fresh()
    tarnel.NodeFactory.register_type(t, factory)
    assert tarnel._python_factories[t] is factory
    assert tarnel.export_schema()["node_types"][t] == {"origin": "python", "config_schema": {"type": "object"}}
    other = fresh()
    tarnel.NodeFactory.instance().register_type(other, factory)
    assert tarnel._python_factories[other] is factory
    # Validation knows the type but never instantiates it.
    assert tarnel.validate(graph(t))


def test_builtin_palette(tarnel):
    schema = tarnel.export_schema()
    assert schema["topology_schema_version"] == 1
    for t in ("llm_call", "tool_dispatch", "intent_classifier", "subgraph"):
        assert schema["node_types"][t]["origin"] == "builtin"
    props = schema["node_types"]["llm_call"]["config_schema"]["properties"]
    assert props["messages_channel"]["default"] == "messages"
    assert props["use_tools"]["default"] is True


def test_register_type_refuses_bad_arguments(tarnel):
    before = dict(tarnel._python_factories)
    with pytest.raises(TypeError):
        tarnel.NodeFactory.register_type(fresh(), None)
    with pytest.raises(TypeError):
        tarnel.NodeFactory.register_type(5, lambda *a: None)
    assert tarnel._python_factories == before
    with pytest.raises(TypeError):
        tarnel.NodeFactory()


def test_scoped_factory_is_kept_alive_by_its_registry(tarnel):
    class Factory:
        def __call__(self, name, config, ctx):
            raise AssertionError("not instantiated here")

    registry = tarnel.GraphRegistry()
    factory = Factory()
    ref = weakref.ref(factory)
    t = fresh()
    registry.register_type(t, factory)
    del factory
    gc.collect()
    assert ref() is not None
    assert t not in tarnel._python_factories
    assert registry.export_schema()["node_types"][t]["origin"] == "scoped"
    assert t not in tarnel.export_schema()["node_types"]
    del registry
    gc.collect()
    assert ref() is None


def test_registry_fallback_modes(tarnel):
    name = fresh()
    tarnel.ReducerRegistry.register_reducer(name, lambda current, incoming: incoming)
    assert tarnel._python_reducers[name](1, 2) == 2
    own, shared = tarnel.GraphRegistry(), tarnel.GraphRegistry(global_fallback=True)
    assert name not in own.export_schema()["reducers"]
    assert name in shared.export_schema()["reducers"]
    assert own.export_schema()["fallback"] == "self_contained"
    assert shared.export_schema()["fallback"] == "global"
    assert {"append", "overwrite"} <= set(own.export_schema()["reducers"])
    assert {"has_tool_calls", "route_channel"} <= set(own.export_schema()["conditions"])
    own.register_reducer("local", lambda current, incoming: incoming)
    own.register_condition("pick", lambda state: "x")
    assert "local" in own.export_schema()["reducers"] and "pick" in own.export_schema()["conditions"]
    assert "local" not in tarnel.export_schema(shared)["reducers"]
    assert tarnel.export_schema(own) == own.export_schema()
    with pytest.raises(TypeError):
        tarnel.export_schema("x")


@pytest.mark.parametrize("register", ["reducer", "condition"])
def test_registering_a_non_callable_changes_nothing(tarnel, register):
    name = fresh()
    cls = tarnel.ReducerRegistry if register == "reducer" else tarnel.ConditionRegistry
    with pytest.raises(TypeError):
        getattr(cls, f"register_{register}")(name, None)
    with pytest.raises(TypeError):
        getattr(tarnel.GraphRegistry(), f"register_{register}")(name, 3)
    assert name not in getattr(tarnel, f"_python_{register}s")
    with pytest.raises(TypeError, match="No constructor defined"):
        cls()
    assert cls.instance() is not None


class Log(tarnel_engine.GraphNode):
    def run(self, input):  # noqa: A002
        return tarnel_engine.ChannelWrite("log", self.get_name())


def test_subgraphs_compile_against_their_parents_registry(tarnel):
    # Node type, reducer and condition exist in this registry alone.
    registry = tarnel.GraphRegistry()
    registry.register_type("log", lambda name, config, ctx: Log(name))
    registry.register_reducer("joined", lambda current, incoming: f"{current}|{incoming}" if current else incoming)
    registry.register_condition("deeper", lambda state: "yes" if state.get("log").count("|") < 2 else "no")
    log = {"log": {"reducer": "joined", "default": ""}}
    inner = {"schema_version": 1, "channels": log, "nodes": {"leaf": {"type": "log"}},
             "edges": [{"from": "__start__", "to": "leaf"}]}
    child = {"schema_version": 1, "channels": log,
             "nodes": {"first": {"type": "log"}, "nested": {"type": "subgraph", "config": {"graph": inner}}},
             "edges": [{"from": "__start__", "to": "first"}],
             "conditional_edges": [{"from": "first", "condition": "deeper", "routes": {"yes": "nested", "no": "__end__"}}]}
    parent = {"schema_version": 1, "channels": log,
              "nodes": {"start": {"type": "log"}, "sub": {"type": "subgraph", "config": {"graph": child}}},
              "edges": [{"from": "__start__", "to": "start"}, {"from": "start", "to": "sub"}]}
    engine = tarnel.GraphEngine.compile(parent, tarnel.NodeContext(), None, registry)
    result = engine.run(tarnel.RunConfig(thread_id="t"))
    assert result.output["channels"]["log"]["value"] == "start|first|leaf"
