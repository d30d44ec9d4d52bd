import pickle

import pytest

from tarnel_engine import _tarnel


def test_chat_message_defaults():
    for msg in (_tarnel.ChatMessage(), _tarnel.ChatMessage(role="user", content="hi")):
        assert msg.reasoning_details == []
        assert msg.tool_retryable is False and msg.tool_effect_uncertain is False
        assert len(msg.tool_calls) == 0 and msg.image_urls == []
        assert msg.tool_status == "" and msg.reasoning == ""
    assert _tarnel.ChatMessage.__doc__ == "Portable graph message projection; not native replay custody."
    assert _tarnel.Tool.__doc__ == "Native callable tool; Python tools use the package Tool wrapper."


def test_chat_message_keyword_constructor():
    call = _tarnel.ToolCall(id="c1", name="lookup", arguments="{}")
    msg = _tarnel.ChatMessage("assistant", "x", [call], "tid", "tname", ("a.png",))
    assert (msg.role, msg.content, msg.tool_call_id, msg.tool_name) == ("assistant", "x", "tid", "tname")
    assert msg.image_urls == ["a.png"]
    assert len(msg.tool_calls) == 1
    got = msg.tool_calls[0]
    assert (got.id, got.name, got.arguments) == ("c1", "lookup", "{}")
    call.id = "changed"
    assert msg.tool_calls[0].id == "c1"
    with pytest.raises(TypeError):
        _tarnel.ChatMessage(image_urls="abc")
    with pytest.raises(TypeError):
        _tarnel.ChatMessage(role=5)


def test_tool_calls_view_is_live_image_urls_is_a_copy():
    msg = _tarnel.ChatMessage()
    view = msg.tool_calls
    view.append(_tarnel.ToolCall(id="a"))
    assert msg.tool_calls[0].id == "a"
    msg.image_urls.append("x")
    assert msg.image_urls == []
    del msg
    assert view[0].id == "a"  # the view keeps the message alive


def test_default_arguments_are_never_shared():
    first = _tarnel.ChatMessage(role="a")
    first.tool_calls.append(_tarnel.ToolCall())
    assert len(_tarnel.ChatMessage(role="b").tool_calls) == 0
    t = _tarnel.ChatTool(name="n")
    p = t.parameters
    p["x"] = 1
    assert _tarnel.ChatTool(name="m").parameters == {}


def test_chat_tool_parameters():
    assert _tarnel.ChatTool().parameters is None
    assert _tarnel.ChatTool(name="n").parameters == {}
    assert _tarnel.ChatTool(parameters=None).parameters is None
    schema = {"type": "object", "properties": {"q": {"type": "string"}}}
    assert _tarnel.ChatTool("n", "d", schema).parameters == schema


@pytest.mark.parametrize("cls, prop", [(_tarnel.ChatMessage, "reasoning_details"),
                                       (_tarnel.GeneratedArtifact, "metadata"),
                                       (_tarnel.ChatTool, "parameters")])
def test_json_properties_accept_none(cls, prop):
    obj = cls()
    setattr(obj, prop, None)
    assert getattr(obj, prop) is None


def test_generated_artifact():
    art = _tarnel.GeneratedArtifact()
    assert art.metadata == {} and art.kind == ""
    with pytest.raises(TypeError):
        _tarnel.GeneratedArtifact(kind="image")
    art.url = "https://example.invalid/x.png"
    assert art.url == "https://example.invalid/x.png"


def test_tool_call_arguments_stay_text():
    assert _tarnel.ToolCall(arguments="{}").arguments == "{}"


def test_no_dynamic_attributes_and_no_native_tool_constructor():
    for obj in (_tarnel.ToolCall(), _tarnel.ChatMessage(), _tarnel.ChatTool(), _tarnel.GeneratedArtifact()):
        with pytest.raises(AttributeError):
            obj.unknown = 1
    with pytest.raises(TypeError, match="No constructor defined"):
        _tarnel.Tool()


def test_registration_order_of_chat_values():
    names = list(vars(_tarnel))
    order = ["ChatMessageList", "ChatToolList", "ToolCallList", "ChannelWriteList", "SendList",
             "ToolCall", "ChatMessage", "ChatTool", "GeneratedArtifact"]
    positions = [names.index(n) for n in order]
    assert positions == sorted(positions)
    assert names.index("Tool") > names.index("GeneratedArtifact")
