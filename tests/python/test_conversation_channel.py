"""A conversation kept in a channel the model nodes name, run as a user runs
it: llm_call -> tool_dispatch -> llm_call against the scripted model over
HTTP, checkpointed in SQLite with a native archive, interrupted before the
tools and resumed from a fresh engine, under an interposition controller.
Whatever the channel is called, the typed history survives every restart,
the archive keeps it and the result returns it."""

import json

import pytest

import tarnel_engine as te
from context_helpers import epoch
from journal_helpers import MODEL, OWNER, Orders, ScriptedLLMServer, descriptor, keyed_provider, thread_feed, user

R = te.ProviderRole


class Ask(te.GraphNode):
    """Opens the conversation with a typed user turn in `channel`."""

    def __init__(self, name, channel):
        super().__init__(name)
        self.channel = channel

    def run(self, input):  # noqa: A002
        write = te.provider_messages_write([user("Please refund order A-1001", "q1")])
        write.channel = self.channel
        return [write]


def desk(server, channel, store):
    registry = te.GraphRegistry()
    registry.register_type("ask", lambda name, config, ctx: Ask(name, channel))

    def tool_calls(state):
        last = (state.get(channel) or [{}])[-1]
        return "true" if last.get("role") == "assistant" and last.get("tool_calls") else "false"

    registry.register_condition("tool_calls", tool_calls)
    ctx = te.NodeContext(provider=keyed_provider(server), model=MODEL)
    ctx._pytools = [Orders("lookup_order"), Orders("issue_refund")]
    conversation = {"messages_channel": channel}
    definition = {"schema_version": 1, "name": "desk",
                  "channels": {channel: {"reducer": "append", "default": []}},
                  "nodes": {"ask": {"type": "ask"}, "agent": {"type": "llm_call", "config": conversation},
                            "tools": {"type": "tool_dispatch", "config": conversation}},
                  "edges": [{"from": "__start__", "to": "ask"}, {"from": "ask", "to": "agent"},
                            {"from": "tools", "to": "agent"}],
                  "conditional_edges": [{"from": "agent", "condition": "tool_calls",
                                         "routes": {"true": "tools", "false": "__end__"}}],
                  "interrupt_before": ["tools"]}
    return te.GraphEngine.compile(definition, ctx, store, registry)


def archive_of(server, tmp_path):
    directory, keys = str(tmp_path / "archive"), str(tmp_path / "keys" / "k")
    if (tmp_path / "archive").exists():
        return te.NativeArchive.open(directory, keys, OWNER, descriptor(server))
    return te.NativeArchive.provision(directory, keys, OWNER, descriptor(server))


@pytest.mark.parametrize("channel", ["messages", "chat"])
def test_a_renamed_conversation_survives_tools_checkpoints_resumes_and_interposition(tmp_path, channel):
    with ScriptedLLMServer() as server:
        context = te.InMemoryContextStore()
        controller = te.RuntimeInterpositionController(keyed_provider(server), context,
                                                       te.InMemoryProviderDispatchReceiptStore(), "desk/v1")
        controller.activate(OWNER, epoch())
        meta = te.RunMetadata(run_id="run-1", owner_scope=OWNER)

        def restarted():
            """A new process: a new store handle, engine and archive handle."""
            store = te.SqliteCheckpointStore(str(tmp_path / "cp.db"))
            engine = desk(server, channel, store)
            engine.set_runtime_interposition(controller)
            config = te.RunConfig(thread_id="t")
            config.native_history_archive = archive_of(server, tmp_path)
            return engine, store, config

        engine, store, config = restarted()
        result = engine.run(config, meta)
        references = set()
        while result.status == te.RunStatus.Interrupted:
            metadata = store.load_by_id(result.checkpoint_id).metadata
            assert metadata.get("native_ref", "").startswith("nar1:")
            references.add(metadata["native_ref"])
            engine, store, config = restarted()
            result = engine.resume_from(config, result.checkpoint_id, None, meta)

    assert result.status == te.RunStatus.Completed and len(server.requests) == 3
    assert len(references) == 2  # one record per model turn that was interrupted after
    typed = result.native_messages
    assert [m.role for m in typed] == [R.User, R.Assistant, R.Tool, R.Assistant, R.Tool, R.Assistant]
    assert typed[0].id == "q1" and typed[-1].parts[0].value.startswith("Done: refunded")
    # The replies kept their provider ids through both restarts.
    assert [m.id for m in typed if m.role == R.Assistant] == ["chatcmpl-1", "chatcmpl-2", "chatcmpl-3"]
    assert [m["role"] for m in result.output["channels"][channel]["value"]] == [
        "user", "assistant", "tool", "assistant", "tool", "assistant"]
    # Every model turn got the conversation once, and the feed holds it once.
    sent = [json.loads(r["body"])["messages"] for r in server.requests]
    assert [[m["role"] for m in body] for body in sent] == [
        ["user"], ["user", "assistant", "tool"], ["user", "assistant", "tool", "assistant", "tool"]]
    feed = thread_feed("t")
    records = context.hydrate_records(context.snapshot_history(feed, 1, context.history_head(feed).sequence))
    assert [r.message.role for r in records] == [R.User, R.Assistant, R.Tool, R.Assistant, R.Tool, R.Assistant]
    assert len({r.message_id for r in records}) == len(records)
