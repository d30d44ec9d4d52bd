"""Python <-> engine JSON conversion, observed through a JSON-valued property."""

import enum
import math

import pytest

from tarnel_engine import _tarnel


def roundtrip(value):
    tool = _tarnel.ChatTool()
    tool.parameters = value
    return tool.parameters


class Color(enum.IntEnum):
    RED = 7


class MyFloat(float):
    pass


@pytest.mark.parametrize(
    "value, expected",
    [
        (None, None),
        (True, True),
        (False, False),
        (0, 0),
        (-1, -1),
        (2**63 - 1, 2**63 - 1),
        (-(2**63), -(2**63)),
        (2**63, float(2**63)),
        (2**64 - 1, float(2**64)),
        (Color.RED, 7),
        (MyFloat(1.5), 1.5),
        (float("inf"), float("inf")),
        ((1, "a"), [1, "a"]),
        ({1: "int", "1": "str"}, {"1": "str"}),
        ({None: 1, True: 2, (1, 2): 3}, {"None": 1, "True": 2, "(1, 2)": 3}),
        (b"ab", "b'ab'"),
        ({3}, "{3}"),
        ({}, {}),
        ([], []),
        ({"b": 1, "a": [1, {"c": None}]}, {"b": 1, "a": [1, {"c": None}]}),
    ],
)
def test_roundtrip(value, expected):
    got = roundtrip(value)
    assert got == expected and type(got) is type(expected)
    if isinstance(expected, dict):
        assert list(got) == list(expected)


def test_bool_is_never_an_integer():
    assert roundtrip([True, 1]) == [True, 1]
    assert roundtrip([True, 1])[0] is True


def test_nan_survives():
    assert math.isnan(roundtrip(float("nan")))


@pytest.mark.parametrize("value", [10**400, "\ud800", {"\udc00": 1}, ["ok", "\ud800"]])
def test_unconvertible_values_raise_the_cast_error_and_keep_the_old_value(value):
    tool = _tarnel.ChatTool(parameters={"keep": 1})
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type <class '(int|str)'>"):
        tool.parameters = value
    assert tool.parameters == {"keep": 1}


def test_errors_from_str_and_iteration_propagate():
    class BadKey:
        def __hash__(self):
            return 1

        def __str__(self):
            raise KeyError("no text")

    class BadList(list):
        def __iter__(self):
            raise ZeroDivisionError

    with pytest.raises(KeyError):
        roundtrip({BadKey(): 1})
    with pytest.raises(ZeroDivisionError):
        roundtrip(BadList([1]))


def test_subclass_iteration_is_honoured_but_dict_walk_is_not():
    class Reversed(list):
        def __iter__(self):
            return reversed(self)

    class Items(dict):
        def items(self):
            return [("x", 0)]

    assert roundtrip(Reversed([1, 2, 3])) == [3, 2, 1]
    assert roundtrip(Items(a=1)) == {"a": 1}


@pytest.mark.parametrize("make", [lambda: (lambda l: (l.append(l), l)[1])([]),
                                  lambda: (lambda d: (d.__setitem__("self", d), d)[1])({})])
def test_cycles_raise_recursion_error(make):
    with pytest.raises(RecursionError):
        roundtrip(make())


def test_deep_nesting_raises_instead_of_crashing():
    deep = []
    for _ in range(100000):
        deep = [deep]
    with pytest.raises(RecursionError):
        roundtrip(deep)


def test_reads_are_fresh_objects():
    msg = _tarnel.ChatMessage()
    msg.reasoning_details = [{"a": 1}]
    first, second = msg.reasoning_details, msg.reasoning_details
    assert first == second and first is not second
    first.append(2)
    assert msg.reasoning_details == [{"a": 1}]
