"""The A2A client against real agents on loopback: the official SDK's server
(with and without its 0.3 compatibility) and a scripted pure 0.3 agent."""

import socket
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "support"))

pytest.importorskip("a2a.server")
from a2a_sdk_peer import SdkPeer  # noqa: E402
from a2a_v03_peer import V03Peer  # noqa: E402

# "sdk-0.3": the SDK's card names its interface 0.3, so the client speaks 0.3
# to the SDK's compatibility layer.
PEERS = ["sdk-compat", "sdk", "sdk-0.3", "v03"]


@pytest.fixture(scope="module")
def a2a(tarnel):
    return tarnel.a2a


def start_peer(kind, **options):
    if kind == "v03":
        return V03Peer(**options)
    if kind == "sdk-0.3":
        return SdkPeer(compat=True, interface_version="0.3")
    return SdkPeer(compat=kind == "sdk-compat")


@pytest.fixture(scope="module", params=PEERS)
def peer(request, a2a):
    with start_peer(request.param) as running:
        running.kind = request.param
        running.dialect = a2a.WireDialect.V1_0 if request.param in ("sdk", "sdk-compat") else a2a.WireDialect.V0_3
        yield running


@pytest.fixture
def client(a2a, peer):
    return a2a.A2AClient(peer.url)


def texts(parts):
    return [p.text for p in parts if p.kind == "text"]


def test_discovery_selects_the_dialect_and_force_resets_it(a2a, peer, client):
    assert client.wire_dialect() is None
    card = client.fetch_agent_card()
    assert client.wire_dialect() is None
    assert card.streaming is True
    assert card.url == peer.url and card.preferred_transport == "JSONRPC"
    assert card.skills[0] == "echo" and repr(card).endswith(f"skills=[{len(card.skills)}]>")
    assert card.raw["name"] == card.name
    interfaces = card.supported_interfaces
    assert interfaces[0].url == peer.url and interfaces[0].protocol_binding == "JSONRPC"
    interfaces[0].url = "http://elsewhere/"
    assert card.supported_interfaces[0].url == peer.url
    if peer.kind == "v03":
        assert card.protocol_version == "0.3.0" and card.supports_authenticated_extended
    else:
        assert card.protocol_version == ("0.3" if peer.kind == "sdk-0.3" else "1.0") and card.version == "1.2.3"
    client.send_message("hello")
    assert client.wire_dialect() == peer.dialect
    again = client.fetch_agent_card(force=True)
    assert client.wire_dialect() is None and again.name == card.name
    client.get_task(client.send_message("again").id)
    assert client.wire_dialect() == peer.dialect


def test_send_text_forms(a2a, client):
    task = client.send_message("hello there")
    assert task.state == a2a.TaskState.Completed
    assert repr(task) == f"<a2a.Task id={task.id} state=completed>"
    assert texts(task.artifacts[0].parts) == ["echo: hello there"]
    assert texts(task.status.message.parts) == ["done: hello there"]
    assert task.status.message.role == a2a.Role.Agent
    sent = task.history[0]
    assert sent.role == a2a.Role.User and sent.message_id and texts(sent.parts) == ["hello there"]
    follow = client.send_message("more", "", task.context_id)
    assert follow.context_id == task.context_id and follow.id != task.id


@pytest.mark.parametrize("blocking", [True, False, None])
def test_send_params_form(a2a, client, blocking):
    params = a2a.MessageSendParams()
    params.message.message_id = "mine-1"
    params.message.parts = [a2a.Part.text_part("wait" if blocking is False else "params")]
    if blocking is not None:
        config = a2a.MessageSendConfiguration()
        config.blocking = blocking
        params.configuration = config
    task = client.send_message(params)
    assert task.history[0].message_id == "mine-1"
    if blocking is False:
        assert task.state in (a2a.TaskState.Submitted, a2a.TaskState.Working)
        assert client.cancel_task(task.id).state == a2a.TaskState.Canceled
    else:
        assert task.state == a2a.TaskState.Completed


def test_parts_of_every_kind_cross_the_wire(a2a, client):
    file_part = a2a.Part()
    file_part.kind = "file"
    file_part.file = {"uri": "http://127.0.0.1/f.txt", "name": "f.txt", "mimeType": "text/plain"}
    data_part = a2a.Part()
    data_part.kind = "data"
    data_part.data = {"answer": "yes", "items": ["a", "b"]}
    params = a2a.MessageSendParams()
    params.message.parts = [a2a.Part.text_part("parts"), file_part, data_part]
    task = client.get_task(client.send_message(params).id)
    text, file_back, data_back = task.history[0].parts
    assert (text.kind, text.text) == ("text", "parts")
    assert file_back.kind == "file"
    assert file_back.file == file_part.file
    assert data_back.kind == "data" and data_back.data == data_part.data


