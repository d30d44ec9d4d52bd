"""Python node types, reducers and conditions as the engine uses them."""
import itertools
import re

import pytest

import tarnel_engine
from tarnel_engine import _tarnel

pytestmark = pytest.mark.skipif(not hasattr(_tarnel, "GraphEngine"), reason="needs the graph engine")

_names = (f"factest_{i}" for i in itertools.count())


def fresh():
    return next(_names)


class Writer(tarnel_engine.GraphNode):
    """Writes its configured value to its configured channel."""

    def __init__(self, name, config):
        super().__init__(name)
        self.config = config

    def run(self, input):  # noqa: A002
        if "channel" in self.config:
            return [_tarnel.ChannelWrite(self.config["channel"], self.config["value"])]
        return None


def chain(node_type, names, channels=None, conditional=None):
    edges = [{"from": "__start__", "to": names[0]}]
    edges += [{"from": x, "to": y} for x, y in zip(names, names[1:])]
    if not conditional:
        edges.append({"from": names[-1], "to": "__end__"})
    d = {"schema_version": 1, "channels": channels or {},
         "nodes": {n: {"type": node_type, "config": {"n": n}} for n in names}, "edges": edges}
    if conditional:
        d["conditional_edges"] = conditional
    return d


def compile(definition, registry=None, ctx=None):
    return _tarnel.GraphEngine.compile(definition, ctx or _tarnel.NodeContext(), registry=registry)


def channel(result, name):
    return result.output["channels"][name]["value"]


def run(engine):
    return engine.run(_tarnel.RunConfig(thread_id=fresh()))


def test_global_factory_makes_each_node_on_compile(tarnel):
    calls = []
    provider = tarnel.Provider("openai.chat")

    def factory(name, config, node_ctx):
        calls.append((name, config, type(node_ctx), node_ctx is ctx, node_ctx.model, node_ctx.provider is provider))
        return Writer(name, config)

    t = fresh()
    tarnel.NodeFactory.register_type(t, factory)
    ctx = tarnel.NodeContext(provider=provider, model="m")
    compile(chain(t, ["a", "b"]), ctx=ctx)
    assert calls == [("a", {"n": "a"}, tarnel.NodeContext, False, "m", True),
                     ("b", {"n": "b"}, tarnel.NodeContext, False, "m", True)]


def test_global_factory_follows_the_dictionary(tarnel):
    t = fresh()

    def failing(name, config, ctx):
        raise ValueError("factory refused")

    tarnel.NodeFactory.register_type(t, failing)
    with pytest.raises(ValueError, match="factory refused"):
        compile(chain(t, ["a"]))

    made = []
    tarnel._python_factories[t] = lambda name, config, ctx: made.append(name) or Writer(name, config)
    compile(chain(t, ["a"]))
    assert made == ["a"]

    del tarnel._python_factories[t]
    with pytest.raises(RuntimeError) as info:
        compile(chain(t, ["a"]))
    assert str(info.value).startswith(f"tarnel: node type '{t}' is registered with the NodeFactory but missing")


def test_scoped_types_reducers_and_conditions(tarnel):
    registry = tarnel.GraphRegistry()
    registry.register_type("writer", lambda name, config, ctx: Writer(name, config))
    registry.register_reducer("sum", lambda current, incoming: (current or 0) + incoming)
    seen = []

    def decide(state):
        seen.append(state.get("total"))
        return "done"

    registry.register_condition("decide", decide)
    definition = chain("writer", ["a"], channels={"total": {"reducer": "sum", "default": 1}},
                       conditional=[{"from": "a", "condition": "decide", "routes": {"done": "__end__"}}])
    definition["nodes"]["a"]["config"] = {"channel": "total", "value": 2}
    engine = compile(definition, registry)

    # Later registrations do not reach the compiled engine.
    registry.register_reducer("sum", lambda current, incoming: "replaced")
    registry.register_condition("decide", lambda state: "nowhere")
    assert channel(run(engine), "total") == 3
    assert seen == [3]

    with pytest.raises(RuntimeError):
        compile(chain("writer", ["a"]))  # a scoped type is unknown globally


def test_global_reducer_and_condition_slots(tarnel):
    reducer, condition, t = fresh(), fresh(), fresh()
    tarnel.NodeFactory.register_type(t, lambda name, config, ctx: Writer(name, config))
    tarnel.ReducerRegistry.register_reducer(reducer, lambda current, incoming: [current, incoming])
    tarnel.ConditionRegistry.register_condition(condition, lambda state: "end")
    definition = chain(t, ["a"], channels={"c": {"reducer": reducer, "default": "old"}},
                       conditional=[{"from": "a", "condition": condition, "routes": {"end": "__end__"}}])
    definition["nodes"]["a"]["config"] = {"channel": "c", "value": "new"}
    engine = compile(definition)
    assert channel(run(engine), "c") == ["old", "new"]

    # Slots look the callable up at every call.
    tarnel._python_reducers[reducer] = lambda current, incoming: "swapped"
    assert channel(run(engine), "c") == "swapped"
    del tarnel._python_reducers[reducer]
    with pytest.raises(RuntimeError, match=f"tarnel: reducer '{reducer}' is registered with the ReducerRegistry"):
        run(engine)

    tarnel._python_reducers[reducer] = lambda current, incoming: incoming
    tarnel._python_conditions[condition] = lambda state: 7
    with pytest.raises(RuntimeError, match="Unable to cast Python instance of type "):
        run(engine)


@pytest.mark.parametrize("scoped", [True, False], ids=["scoped", "global"])
@pytest.mark.parametrize("returns, type_, what", [(None, "NoneType", "None"), (7, "int", "int"),
                                                  (True, "bool", "bool")])
def test_a_condition_returning_no_route_key_fails_naming_itself(tarnel, scoped, returns, type_, what):
    name, t = fresh(), fresh()
    registry = tarnel.GraphRegistry() if scoped else None
    (registry or tarnel.NodeFactory).register_type(t, lambda node, config, ctx: Writer(node, config))
    (registry or tarnel.ConditionRegistry).register_condition(name, lambda state: returns)
    engine = compile(chain(t, ["a"], conditional=[{"from": "a", "condition": name, "routes": {"end": "__end__"}}]),
                     registry)
    with pytest.raises(RuntimeError, match=re.escape(
            f"Unable to cast Python instance of type <class '{type_}'>: condition '{name}' returned {what}, not str; "
            "a condition returns the key of one of its edge's routes")):
        run(engine)
