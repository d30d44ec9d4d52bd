"""W8: the agent loop over HTTP, on both sides.

A model node and a tool node take turns against the scripted support-desk
model of examples/scripted_llm_server.py (OpenAI chat completions on
127.0.0.1): the model looks the order up, refunds it and confirms, so a run
makes three model calls and two Python tool calls. The server runs in a
process of its own (`serve`), so the client's CPU figures are the client's
alone. The peer is LangGraph with `ChatOpenAI` and its prebuilt `ToolNode`.
"""

import collections
import json
import pathlib
import sys

EXAMPLES = pathlib.Path(__file__).resolve().parents[1] / "examples"
QUESTION = "Please refund order A-1001"
ORDER = {"order_id": "A-1001", "item": "kettle", "price": 39.0, "days_since_delivery": 3}
LOOKUP = ("lookup_order", "Look an order up by its id (for example A-1001).",
          {"type": "object", "properties": {"order_id": {"type": "string"}}, "required": ["order_id"]})
REFUND = ("issue_refund", "Refund an order.",
          {"type": "object", "properties": {"order_id": {"type": "string"}, "amount": {"type": "number"}},
           "required": ["order_id", "amount"]})


def model_name() -> str:
    sys.path.insert(0, str(EXAMPLES))
    from scripted_llm_server import MODEL
    return MODEL


def lookup_order(order_id: str) -> str:
    if order_id != ORDER["order_id"]:
        raise KeyError(f"no order {order_id!r}")
    return json.dumps(ORDER)


def issue_refund(order_id: str, amount: float) -> str:
    return f"refunded ${float(amount):.2f} for order {order_id}"


def answered(texts) -> bool:
    """The run ended with the scripted confirmation after both tools."""
    return len(texts) == 6 and texts[-1].startswith("Done: refunded $39.00 for order A-1001.")


def serve() -> None:
    """The scripted model until stdin closes; prints {"base_url"} first."""
    sys.path.insert(0, str(EXAMPLES))
    from scripted_llm_server import ScriptedLLMServer
    import mock_llm  # on the path once the scripted model is imported

    # The handler writes a response's head and body separately; with Nagle's
    # algorithm the body then waits for the client's delayed ACK (~40 ms),
    # which would swamp both clients' figures.
    mock_llm._Handler.disable_nagle_algorithm = True
    with ScriptedLLMServer() as server:
        # A long benchmark would otherwise keep every request it was sent.
        server._server.requests = collections.deque(maxlen=8)
        print(json.dumps({"base_url": server.base_url}), flush=True)
        sys.stdin.read()


def engine_workload(base_url: str):
    import tarnel_engine as te

    class Call(te.Tool):
        def __init__(self, spec, body):
            super().__init__(*spec)
            self.body = body

        def execute(self, arguments):
            return self.body(**arguments)

    source = json.dumps({"version": 1, "id": "scripted", "revision": 1, "family": "openai.chat", "base_url": base_url})
    provider = te.SchemaProvider(te.load_provider_descriptor(source), te.ProviderRuntimeOptions())
    ctx = te.NodeContext(provider=provider, model=model_name())
    ctx._pytools = [Call(LOOKUP, lookup_order), Call(REFUND, issue_refund)]
    definition = {
        "schema_version": 1,
        "name": "agent",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"}],
        "conditional_edges": [{"from": "agent", "condition": "has_tool_calls",
                               "routes": {"true": "tools", "false": "__end__"}}],
    }
    engine = te.GraphEngine.compile(definition, ctx)
    config = te.RunConfig(thread_id="t", input={"messages": [{"role": "user", "content": QUESTION}]})

    def check(result):
        return answered([m.get("content", "") for m in result.output["channels"]["messages"]["value"]])
    return (lambda i: engine.run(config)), check


def peer_workload(base_url: str):
    from langchain_core.tools import StructuredTool
    from langchain_openai import ChatOpenAI
    from langgraph.graph import END, START, MessagesState, StateGraph
    from langgraph.prebuilt import ToolNode, tools_condition

    tools = [StructuredTool.from_function(body, name=name, description=description)
             for (name, description, _), body in ((LOOKUP, lookup_order), (REFUND, issue_refund))]
    model = ChatOpenAI(model=model_name(), base_url=base_url, api_key="unused", max_retries=0).bind_tools(tools)

    def agent(state):
        return {"messages": [model.invoke(state["messages"])]}

    g = StateGraph(MessagesState)
    g.add_node("agent", agent)
    g.add_node("tools", ToolNode(tools))
    g.add_edge(START, "agent")
    g.add_conditional_edges("agent", tools_condition, {"tools": "tools", END: END})
    g.add_edge("tools", "agent")
    graph = g.compile()

    def run(i):
        return graph.invoke({"messages": [{"role": "user", "content": QUESTION}]})
    return run, lambda r: answered([m.content for m in r["messages"]])
