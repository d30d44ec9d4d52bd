import gc
import pickle
import weakref

import pytest

import tarnel_engine

CAST = "Unable to cast Python instance of type "


def test_channel_write_fields_repr_and_copies(tarnel):
    w = tarnel.ChannelWrite("notes", {"a": [1]})
    assert (w.channel, w.mode, w.value) == ("notes", tarnel.ChannelWrite.REDUCE, {"a": [1]})
    assert repr(w) == "<ChannelWrite channel=notes>"
    w.mode = tarnel.ChannelWrite.Mode.OVERWRITE
    assert repr(w) == "<ChannelWrite channel=notes mode=OVERWRITE>"

    v = w.value
    v["b"] = 2
    assert w.value == {"a": [1]}
    w.value = v
    assert w.value == {"a": [1], "b": 2}

    assert tarnel.ChannelWrite.REDUCE is tarnel.ChannelWrite.Mode.REDUCE
    assert int(tarnel.ChannelWrite.OVERWRITE) == 1
    with pytest.raises(AttributeError):
        w.extra = 1


def outcome(make):
    """What a call gives: the write's fields, or its error's type and text."""
    try:
        w = make()
    except Exception as error:  # noqa: BLE001 - compared as they are
        return type(error), str(error).replace("Sub", "ChannelWrite")
    return w.channel, w.value, w.mode


SURROGATE = "\ud800"


@pytest.mark.parametrize(
    "args, kwargs",
    [
        (("c", 1), {}),
        (("c", [1, {"k": None}], "OVERWRITE"), {}),
        (("c",), {"value": 2.5, "mode": "OVERWRITE"}),
        ((), {"channel": "c", "value": "t\u00e9xt"}),
        (("\u00e9", 2**70), {}),
        ((b"c", True), {}),
        (("c", object()), {}),
        ((), {}),
        (("c",), {}),
        ((1, 2), {}),
        (("c", 1, 2), {}),
        (("c", 1, None), {}),
        (("c", 1, "OVERWRITE", 4), {}),
        (("c", 1), {"bogus": 3}),
        (("c",), {"value": 1, "channel": "d"}),
        ((SURROGATE, 1), {}),
        (("c", SURROGATE), {}),
    ],
)
def test_channel_write_construction_matches_the_binding_constructor(tarnel, args, kwargs):
    # `ChannelWrite(...)` has a native path; a subclass always takes the
    # binding's own constructor, whose results and errors it must match.
    cw = tarnel.ChannelWrite
    args = tuple(cw.OVERWRITE if a == "OVERWRITE" else a for a in args)
    kwargs = {k: cw.OVERWRITE if v == "OVERWRITE" else v for k, v in kwargs.items()}

    class Sub(cw):
        pass

    assert outcome(lambda: cw(*args, **kwargs)) == outcome(lambda: Sub(*args, **kwargs))