def test_stream_delivers_events_that_outlive_the_call(a2a, client):
    events = []
    task = client.send_message_stream("stream me", events.append)
    types = [e.type for e in events]
    assert types[0] == a2a.StreamEvent.Type.Task
    assert a2a.StreamEvent.Type.ArtifactUpdate in types
    assert events[-1].is_final() and not any(e.is_final() for e in events[:-1])
    last = events[-1].status_update
    assert last.final and last.status.state == a2a.TaskState.Completed and last.task_id == task.id
    artifact_event = next(e for e in events if e.type == a2a.StreamEvent.Type.ArtifactUpdate)
    assert artifact_event.task is None and artifact_event.status_update is None
    update = artifact_event.artifact_update
    assert texts(update.artifact.parts) == ["echo: stream me"]
    update.artifact.name = "changed"
    assert artifact_event.artifact_update.artifact.name == "echo"
    with pytest.raises(AttributeError):
        update.append = True
    assert task.state == a2a.TaskState.Completed
    assert texts(task.artifacts[0].parts) == ["echo: stream me"]
    assert texts(task.status.message.parts) == ["done: stream me"]


def test_stream_params_form_with_keywords(a2a, client):
    params = a2a.MessageSendParams()
    params.message.parts = [a2a.Part.text_part("keywords")]
    seen = []
    task = client.send_message_stream(params=params, on_event=lambda e: seen.append(e.type))
    assert seen and task.state == a2a.TaskState.Completed


def test_plain_message_reply_becomes_a_task(a2a, client):
    task = client.send_message("plain hi")
    assert task.state == a2a.TaskState.Completed and task.id == ""
    assert texts(task.status.message.parts) == ["plain reply: plain hi"]
    assert [texts(m.parts) for m in task.history] == [["plain hi"], ["plain reply: plain hi"]]
    events = []
    streamed = client.send_message_stream("plain stream", events.append)
    assert len(events) == 1 and events[0].type == a2a.StreamEvent.Type.Task and events[0].is_final()
    assert texts(events[0].task.status.message.parts) == ["plain reply: plain stream"]
    assert texts(streamed.status.message.parts) == ["plain reply: plain stream"]


def test_get_and_cancel(a2a, client):
    task = client.send_message("fetch me")
    fetched = client.get_task(task.id)
    assert fetched.id == task.id and fetched.state == a2a.TaskState.Completed
    assert texts(client.get_task(task.id, 1).history[-1].parts) == ["fetch me"]
    with pytest.raises(a2a.A2ARpcError) as finished:
        client.cancel_task(task.id)
    assert finished.value.code == -32002 and isinstance(finished.value, RuntimeError)
    with pytest.raises(a2a.A2ARpcError) as unknown:
        client.cancel_task("no-such-task")
    assert unknown.value.code == -32001 and unknown.value.args == (str(unknown.value),)
    with pytest.raises(a2a.A2ARpcError) as missing:
        client.get_task("no-such-task")
    assert missing.value.code == -32001
    failed = client.send_message("fail now")
    assert failed.state == a2a.TaskState.Failed


def test_eight_threads_share_one_client(a2a, client):
    def work(i):
        if i % 2:
            events = []
            return client.send_message_stream(f"stream {i}", events.append).state, len(events) > 1
        return client.send_message(f"send {i}").state, True

    with ThreadPoolExecutor(8) as pool:
        results = list(pool.map(work, range(16)))
    assert results == [(a2a.TaskState.Completed, True)] * 16


def test_callback_exception_reaches_the_caller(a2a, client):
    class Stop(Exception):
        pass

    raised = Stop("from the callback")
    calls = []

    def on_event(event):
        calls.append(event)
        raise raised

    with pytest.raises(Stop) as caught:
        client.send_message_stream("raise", on_event)
    assert caught.value is raised and len(calls) == 1
    assert client.send_message("still usable").state == a2a.TaskState.Completed


@pytest.mark.parametrize("result, count", [(True, 1), (1, 1), (None, None), (False, None), (0, None)])
def test_callback_result_decides_early_stop(a2a, client, result, count):
    events = []

    def on_event(event):
        events.append(event)
        return result

    task = client.send_message_stream("slow steps", on_event)
    if count is None:
        assert events[-1].is_final() and task.state == a2a.TaskState.Completed
    else:
        assert len(events) == count and task.state in (a2a.TaskState.Submitted, a2a.TaskState.Working)


def test_callback_result_without_truth_value_fails_the_call(a2a, client):
    with pytest.raises(RuntimeError) as caught:
        client.send_message_stream("cast", lambda event: "yes")
    assert not isinstance(caught.value, a2a.A2ARpcError)


