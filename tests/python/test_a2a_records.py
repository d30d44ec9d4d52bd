"""The `a2a` submodule's records, enums and text forms, without a peer."""

import math

import pytest


@pytest.fixture(scope="module")
def a2a(tarnel):
    return tarnel.a2a


def test_submodule_exception_and_enums(tarnel, a2a):
    assert a2a.__name__ == tarnel.__name__ + ".a2a"
    assert a2a.__doc__ == "Native A2A JSON-RPC discovery, tasks and streaming over HTTP."
    assert issubclass(a2a.A2ARpcError, RuntimeError)
    assert a2a.A2ARpcError.__module__ + "." + a2a.A2ARpcError.__qualname__ == a2a.__name__ + ".A2ARpcError"
    assert int(a2a.WireDialect.V1_0) == 1 and int(a2a.WireDialect.V0_3) == 0
    assert int(a2a.StreamEvent.Type.ArtifactUpdate) == 1
    assert [int(getattr(a2a.TaskState, n)) for n in (
        "Submitted", "Working", "InputRequired", "Completed", "Canceled", "Failed", "Rejected", "AuthRequired",
        "Unknown")] == list(range(9))
    assert (int(a2a.Role.User), int(a2a.Role.Agent)) == (0, 1)
    for name in ("V1_0", "V0_3", "Completed", "User", "StatusUpdate", "ArtifactUpdate"):
        assert not hasattr(a2a, name)
    for enum in (a2a.WireDialect, a2a.TaskState, a2a.Role, a2a.StreamEvent.Type):
        assert enum.__doc__ is None


@pytest.mark.parametrize(
    "kind, text, shown",
    [
        ("text", "a" * 40, '<a2a.Part kind=text text="' + "a" * 40 + '">'),
        ("text", "a" * 41, '<a2a.Part kind=text text="' + "a" * 40 + '...">'),
        ("Text", "hello", "<a2a.Part kind=Text>"),
        ("file", "hello", "<a2a.Part kind=file>"),
        ("", "hello", "<a2a.Part kind=>"),
        # A cut inside a two-byte character moves back to its start.
        ("text", "a" + "é" * 25, '<a2a.Part kind=text text="a' + "é" * 19 + '...">'),
    ],
)
def test_part_repr(a2a, kind, text, shown):
    part = a2a.Part.text_part(text)
    part.kind = kind
    assert repr(part) == shown


def test_part_fields_and_text_part(a2a):
    part = a2a.Part.text_part("hi")
    assert (part.kind, part.text) == ("text", "hi")
    part.file = {"uri": "http://x/y", "mimeType": "text/plain"}
    part.data = {1: (1, 2)}
    assert part.file == {"uri": "http://x/y", "mimeType": "text/plain"}
    assert part.data == {"1": [1, 2]}
    part.metadata = None
    assert part.metadata is None
    part.text = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        part.text
    with pytest.raises(UnicodeDecodeError):
        repr(part)
    part.media_type = bytearray(b"text/plain")
    assert part.media_type == "text/plain"
    with pytest.raises(TypeError):
        part.kind = 3


def test_message_parts_are_detached(a2a):
    message = a2a.Message()
    message.parts = [a2a.Part.text_part("one")]
    parts = message.parts
    parts[0].text = "changed"
    assert message.parts[0].text == "one"
    message.parts = parts
    assert message.parts[0].text == "changed"
    assert message.parts is not message.parts
    message.parts = ()
    assert message.parts == []
    message.parts = [a2a.Part()]
    with pytest.raises(TypeError):
        message.parts = "text"
    with pytest.raises(TypeError):
        message.parts = [a2a.Part(), a2a.Message()]
    assert len(message.parts) == 1


def test_message_optional_ids_lists_and_role(a2a):
    message = a2a.Message()
    assert message.task_id == "" and message.context_id == ""
    message.task_id = "t"
    assert message.task_id == "t"
    message.task_id = ""
    assert message.task_id == ""
    message.reference_task_ids = ("a", "b")
    assert message.reference_task_ids == ["a", "b"]
    with pytest.raises(TypeError):
        message.extensions = ["x", 1]
    with pytest.raises(TypeError):
        message.extensions = "xy"
    role = message.role
    message.role = a2a.Role.Agent
    assert role == a2a.Role.Agent  # bound to the field
    with pytest.raises(TypeError):
        message.role = 1
    metadata = {"k": 1}
    message.metadata = metadata
    read = message.metadata
    read["other"] = 2
    assert message.metadata == {"k": 1}


def test_artifact_optional_strings(a2a):
    artifact = a2a.Artifact()
    assert artifact.name is None
    artifact.name = ""
    assert artifact.name == ""
    artifact.name = None
    assert artifact.name is None
    artifact.description = "d"
    assert artifact.description == "d"


def test_task_repr_status_view_and_state(a2a):
    task = a2a.Task()
    assert repr(task).startswith("<a2a.Task id= state=")
    task.id = "t1"
    status = task.status
    status.state = a2a.TaskState.InputRequired
    assert task.state == a2a.TaskState.InputRequired
    assert repr(task) == "<a2a.Task id=t1 state=input-required>"
    with pytest.raises(AttributeError):
        task.state = a2a.TaskState.Working
    separate = a2a.TaskStatus()
    task.status = separate
    separate.state = a2a.TaskState.Failed
    assert task.state == a2a.TaskState.Submitted
    view = task.status
    del task
    assert view.state == a2a.TaskState.Submitted


