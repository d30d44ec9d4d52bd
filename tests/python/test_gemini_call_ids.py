"""A Gemini support agent whose replies carry neither call ids nor a
`responseId`, as generateContent may send them: it looks an order up, then
asks for a refund the gate holds. The thread stops at the gate and goes on in
another process, with the approval or with the user's next message instead.
Every request goes to a scripted model that refuses what the vendor refuses
(vendor_rules and the SDK's request types): each function response names the
call it answers, the refund is paid once (or, over a new message, never) and
the run completes."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

import provider_wire as wire
import sdk_wire
import tarnel_engine as te
from scripted_turns import Turn, reply
from test_vendor_conversations import DESK, KEY, MockServer, Orders, provider

FAMILY = "google.generate"
TURNS = [Turn("Let me look.", [("", "lookup_order", {"order_id": "A-1001"})]),
         Turn("Refunding A-1001.", [("", "issue_refund", {"order_id": "A-1001"})]),
         Turn("Done: A-1001 is refunded."),
         Turn("You're welcome.")]


def without_ids(response):
    """A scripted reply less every call id and the response id."""

    def strip(doc):
        doc.pop("responseId", None)
        for candidate in doc.get("candidates", []):
            for part in candidate["content"]["parts"]:
                part.get("functionCall", {}).pop("id", None)
        return json.dumps(doc)

    if "chunks" in response:  # each chunk is one unnamed SSE event
        return {**response, "chunks": [f"data: {strip(json.loads(c.removeprefix('data: ')))}\n\n"
                                       for c in response["chunks"]]}
    return {**response, "body": strip(json.loads(response["body"]))}


class Model:
    """The scripted model: the next turn, streamed when the request is."""

    def __init__(self):
        self.turns = list(TURNS)

    def __call__(self, request):
        return without_ids(reply(FAMILY, self.turns.pop(0), "streamGenerateContent" in request["path"]))


class Refunds(Orders):
    def __init__(self):
        super().__init__("issue_refund")
        self.paid = []

    def execute(self, arguments):
        self.paid.append(arguments["order_id"])
        return super().execute(arguments)


def desk(url, db):
    """The desk agent over the SQLite file `db`; the gate holds every refund."""

    class Server:  # what provider() reads of a MockServer
        pass

    server = Server()
    server.url = url
    ctx = te.NodeContext(provider=provider(FAMILY, server), model=wire.MODELS[FAMILY])
    refunds = Refunds()
    ctx._pytools = [Orders("lookup_order"), refunds]
    engine = te.GraphEngine.compile(DESK, ctx, te.SqliteCheckpointStore(db))
    engine.set_tool_gate(lambda c, g: te.ToolDecision.allow() if c.name != "issue_refund" or g.resume_value == "yes"
                         else te.ToolDecision.interrupt("approve?", json.loads(c.arguments)))
    return engine, refunds


def config(stream):
    config = te.RunConfig(thread_id="t")
    if stream:
        config.on_provider_event = lambda event: None  # an observer makes the model calls stream
    return config


ELSEWHERE = """
import json, sys
sys.path.insert(0, {tests!r})
import tarnel_engine as te
from test_gemini_call_ids import config, desk
engine, refunds = desk({url!r}, {db!r})
if {how!r} == "approve":
    result = engine.resume("t", "yes")
else:
    step = config({stream!r})
    step.input, step.resume_if_exists = {{"messages": [{{"role": "user", "content": "Thanks anyway."}}]}}, True
    result = engine.run(step)
print(json.dumps([result.status.name, refunds.paid, result.output["channels"]["messages"]["value"]]))
"""


def go_on_elsewhere(url, db, how, stream):
    code = ELSEWHERE.format(tests=str(pathlib.Path(__file__).parent), url=url, db=db, how=how, stream=stream)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=os.environ.copy(),
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


def responses(body):
    """(id, name) of each function response the request sends."""
    return [(p["functionResponse"]["id"], p["functionResponse"]["name"])
            for c in body["contents"] for p in c["parts"] if "functionResponse" in p]


@pytest.mark.parametrize("how", ["approve", "new message"])
@pytest.mark.parametrize("stream", [False, True], ids=["collect", "stream"])
def test_calls_without_ids_keep_their_names_across_a_pause_in_another_process(how, stream, tmp_path):
    db = str(tmp_path / "cp.db")
    with MockServer(check=sdk_wire.vendor_check(FAMILY, KEY)) as server:  # vendor_rules judge every request too
        model = Model()
        for streamed in (False, True):
            server.script(wire.path(FAMILY, streamed), model)
        engine, refunds = desk(server.url, db)
        step = config(stream)
        step.input = {"messages": [{"role": "user", "content": "Refund A-1001, please."}]}
        assert engine.run(step).status == te.RunStatus.Interrupted
        status, paid, messages = go_on_elsewhere(server.url, db, how, stream)
        bodies = [json.loads(r["body"]) for r in server.requests]

    assert status == "Completed" and refunds.paid == []
    assert paid == (["A-1001"] if how == "approve" else [])
    calls = [c for m in messages for c in m.get("tool_calls", [])]
    lookup, refund = [c["id"] for c in calls]
    assert lookup != refund and all(c["id"].startswith("call_") for c in calls)
    # Each result answers its own call, in the thread and in every request.
    assert [(m["tool_call_id"], m["tool_name"]) for m in messages if m["role"] == "tool"] == [
        (lookup, "lookup_order"), (refund, "issue_refund")]
    assert len(bodies) == 3
    assert [responses(b) for b in bodies] == [
        [], [(lookup, "lookup_order")], [(lookup, "lookup_order"), (refund, "issue_refund")]]
