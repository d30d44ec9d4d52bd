import pytest

from tarnel_engine import _tarnel

LISTS = ["ChatMessageList", "ChatToolList", "ToolCallList", "ChannelWriteList", "SendList"]


def calls(*ids):
    return _tarnel.ToolCallList([_tarnel.ToolCall(id=i) for i in ids])


def ids(lst):
    return [c.id for c in lst]


def test_docstrings_and_surface():
    assert _tarnel.ChatMessageList.__doc__ == "Live mutable vector of portable graph ChatMessage values."
    assert _tarnel.ToolCallList.__doc__ == "List of ToolCall. Same live-mutation semantics as ChatMessageList."
    for name in LISTS:
        cls = getattr(_tarnel, name)
        for missing in ("__contains__", "count", "remove", "index"):
            assert not hasattr(cls, missing), (name, missing)
        assert cls.__eq__ is object.__eq__
    assert _tarnel.ToolCallList.append.__doc__.endswith("Add an item to the end of the list\n")


def test_empty_then_append():
    lst = _tarnel.ChatMessageList()
    assert not lst and len(lst) == 0
    lst.append(_tarnel.ChatMessage(role="user"))
    assert lst and len(lst) == 1


def test_insert_positions():
    lst = calls("a", "b", "c")
    lst.insert(3, _tarnel.ToolCall(id="end"))
    lst.insert(-1, _tarnel.ToolCall(id="before-last"))
    assert ids(lst) == ["a", "b", "c", "before-last", "end"]
    with pytest.raises(IndexError):
        lst.insert(6, _tarnel.ToolCall())
    with pytest.raises(IndexError):
        lst.insert(-6, _tarnel.ToolCall())


def test_indexing_and_pop():
    lst = calls("a", "b", "c")
    assert lst[-1].id == "c"
    for bad in (3, -4):
        with pytest.raises(IndexError):
            lst[bad]
    assert lst.pop(0).id == "a" and lst.pop().id == "c" and ids(lst) == ["b"]
    lst.pop()
    with pytest.raises(IndexError):
        lst.pop()


def test_elements_are_live_and_stored_values_are_copies():
    lst = _tarnel.ChatMessageList([_tarnel.ChatMessage(content="x")])
    lst[0].content = "changed"
    assert lst[0].content == "changed"
    popped = lst.pop()
    popped.content = "not stored"
    mine = _tarnel.ChatMessage(content="mine")
    lst.append(mine)
    mine.content = "later"
    assert lst[0].content == "mine"


def test_elements_never_dangle():
    lst = calls("a", "b")
    first = lst[0]
    via_iter = next(iter(lst))
    for i in range(1000):
        lst.append(_tarnel.ToolCall(id=str(i)))
    assert first.id == "a" and via_iter.id == "a"
    first.id = "still-live"
    assert lst[0].id == "still-live"
    del lst[0]
    lst.clear()
    first.id = "detached"  # usable, but no longer part of the list
    assert first.id == "detached" and len(lst) == 0


def test_slices():
    lst = calls("a", "b", "c", "d")
    part = lst[1:3]
    part[0].id = "copy"
    assert ids(part) == ["copy", "c"] and ids(lst) == ["a", "b", "c", "d"]
    with pytest.raises(RuntimeError, match="^Left and right hand size of slice assignment have different sizes!$"):
        lst[0:2] = calls("x", "y", "z")
    assert ids(lst) == ["a", "b", "c", "d"]
    lst[::2] = calls("x", "y")
    assert ids(lst) == ["x", "b", "y", "d"]
    del lst[::-2]
    assert ids(lst) == ["x", "y"]
    lst[:] = lst
    assert ids(lst) == ["x", "y"]


def test_extend_is_all_or_nothing():
    lst = calls("a")
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        lst.extend([_tarnel.ToolCall(id="b"), _tarnel.ToolCall(id="c"), 5])
    assert ids(lst) == ["a"]
    lst.extend(lst)
    assert ids(lst) == ["a", "a"]
    with pytest.raises(TypeError):
        lst.append(5)


def test_implicit_conversion_only_from_list():
    msg = _tarnel.ChatMessage()
    msg.tool_calls = [_tarnel.ToolCall(id="1"), _tarnel.ToolCall(id="2")]
    assert ids(msg.tool_calls) == ["1", "2"]
    with pytest.raises(TypeError):
        msg.tool_calls = (_tarnel.ToolCall(id="1"),)