@pytest.mark.parametrize(
    "state, text",
    [("Submitted", "submitted"), ("Working", "working"), ("InputRequired", "input-required"),
     ("Completed", "completed"), ("Canceled", "canceled"), ("Failed", "failed"), ("Rejected", "rejected"),
     ("AuthRequired", "auth-required"), ("Unknown", "unknown")],
)
def test_task_state_texts(a2a, state, text):
    task = a2a.Task()
    task.status.state = getattr(a2a.TaskState, state)
    assert repr(task) == f"<a2a.Task id= state={text}>"


def test_task_status_message_is_a_copy(a2a):
    status = a2a.TaskStatus()
    assert status.message is None and status.timestamp is None
    status.message = a2a.Message()
    status.message.message_id = "lost"
    assert status.message.message_id == ""
    status.timestamp = "2026-01-01T00:00:00Z"
    assert status.timestamp == "2026-01-01T00:00:00Z"
    task = a2a.Task()
    task.history = [a2a.Message(), a2a.Message()]
    first, second = task.history, task.history
    first[0].message_id = "x"
    assert second[0].message_id == "" and task.history[0].message_id == ""


def test_send_params_rules(a2a):
    params = a2a.MessageSendParams()
    params.message.parts = [a2a.Part.text_part("in place")]
    assert params.message.parts[0].text == "in place"
    assert params.configuration is None
    params.configuration = a2a.MessageSendConfiguration()
    params.configuration.blocking = True
    assert params.configuration.blocking is None
    config = a2a.MessageSendConfiguration()
    config.blocking = False
    params.configuration = config
    assert params.configuration.blocking is False
    params.configuration = None
    assert params.configuration is None
    with pytest.raises(TypeError):
        params.message = a2a.Part()


@pytest.mark.parametrize("value, read", [(1, True), (0.0, False), (None, None), (True, True)])
def test_blocking_conversion(a2a, value, read):
    config = a2a.MessageSendConfiguration()
    config.blocking = value
    assert config.blocking is read


@pytest.mark.parametrize("value", ["yes", [1]])
def test_blocking_refuses(a2a, value):
    config = a2a.MessageSendConfiguration()
    config.blocking = True
    with pytest.raises(TypeError):
        config.blocking = value
    assert config.blocking is True


def test_history_length_range(a2a):
    config = a2a.MessageSendConfiguration()
    config.history_length = 2147483647
    assert config.history_length == 2147483647
    for bad in (2147483648, -2147483649, 5.0):
        with pytest.raises(TypeError):
            config.history_length = bad
    config.history_length = None
    assert config.history_length is None
    config.accepted_output_modes = ("text/plain",)
    assert config.accepted_output_modes == ["text/plain"]


def test_event_classes_have_no_constructor(a2a):
    for cls in (a2a.TaskStatusUpdateEvent, a2a.TaskArtifactUpdateEvent, a2a.StreamEvent):
        with pytest.raises(TypeError):
            cls()


def test_agent_card_and_interface(a2a):
    card = a2a.AgentCard()
    assert repr(card) == "<a2a.AgentCard name= url= skills=[0]>"
    with pytest.raises(AttributeError):
        card.name = "x"
    assert card.supported_interfaces == [] and card.skills == [] and card.streaming is False
    interface = a2a.AgentInterface()
    interface.url = "http://127.0.0.1:1/"
    assert interface.url == "http://127.0.0.1:1/"
    interface.protocol_binding = "JSONRPC"
    interface.protocol_version = "1.0"
    interface.tenant = "t"
    assert (interface.protocol_binding, interface.protocol_version, interface.tenant) == ("JSONRPC", "1.0", "t")


def test_client_local_behaviour(a2a):
    client = a2a.A2AClient("http://127.0.0.1:9/base")
    assert client.wire_dialect() is None
    assert client.base_url == "http://127.0.0.1:9/base"
    assert client.wire_dialect.__doc__.strip().endswith(
        "None until the first card-selected RPC or successful probe; forced discovery resets selection.")
    for ok in (2147483647.0, -2147483648.0, 30, 0.9):
        client.set_timeout(ok)
    for bad in (2147483647.5, -2147483648.5, math.nan, math.inf):
        with pytest.raises(ValueError, match="^seconds must fit the whole-second timeout range$"):
            client.set_timeout(bad)
    with pytest.raises(TypeError):
        client.set_timeout("10")
    with pytest.raises(TypeError):
        client.send_message_stream("hi", None)
    with pytest.raises(TypeError):
        client.get_task("t", 2147483648)
    with pytest.raises(TypeError):
        client.get_task("t", 1.0)
    for bad in ("Bearer a\r\nX: y", "Bearer \n", "a\0b"):
        with pytest.raises(ValueError):
            client.set_authorization_header(bad)
    assert not hasattr(client, "authorization_header")


@pytest.mark.parametrize("url", ["ftp://127.0.0.1/", "127.0.0.1:80", "", "http://user:pw@127.0.0.1/"])
def test_client_refuses_base_urls(a2a, url):
    with pytest.raises(ValueError):
        a2a.A2AClient(url)
