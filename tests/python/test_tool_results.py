"""What a Python tool hands back reaches the model: a tool whose execute
returns something else than text fails its call with a message naming the
tool and what it returned, over the scripted model on loopback."""

import gc
import json
import warnings

import pytest

import tarnel_engine as te
from test_agent_loop import MODEL, ScriptedLLMServer, ask, graph, provider

PARAMETERS = {"type": "object", "properties": {"order_id": {"type": "string"}}}


@pytest.fixture
def server():
    with ScriptedLLMServer() as s:
        yield s


def lookup_tool(base, returns):
    """A lookup_order tool of class `base` whose execute returns `returns`
    (a coroutine for "coroutine": execute is then an async def)."""
    if returns == "coroutine":
        class Lookup(base):
            async def execute(self, arguments):
                return json.dumps({"order_id": arguments["order_id"]})
    else:
        class Lookup(base):
            def execute(self, arguments):
                return returns
    return Lookup("lookup_order", "Look an order up", PARAMETERS)


def agent(server, tool):
    ctx = te.NodeContext(provider=provider(server), model=MODEL)
    ctx._pytools = [tool]
    definition = graph({"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
                       [("__start__", "agent"), ("tools", "agent")],
                       [{"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}}])
    return te.GraphEngine.compile(definition, ctx)


@pytest.mark.parametrize("base", [te.Tool, te.AsyncTool], ids=["inline", "pool"])
@pytest.mark.parametrize("returns, type_, what", [
    ({"order_id": "A-1001", "item": "kettle"}, "dict", "dict"),
    (None, "NoneType", "None"),
    (3, "int", "int"),
    ("coroutine", "coroutine", "a coroutine"),
])
def test_a_result_that_is_not_text_fails_the_call_naming_the_tool(server, base, returns, type_, what):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = agent(server, lookup_tool(base, returns)).run(ask("Refund order A-1001 please"))
        gc.collect()

    assert result.status == te.RunStatus.Completed
    messages = result.output["channels"]["messages"]["value"]
    (tool,) = [m for m in messages if m["role"] == "tool"]
    assert tool["tool_status"] == "failed"
    # The binding library's cast error, with what helps in place of its C++ type.
    assert tool["content"].startswith(
        f"Unable to cast Python instance of type <class '{type_}'>: tool 'lookup_order' returned {what}, not str; ")
    sent = server.requests[1]["body"]
    assert json.loads(sent)["messages"][-1]["content"] == tool["content"]
    assert "C++" not in sent and "PYBIND11" not in sent
    assert messages[-1]["content"] == f"I could not read that order ({tool['content']})."
    # An unawaited coroutine is closed, not left to warn at collection.
    assert [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)] == []


@pytest.mark.parametrize("base", [te.Tool, te.AsyncTool], ids=["inline", "pool"])
def test_bytes_are_the_tool_text(server, base):
    order = json.dumps({"order_id": "A-1001", "item": "kettle", "days_since_delivery": 3}).encode()
    result = agent(server, lookup_tool(base, order)).run(ask("Refund order A-1001 please"))
    messages = result.output["channels"]["messages"]["value"]
    assert [(m["tool_status"], m["content"]) for m in messages if m["role"] == "tool"] == [
        ("succeeded", order.decode())]


def test_a_definition_of_none_fails_the_run_naming_the_method(server):
    class Nameless(te.Tool):
        def get_definition(self):
            return None

        def execute(self, arguments):
            return "never run"

    with pytest.raises(RuntimeError, match=r"NoneType.*get_definition\(\)") as caught:
        agent(server, Nameless("lookup_order")).run(ask("Refund order A-1001 please"))
    assert caught.value.node_name == "agent"
    assert server.requests == []
