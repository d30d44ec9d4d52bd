"""A support-desk agent: a model with two Python tools, one gated by a human.

    __start__ --> agent (llm_call) --tool calls--> tools (tool_dispatch) --+
                    ^   \\--no tool calls--> __end__                       |
                    +------------------------------------------------------+

The model is reached over real HTTP. By default the demo starts a scripted
OpenAI-compatible model on 127.0.0.1 (examples/scripted_llm_server.py), so it
runs offline; point it at a real endpoint with TARNEL_DEMO_BASE_URL (and
TARNEL_DEMO_API_KEY, TARNEL_DEMO_MODEL, TARNEL_DEMO_FAMILY, default
openai.chat). The model's tokens stream to the terminal as they arrive.
Issuing a refund needs a human: the tool gate pauses the run, the answer
(asked on the terminal, or given with --approve) resumes it from its
checkpoint. Each refund is a question of its own: a ticket naming several
orders gets one refund call per order in one model turn, and the run pauses
once per refund, each answer settling that refund only. Checkpoints go to SQLite (--db, default a temporary file) or to
PostgreSQL (--postgres DSN).

    python examples/agent_demo.py [--ticket TEXT] [--approve yes|no] [--db PATH | --postgres DSN]
"""

from __future__ import annotations

import argparse
import json
import os
import pathlib
import sys
import tempfile

import tarnel_engine as te

ORDERS = {
    "A-1001": {"order_id": "A-1001", "item": "kettle", "price": 39.0, "days_since_delivery": 12},
    "A-1002": {"order_id": "A-1002", "item": "toaster", "price": 24.5, "days_since_delivery": 45},
    "A-1003": {"order_id": "A-1003", "item": "teapot", "price": 18.0, "days_since_delivery": 3},
}
REFUNDS: list[dict] = []

INSTRUCTIONS = ("You are a support agent for a small shop. Look orders up before acting on them, refund only "
                "orders delivered within 30 days, and keep answers short.")

DEFINITION = {
    "schema_version": 1,
    "name": "support_agent",
    "channels": {"messages": {"reducer": "append", "default": []}},
    "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
    "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"}],
    "conditional_edges": [
        {"from": "agent", "condition": "has_tool_calls", "routes": {"true": "tools", "false": "__end__"}},
    ],
}


class DemoTool(te.Tool):
    """Shows each call's result on the terminal as the tool returns it."""

    def execute(self, arguments):
        try:
            result = self.run(arguments)
        except Exception as e:
            TERMINAL.line(f"  tool {self.name} [failed]: {e}")
            raise
        TERMINAL.line(f"  tool {self.name} [succeeded]: {result}")
        return result


class LookUpOrder(DemoTool):
    def __init__(self):
        super().__init__("lookup_order", "Look an order up by its id (for example A-1001).",
                         {"type": "object", "properties": {"order_id": {"type": "string"}}, "required": ["order_id"]})

    def run(self, arguments):
        order = ORDERS.get(arguments.get("order_id", ""))
        if order is None:
            raise KeyError(f"no order {arguments.get('order_id')!r}")
        return json.dumps(order)


class IssueRefund(DemoTool):
    def __init__(self):
        super().__init__("issue_refund", "Refund an order. Needs a human's approval.",
                         {"type": "object", "properties": {"order_id": {"type": "string"}, "amount": {"type": "number"}},
                          "required": ["order_id", "amount"]})

    def run(self, arguments):
        REFUNDS.append(arguments)
        return f"refunded ${float(arguments['amount']):.2f} for order {arguments['order_id']}"


def approval_gate(call, gate_context):
    """Lookups run freely; a refund waits for a human's yes to its own question
    (resume_value is None for a call nobody has answered yet)."""
    if call.name != "issue_refund":
        return te.ToolDecision.allow()
    answer = gate_context.resume_value
    if answer is None:
        return te.ToolDecision.interrupt("approve refund?", json.loads(call.arguments))
    if str(answer).strip().lower() in ("y", "yes"):
        return te.ToolDecision.allow()
    TERMINAL.line(f"  tool {call.name} [denied]: a human declined the refund")
    return te.ToolDecision.deny("a human declined the refund")


class Terminal:
    """Prints the run as it happens: tokens inline, tools and pauses on their own lines."""

    def __init__(self):
        self.mid_line = False

    def line(self, text):
        if self.mid_line:
            print()
            self.mid_line = False
        print(text, flush=True)

    def _token(self, text):
        if not self.mid_line:
            print("  model: ", end="")
            self.mid_line = True
        print(text, end="", flush=True)

    def on_graph_event(self, event):
        T = te.GraphEvent.Type
        if event.type == T.LLM_TOKEN:
            self._token(event.data["text"])
        elif event.type == T.NODE_END:
            self.done()
        elif event.type == T.INTERRUPT:
            self.line(f"  paused at {event.node_name}: {event.data['reason']}")

    def on_provider_event(self, event):
        # A resumed run reports through the provider observer.
        if event.kind == "PartDelta" and event.value.kind == te.ProviderPartKind.Text:
            self._token(event.value.bytes)
        elif event.kind in ("Commit", "Fail"):
            self.done()

    def done(self):
        if self.mid_line:
            print(flush=True)
            self.mid_line = False