def run_one_node(body, channels):
    """Runs a one-node graph whose node is `body(input)`; returns the final channel values."""

    class Node(tarnel_engine.GraphNode):
        def run(self, inp):  # noqa: A002
            return body(inp)

    registry = tarnel_engine.GraphRegistry()
    registry.register_type("n", lambda name, config, ctx: Node(name))
    definition = {"schema_version": 1, "name": "one", "channels": channels, "nodes": {"a": {"type": "n"}},
                  "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]}
    engine = tarnel_engine.GraphEngine.compile(definition, tarnel_engine.NodeContext(), None, registry)
    result = engine.run(tarnel_engine.RunConfig(thread_id="t"))
    return {name: entry["value"] for name, entry in result.output["channels"].items()}


def test_state_get_forms_and_errors():
    seen = []

    def body(inp):
        state = inp.state
        assert inp.state is state
        for args, kwargs in [(("n",), {}), ((), {"channel": "s"}), ((b"l",), {}), (("missing",), {}),
                             ((), {}), ((1,), {}), (("n", "s"), {}), ((SURROGATE,), {})]:
            try:
                seen.append(state.get(*args, **kwargs))
            except TypeError as error:
                seen.append(str(error).splitlines()[0])
        return None

    run_one_node(body, {"n": {"default": 3}, "s": {"default": "\u00e9t\u00e9"}, "l": {"default": [1, {"k": None}]}})
    refused = "get(): incompatible function arguments. The following argument types are supported:"
    assert seen == [3, "\u00e9t\u00e9", [1, {"k": None}], None, refused, refused, refused, refused]


def test_returned_writes_that_python_still_reaches_are_left_intact():
    kept = {}

    def body(inp):
        held, weak = tarnel_engine.ChannelWrite("a", {"x": [1]}), tarnel_engine.ChannelWrite("b", "text")
        kept["held"], kept["weak"] = held, weakref.ref(weak)
        kept["list"] = [tarnel_engine.ChannelWrite("c", [2])]
        return [held, weak, tarnel_engine.Command("__end__", [tarnel_engine.ChannelWrite("d", 4)])] + kept["list"]

    channels = {name: {"default": None} for name in "abcd"}
    assert run_one_node(body, channels) == {"a": {"x": [1]}, "b": "text", "c": [2], "d": 4}
    assert (kept["held"].channel, kept["held"].value) == ("a", {"x": [1]})
    assert (kept["list"][0].channel, kept["list"][0].value) == ("c", [2])
    assert kept["weak"]() is None


def test_channel_write_refuses_bad_values_and_keeps_old(tarnel):
    w = tarnel.ChannelWrite("c", 1)
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        w.value = loop
    assert w.value == 1
    w.channel = b"\xff"
    with pytest.raises(UnicodeDecodeError):
        w.channel
    with pytest.raises(UnicodeDecodeError):
        repr(w)


def test_send_and_command(tarnel):
    assert tarnel.Send("worker").input == {}
    assert tarnel.Send("worker", None).input is None
    s = tarnel.Send("worker", {"item": 3})
    s.target_node = "other"
    assert (s.target_node, s.input) == ("other", {"item": 3})

    c = tarnel.Command("next")
    assert len(c.updates) == 0
    view = c.updates
    view.append(tarnel.ChannelWrite("x", 1))
    assert len(c.updates) == 1
    del c
    assert len(view) == 1  # the view keeps its command alive

    c = tarnel.Command("next", [tarnel.ChannelWrite("a", 1), tarnel.ChannelWrite("b", 2)])
    assert [u.channel for u in c.updates] == ["a", "b"]
    c.updates = [tarnel.ChannelWrite("z", 0)]
    assert [u.channel for u in c.updates] == ["z"]
    # The shared default list is never changed.
    assert len(tarnel.Command("again").updates) == 0


def test_stream_mode_flag_arithmetic(tarnel):
    SM = tarnel.StreamMode
    both = SM.EVENTS | SM.TOKENS
    assert isinstance(both, SM) and int(both) == 3 and both.name == "???"
    assert SM.ALL & SM.VALUES == SM.VALUES
    assert int(SM.ALL) == 255
    assert SM.EVENTS < SM.TOKENS
    assert SM.EVENTS != 1
    for bad in (lambda: SM.EVENTS | 2, lambda: 2 | SM.EVENTS, lambda: SM.EVENTS ^ SM.TOKENS, lambda: ~SM.EVENTS):
        with pytest.raises(TypeError):
            bad()
    with pytest.raises(TypeError, match="Expected an enumeration of matching type!"):
        SM.EVENTS < 2
    assert pickle.loads(pickle.dumps(both)) == both


def test_graph_event_defaults_and_data_copies(tarnel):
    e = tarnel.GraphEvent()
    assert (e.type, e.node_name, e.data) == (tarnel.GraphEvent.Type.NODE_START, "", None)
    assert int(tarnel.GraphEvent.Type.ERROR) == 5
    assert not hasattr(tarnel.GraphEvent, "ERROR")
    e.data = {"k": 1}
    d = e.data
    d["k"] = 2
    assert e.data == {"k": 1}
    e.type = tarnel.GraphEvent.Type.LLM_TOKEN
    assert e.type == tarnel.GraphEvent.Type.LLM_TOKEN


def test_node_names(tarnel):
    assert (tarnel.START_NODE, tarnel.END_NODE) == ("__start__", "__end__")
    assert type(tarnel.START_NODE) is str


def test_node_result(tarnel):
    r = tarnel.NodeResult()
    assert (len(r.writes), r.command, len(r.sends)) == (0, None, 0)
    r.writes.append(tarnel.ChannelWrite("a", 1))
    assert len(r.writes) == 1
    assert len(tarnel.NodeResult().writes) == 0

    r = tarnel.NodeResult(writes=[tarnel.ChannelWrite("a", 1)], command=tarnel.Command("n"),
                          sends=[tarnel.Send("w")])
    c = r.command
    c.goto_node = "changed"
    assert r.command.goto_node == "n"
    r.command = None
    assert r.command is None
    r.sends = []
    assert len(r.sends) == 0

    with pytest.raises(RuntimeError, match=CAST):
        tarnel.NodeResult(command=5)
    with pytest.raises(RuntimeError, match=CAST):
        r.command = "n"
    with pytest.raises(TypeError):
        tarnel.NodeResult(writes=5)


def test_cancel_token(tarnel):
    token = tarnel.CancelToken()
    assert not token.is_cancelled()
    token.cancel()
    token.cancel()
    assert token.is_cancelled()


def test_node_context(tarnel):
    ctx = tarnel.NodeContext()
    assert (ctx.provider, ctx.model, ctx.instructions, ctx.extra_config) == (None, "", "", {})
    assert not hasattr(ctx, "tools")
    ctx._pytools = []  # arbitrary attributes are accepted
    ctx = tarnel.NodeContext(model="m", instructions="be brief", extra_config={"k": [1]})
    cfg = ctx.extra_config
    cfg["k"].append(2)
    assert ctx.extra_config == {"k": [1]}
    ctx.extra_config = cfg
    assert ctx.extra_config == {"k": [1, 2]}

    class PyTool(tarnel_engine.Tool):
        def execute(self, arguments):
            return ""

    with pytest.raises(TypeError):
        tarnel.NodeContext(tools=[PyTool("t")])
    with pytest.raises(TypeError):
        tarnel.NodeContext(tools="abc")



def test_provider_messages_write(tarnel):
    w = tarnel.provider_messages_write([])
    assert (w.channel, w.value, w.mode) == ("messages", [], tarnel.ChannelWrite.REDUCE)
    assert repr(w) == "<ChannelWrite channel=messages>"

    hello = tarnel.ProviderMessage(tarnel.ProviderRole.Assistant, [tarnel.Text("hel"), tarnel.Text("lo")])
    question = tarnel.ProviderMessage(tarnel.ProviderRole.User, [tarnel.Text("hi?")])
    w = tarnel.provider_messages_write((question, hello), tarnel.ChannelWrite.OVERWRITE)
    assert w.value == [{"role": "user", "content": "hi?"}, {"role": "assistant", "content": "hello"}]
    assert repr(w) == "<ChannelWrite channel=messages mode=OVERWRITE>"

    with pytest.raises(ValueError, match="^Provider returned no owned outcome$"):
        tarnel.provider_messages_write(None)
    for bad in ({"role": "user"}, "text", [hello, 1]):
        with pytest.raises(TypeError):
            tarnel.provider_messages_write(bad)


def test_node_context_provider(tarnel):
    class Mine(tarnel.Provider):
        def __init__(self):
            super().__init__("openai.chat")

    provider = Mine()
    ctx = tarnel.NodeContext(provider=provider)
    assert ctx.provider is provider
    ref = weakref.ref(provider)
    del provider
    gc.collect()
    assert ref() is not None  # the context keeps it alive
    ctx.provider = None
    assert ctx.provider is None
    gc.collect()
    assert ref() is None
    with pytest.raises(RuntimeError, match=CAST):
        tarnel.NodeContext(provider="not a provider")
    with pytest.raises(RuntimeError, match=CAST):
        ctx.provider = 5