def test_bearer_token_reaches_the_peer(a2a, peer, client):
    client.set_authorization_header("Bearer tok-123")
    client.send_message("with token")
    seen = peer.authorizations if hasattr(peer, "authorizations") else [h for _, h in peer.requests]
    assert seen[-1] == "Bearer tok-123"


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_transport_errors_name_the_origin_never_the_credential(a2a):
    port = free_port()
    client = a2a.A2AClient(f"http://127.0.0.1:{port}/agent")
    client.set_authorization_header("Bearer secret-value-77")
    for call in (client.fetch_agent_card, lambda: client.send_message("x"), lambda: client.get_task("t")):
        with pytest.raises(RuntimeError) as caught:
            call()
        assert not isinstance(caught.value, a2a.A2ARpcError)
        assert f"127.0.0.1:{port}" in str(caught.value) and "secret-value-77" not in str(caught.value)
    assert client.wire_dialect() is None


def test_credential_is_not_sent_to_another_origin(a2a):
    with V03Peer() as peer:
        peer.card_url = peer.url.replace("127.0.0.1", "localhost")
        client = a2a.A2AClient(peer.url)
        client.set_authorization_header("Bearer only-for-base")
        client.send_message("hello")
        assert peer.requests[0] == ("/.well-known/agent-card.json", "Bearer only-for-base")
        assert peer.requests[1] == ("message/send", None)


def test_without_a_card_the_client_probes_1_0_then_falls_back(a2a):
    with V03Peer(card=False) as peer:
        client = a2a.A2AClient(peer.url)
        with pytest.raises(RuntimeError, match="HTTP 404"):
            client.fetch_agent_card()
        events = []
        task = client.send_message_stream("probe", events.append)
        assert task.state == a2a.TaskState.Completed and events[-1].is_final()
        assert client.wire_dialect() == a2a.WireDialect.V0_3
        assert [m for m, _ in peer.requests] == [
            "/.well-known/agent-card.json", "/.well-known/agent-card.json", "SendStreamingMessage", "message/stream"]
        client.get_task(task.id)
        assert peer.requests[-1][0] == "tasks/get"


def test_rpc_error_inside_a_stream(a2a):
    with V03Peer(card=False) as peer:
        client = a2a.A2AClient(peer.url)
        events = []
        with pytest.raises(a2a.A2ARpcError, match="^the agent broke down$") as caught:
            client.send_message_stream("broken", events.append)
        assert caught.value.code == -32603 and len(events) == 2
        with pytest.raises(a2a.A2ARpcError):
            client.send_message("broken")
        assert client.wire_dialect() == a2a.WireDialect.V0_3


def test_timeout_is_a_runtime_error(a2a):
    with V03Peer(sleep_seconds=3) as peer:
        client = a2a.A2AClient(peer.url)
        client.set_timeout(1)
        with pytest.raises(RuntimeError, match="timed out after 1 s") as caught:
            client.send_message("sleep please")
        assert not isinstance(caught.value, a2a.A2ARpcError)
        # The timed-out send may have been accepted: no fallback, no second try.
        assert [m for m, _ in peer.requests].count("message/send") == 1
        client.set_timeout(0)
        assert client.send_message("sleep again").state == a2a.TaskState.Completed


def test_wrong_part_kind_is_refused_before_sending(a2a, client):
    part = a2a.Part()
    part.kind = "image"
    params = a2a.MessageSendParams()
    params.message.parts = [part]
    with pytest.raises(ValueError, match="part kind 'image'"):
        client.send_message(params)


def test_stream_result_keeps_the_status_messages_like_get_task(a2a, client):
    streamed = client.send_message_stream("chatty talk", lambda event: None)
    fetched = client.get_task(streamed.id)
    history = [texts(m.parts) for m in streamed.history]
    assert history == [["chatty talk"], ["thinking"], ["almost"]]
    assert history == [texts(m.parts) for m in fetched.history]
    assert [m.role for m in streamed.history] == [m.role for m in fetched.history]
    assert texts(streamed.status.message.parts) == texts(fetched.status.message.parts) == ["done: chatty talk"]


def test_keep_alives_do_not_extend_the_stream_timeout(a2a):
    with V03Peer() as peer:
        client = a2a.A2AClient(peer.url)
        client.set_timeout(1)
        events = []
        started = time.monotonic()
        with pytest.raises(RuntimeError, match="timed out after 1 s") as caught:
            client.send_message_stream("keepalive only", events.append)
        assert time.monotonic() - started < 5
        assert events == [] and not isinstance(caught.value, a2a.A2ARpcError)


@pytest.mark.parametrize("header", ["Bearer tok-secret-4242", "Token tok-secret-4242", "tok-secret-4242"])
def test_an_echoed_credential_never_reaches_the_error(a2a, header):
    with V03Peer(echo_authorization=True) as peer:
        client = a2a.A2AClient(peer.url)
        client.set_authorization_header(header)
        calls = [lambda: client.send_message("broken"), lambda: client.send_message_stream("broken", lambda event: None),
                 lambda: client.get_task("no-such-task"), lambda: client.cancel_task("no-such-task")]
        for call in calls:
            with pytest.raises(a2a.A2ARpcError) as caught:
                call()
            assert "tok-secret-4242" not in str(caught.value) and "[redacted]" in str(caught.value)
        assert {auth for _, auth in peer.requests} == {header}