TERMINAL = Terminal()


def make_provider(base_url, api_key, family):
    source = json.dumps({"version": 1, "id": "demo", "revision": 1, "family": family, "base_url": base_url})
    options = te.ProviderRuntimeOptions()
    options.api_key = api_key
    return te.SchemaProvider(te.load_provider_descriptor(source), options)


def open_store(args, scratch):
    if args.postgres:
        return te.PostgresCheckpointStore(args.postgres, 1), "PostgreSQL"
    path = args.db or os.path.join(scratch, "agent_demo.sqlite")
    return te.SqliteCheckpointStore(path), f"SQLite {path}"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ticket", default="Hi, the kettle from order A-1001 leaks. Can I get a refund?")
    parser.add_argument("--approve", choices=["yes", "no"], help="answer the approval without asking")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--db", help="SQLite checkpoint file (default: a temporary file)")
    where.add_argument("--postgres", metavar="DSN", help="keep checkpoints in PostgreSQL instead")
    args = parser.parse_args(argv)

    server = None
    base_url = os.environ.get("TARNEL_DEMO_BASE_URL")
    if base_url:
        model = os.environ.get("TARNEL_DEMO_MODEL", "gpt-4o-mini")
        family = os.environ.get("TARNEL_DEMO_FAMILY", "openai.chat")
        api_key = os.environ.get("TARNEL_DEMO_API_KEY", "")
    else:
        sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
        from scripted_llm_server import MODEL, ScriptedLLMServer

        server = ScriptedLLMServer(chunk_delay_ms=25)
        base_url, model, family, api_key = server.base_url, MODEL, "openai.chat", ""
        print(f"model: scripted '{model}' at {base_url} (set TARNEL_DEMO_BASE_URL for a real one)")

    with tempfile.TemporaryDirectory(prefix="tarnel-demo-") as scratch:
        try:
            return run(args, make_provider(base_url, api_key, family), model, scratch)
        finally:
            if server:
                server.close()


def run(args, provider, model, scratch):
    store, where = open_store(args, scratch)
    print(f"checkpoints: {where}")
    ctx = te.NodeContext(provider=provider, model=model, instructions=INSTRUCTIONS)
    ctx._pytools = [LookUpOrder(), IssueRefund()]
    engine = te.GraphEngine.compile(DEFINITION, ctx, store)
    engine.set_tool_gate(approval_gate)

    thread = "ticket-" + os.urandom(4).hex()
    usage = te.UsageAccumulator()
    term = TERMINAL
    print(f"\ncustomer: {args.ticket}")
    config = te.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": args.ticket}]},
                          stream_mode=te.StreamMode.TOKENS | te.StreamMode.EVENTS)
    config.usage = usage
    result = engine.run_stream(config, term.on_graph_event)
    term.done()

    while result.status == te.RunStatus.Interrupted:
        details = result.interrupt_value.get("value")
        print(f"\nthe run paused at '{result.interrupt_node}': {result.interrupt_value['reason']} {details}")
        answer = args.approve
        if answer is None:
            if not sys.stdin.isatty():
                answer = "no"
                print("  (no terminal to ask; answering no - pass --approve yes to approve)")
            else:
                answer = input("  approve? [yes/no] ").strip() or "no"
        print(f"resuming with '{answer}' from checkpoint {result.checkpoint_id}")
        resume = te.RunConfig(thread_id=thread)
        resume.usage = usage
        resume.on_provider_event = term.on_provider_event
        result = engine.resume_from(resume, result.checkpoint_id, answer)
        term.done()

    messages = result.output["channels"]["messages"]["value"]
    reply = next((m["content"] for m in reversed(messages) if m["role"] == "assistant"), "")
    totals = usage.snapshot()
    print(f"\nstatus: {result.status.name}")
    print(f"reply:  {reply}")
    print(f"tool calls: {sum(1 for m in messages if m['role'] == 'tool')}, refunds issued: {len(REFUNDS)}")
    print(f"tokens: {totals.input_total.value if totals.input_total else 0} in, "
          f"{totals.output_total.value if totals.output_total else 0} out")
    print(f"checkpoints kept for {thread}: {len(engine.get_state_history(thread))}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
