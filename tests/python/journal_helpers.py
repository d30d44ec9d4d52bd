"""Shared pieces of the journaled dispatch tests: the scripted model with a
keyed provider, a receipt store written in Python that records what the
engine asks of it, and small factories for epochs, requests and hooks."""

import json
import pathlib
import sys
import threading

import tarnel_engine as te
import vendor_rules
from context_helpers import epoch

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from scripted_llm_server import MODEL, ScriptedLLMServer  # noqa: E402,F401

KEY = "sk-journal-secret-7f3a"
OWNER = "tenant"
FEED = te.ContextStoreFeed(OWNER, "feed")
PATH = "/v1/chat/completions"


# The orders desk: a model that calls the desk's tools until it answers.
DESK = {"schema_version": 1, "name": "desk",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call"}, "tools": {"type": "tool_dispatch"}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "tools", "to": "agent"}],
        "conditional_edges": [{"from": "agent", "condition": "has_tool_calls",
                               "routes": {"true": "tools", "false": "__end__"}}]}


def descriptor(server):
    return te.load_provider_descriptor(json.dumps({
        "version": 1, "id": "scripted", "revision": 1, "family": "openai.chat", "base_url": server.base_url}))


def keyed_provider(server):
    options = te.ProviderRuntimeOptions()
    options.api_key = KEY
    return te.SchemaProvider(descriptor(server), options)


def user(text, mid=""):
    return te.ProviderMessage(te.ProviderRole.User, [te.Text(text)], mid)


def request(provider, *messages):
    return te.make_provider_request(provider, MODEL, list(messages) or [user("Hello there")])


class Orders(te.Tool):
    """The scripted model's orders desk: `lookup_order` and `issue_refund`."""

    def __init__(self, name):
        super().__init__(name, "Orders desk", {"type": "object", "properties": {"order_id": {"type": "string"}}})

    def execute(self, arguments):
        if self.name == "issue_refund":
            return f"refunded ${arguments['amount']:.2f} for order {arguments['order_id']}"
        return json.dumps({"order_id": arguments["order_id"], "item": "kettle", "price": 39.0,
                           "days_since_delivery": 3})


def strict_epoch(artifacts=(), **fields):
    return epoch(artifacts, guarantee_profile=te.RuntimeGuaranteeProfile.Strict, **fields)


def sqlite_context_store(server, tmp_path, name="ctx.db"):
    """A durable context store that keeps the replies' wire data in an archive."""
    keys = tmp_path / "keys" / "k"
    archive_dir = tmp_path / ("archive-" + name)
    archive = (te.NativeArchive.open(str(archive_dir), str(keys), OWNER, descriptor(server)) if archive_dir.exists()
               else te.NativeArchive.provision(str(archive_dir), str(keys), OWNER, descriptor(server)))
    return te.SQLiteContextStore(str(tmp_path / name), archive)


def thread_feed(thread):
    """The feed of one graph thread's conversation under `epoch()`."""
    return te.ContextStoreFeed(OWNER, f"feed/{thread}")


def feed_texts(store, feed=FEED):
    head = store.history_head(feed).sequence
    if head == 0:
        return []
    records = store.hydrate_records(store.snapshot_history(feed, 1, head))
    return [(r.message.role, "".join(p.value for p in r.message.parts if isinstance(p, te.Text)), r.trust)
            for r in records]


class RecordingStore(te.DurableProviderDispatchReceiptStore):
    """A durable receipt store in Python over an in-memory one; `server`, when
    given, is asked how many requests it had seen at each persist."""

    def __init__(self, server=None):
        super().__init__()
        self.inner = te.InMemoryProviderDispatchReceiptStore()
        self.server = server
        self.calls = []
        self.texts = []
        self.lock = threading.Lock()

    def persist(self, receipt):
        seen = len(self.server.requests) if self.server else None
        with self.lock:
            self.calls.append(("persist", receipt.dispatch_id, receipt.id, seen))
            self.texts.append(receipt.serialize_canonical())
        return self.inner.persist(receipt)

    def settle(self, dispatch_id, outcome):
        with self.lock:
            self.calls.append(("settle", dispatch_id, outcome.dispatch_receipt_id, outcome))
        return self.inner.settle(dispatch_id, outcome)

    def outcome(self, dispatch_id, receipt_id):
        return self.inner.outcome(dispatch_id, receipt_id)

    def settled(self):
        return [c[3] for c in self.calls if c[0] == "settle"]

    def persisted(self):
        return [c for c in self.calls if c[0] == "persist"]


def vendor_check(recorded):
    """Refuses what the chat vendor refuses: a tool call answered by anything
    but its tool results, a tool call id used twice, a tool result nobody
    asked for."""
    return vendor_rules.refusal(recorded, "openai.chat")


def hook(definition_id, phase, target="t"):
    d = te.HookDefinitionData()
    d.definition_id, d.target_id, d.phase = definition_id, target, phase
    return te.HookDefinition.create(d)


class Recorder:
    def __init__(self, action=None):
        self.calls = []
        self.action = action
        self.lock = threading.Lock()

    def __call__(self, value, event_type, data):
        with self.lock:
            self.calls.append((event_type, data))
        if self.action:
            self.action(event_type, data)

    def of(self, event_type):
        return [d for t, d in self.calls if t == event_type]


def provider_phase_runtime(recorder):
    phases = (te.HookPhase.MessageAdmitted, te.HookPhase.BeforeProviderRequest, te.HookPhase.AfterProviderResponse)
    return te.create_hook_runtime([hook(f"h{int(p)}", p) for p in phases], {"t": recorder})


class Ticker:
    """Counts in a Python thread while the main thread waits in the engine."""

    def __enter__(self):
        self.count = 0
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run)
        self.thread.start()
        return self

    def _run(self):
        while not self.stop.is_set():
            self.count += 1
            self.stop.wait(0.005)

    def __exit__(self, *exc):
        self.stop.set()
        self.thread.join()
