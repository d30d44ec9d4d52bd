"""A small support-desk agent graph, end to end.

    classify --route--> refund --+--> orders --+
                                 +--> policy --+--> approve (asks a human) --> reply
             --route--> answer

Python nodes, a conditional route, a parallel fan-out joined by a barrier,
streamed events printed as they happen, a human-approval interrupt answered
on the command line (or with --approve yes|no), and a resume from the
in-memory checkpoint.

    python examples/agent_demo.py [--ticket TEXT] [--approve yes|no]
"""

from __future__ import annotations

import argparse
import sys
import time

import tarnel_engine as te

ORDERS = {"A-1001": {"item": "kettle", "price": 39.0, "days_since_delivery": 12}}


def write(channel, value, overwrite=False):
    w = te.ChannelWrite(channel, value)
    if overwrite:
        w.mode = te.ChannelWrite.Mode.OVERWRITE
    return w


class Classify(te.GraphNode):
    def run(self, input):  # noqa: A002
        ticket = input.state.get("ticket")
        route = "refund" if "refund" in ticket.lower() else "question"
        return [write("route", route), write("notes", f"classified as {route}")]


class Refund(te.GraphNode):
    def run(self, input):  # noqa: A002
        order = next((o for o in ORDERS if o in input.state.get("ticket")), "A-1001")
        return [write("order_id", order), write("notes", f"refund requested for {order}")]


class LookUpOrder(te.GraphNode):
    def run(self, input):  # noqa: A002
        time.sleep(0.2)  # a slow back-office call; runs beside the policy check
        order = ORDERS[input.state.get("order_id")]
        return [write("facts", {"order": order}), write("notes", "order found")]


class CheckPolicy(te.GraphNode):
    def run(self, input):  # noqa: A002
        time.sleep(0.2)
        return [write("facts", {"policy": "refunds within 30 days of delivery"}), write("notes", "policy checked")]


class Approve(te.GraphNode):
    def run(self, input):  # noqa: A002
        answer = input.ctx.resume_value
        if answer is None:
            facts = {k: v for f in input.state.get("facts") for k, v in f.items()}
            raise te.NodeInterrupt("approve refund?", {"order_id": input.state.get("order_id"), **facts})
        decision = "approved" if str(answer).strip().lower() in ("y", "yes") else "declined"
        return [write("decision", decision), write("notes", f"a human {decision} the refund")]


class Reply(te.GraphNode):
    def run(self, input):  # noqa: A002
        if input.state.get("decision") == "approved":
            text = f"Your refund for order {input.state.get('order_id')} is on its way."
        else:
            text = f"We could not refund order {input.state.get('order_id')}; an agent will follow up."
        return write("reply", text)


class Answer(te.GraphNode):
    def run(self, input):  # noqa: A002
        return write("reply", "Thanks for asking! Our help centre has the details.")


NODES = {"classify": Classify, "refund": Refund, "orders": LookUpOrder, "policy": CheckPolicy,
         "approve": Approve, "reply": Reply, "answer": Answer}

DEFINITION = {
    "schema_version": 1,
    "name": "support_desk",
    "channels": {
        "ticket": {"default": ""},
        "route": {"default": ""},
        "order_id": {"default": ""},
        "facts": {"reducer": "append", "default": []},
        "decision": {"default": ""},
        "reply": {"default": ""},
        "notes": {"reducer": "append", "default": []},
        "messages": {"reducer": "append", "default": []},
    },
    "nodes": {name: {"type": f"demo.{name}"} for name in NODES},
    "edges": [
        {"from": "__start__", "to": "classify"},
        {"from": "refund", "to": "orders"},
        {"from": "refund", "to": "policy"},
        {"from": ["orders", "policy"], "to": "approve"},
        {"from": "approve", "to": "reply"},
        {"from": "reply", "to": "__end__"},
        {"from": "answer", "to": "__end__"},
    ],
    "conditional_edges": [
        {"from": "classify", "condition": "route_channel", "channel": "route",
         "routes": {"refund": "refund", "question": "answer"}},
    ],
}


def print_event(event):
    T = te.GraphEvent.Type
    data = event.data
    if event.type == T.NODE_START:
        print(f"  [step {data['step']}] start  {event.node_name}")
    elif event.type == T.NODE_END:
        channels = ", ".join(w["channel"] for w in data["writes"]) or "-"
        print(f"  [step {data['step']}] done   {event.node_name} (wrote {channels})")
    elif event.type == T.INTERRUPT:
        print(f"  interrupt at {event.node_name}: {data['reason']} {data['value']}")
    elif event.type == T.ERROR:
        print(f"  error in {event.node_name}: {data['error']}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ticket", default="Please refund order A-1001, the kettle leaks.")
    parser.add_argument("--approve", choices=["yes", "no"], help="answer the approval without asking")
    args = parser.parse_args(argv)

    registry = te.GraphRegistry()
    for name, cls in NODES.items():
        registry.register_type(f"demo.{name}", lambda node_name, config, ctx, cls=cls: cls(node_name))
    engine = te.GraphEngine.compile(DEFINITION, te.NodeContext(), te.InMemoryCheckpointStore(), registry)
    engine.set_worker_count(2)  # orders and policy run side by side

    thread = "ticket-1"
    print(f"ticket: {args.ticket}")
    config = te.RunConfig(thread_id=thread, input={"ticket": args.ticket}, stream_mode=te.StreamMode.EVENTS)
    result = engine.run_stream(config, print_event)

    while result.status == te.RunStatus.Interrupted:
        print(f"\nthe run paused at '{result.interrupt_node}': {result.interrupt_value['reason']}")
        print(f"  details: {result.interrupt_value['value']}")
        answer = args.approve
        if answer is None:
            if not sys.stdin.isatty():
                answer = "no"
                print("  (no terminal to ask; answering no - pass --approve yes to approve)")
            else:
                answer = input("  approve? [yes/no] ").strip() or "no"
        print(f"resuming with '{answer}' from checkpoint {result.checkpoint_id}")
        result = engine.resume(thread, answer)

    channels = result.output["channels"]
    print(f"\nstatus: {result.status.name}")
    print(f"steps (this call): {' -> '.join(result.execution_trace)}")
    print(f"notes:  {'; '.join(channels['notes']['value'])}")
    print(f"reply:  {channels['reply']['value']}")
    history = engine.get_state_history(thread)
    print(f"checkpoints kept for {thread}: {len(history)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
