"""The mcp submodule's surface: registration, MCPError, MCPClientConfig
conversions, the read-only result records and the two classes' docstrings."""

from __future__ import annotations

import datetime
import gc
import sys

import pytest

import tarnel_engine
from mcp_peers import scripted_argv
from tarnel_engine import _tarnel, mcp

TD = datetime.timedelta


def test_submodule_registration():
    assert mcp is _tarnel.mcp and tarnel_engine.mcp is mcp
    assert mcp.__name__ == "tarnel_engine._tarnel.mcp" and sys.modules[mcp.__name__] is mcp
    assert mcp.__doc__ == ("MCP (Model Context Protocol) client \u2014 connect to a remote tool server, discover its "
                           "catalogue, and hand the tools straight to a graph node.")
    assert issubclass(mcp.MCPError, RuntimeError)
    assert mcp.MCPError.__module__ + "." + mcp.MCPError.__name__ == "tarnel_engine._tarnel.mcp.MCPError"
    assert issubclass(mcp.MCPTool, _tarnel.Tool)
    for name in ("MCPError", "MCPClientConfig", "InitializeResult", "ToolDefinition", "ListToolsPage",
                 "CallToolResult", "MCPTool", "MCPClient"):
        assert not hasattr(_tarnel, name)


@pytest.mark.parametrize("cls", ["InitializeResult", "ToolDefinition", "ListToolsPage", "CallToolResult", "MCPTool"])
def test_records_and_tools_cannot_be_constructed(cls):
    with pytest.raises(TypeError):
        getattr(mcp, cls)()


@pytest.mark.parametrize("given, stored", [
    (1.5, TD(seconds=1, microseconds=500000)),
    (TD(microseconds=1999), TD(milliseconds=1)),
    (-0.0015, TD(milliseconds=-1)),
    (TD(microseconds=-1500), TD(milliseconds=-1)),
    (TD(days=2, seconds=3, microseconds=4000), TD(days=2, seconds=3, milliseconds=4)),
    (0.0, TD(0)),
])
def test_request_timeout_conversion(given, stored):
    config = mcp.MCPClientConfig()
    config.request_timeout = given
    assert config.request_timeout == stored


@pytest.mark.parametrize("bad", [30, True, "1.5", None, float("nan")])
def test_request_timeout_refusals_keep_the_value(bad):
    config = mcp.MCPClientConfig()
    before = config.request_timeout
    assert before == TD(seconds=60)
    with pytest.raises((TypeError, ValueError)):
        config.request_timeout = bad
    assert config.request_timeout == before


def test_headers_copy_in_and_out():
    config = mcp.MCPClientConfig()
    assert config.headers == []
    config.headers = [("Authorization", "Bearer x")]
    got = config.headers
    assert got == [("Authorization", "Bearer x")] and isinstance(got[0], tuple)
    got.append(("X", "y"))
    assert config.headers == [("Authorization", "Bearer x")]
    config.headers = (["A", "1"], ("B", "2"))
    assert config.headers == [("A", "1"), ("B", "2")]
    config.headers = ["ab"]  # a str of two characters is a sequence of two strings
    assert config.headers == [("a", "b")]
    assert "bearer tokens" in type(config).headers.__doc__


@pytest.mark.parametrize("bad", ["ab", b"ab", [("a",)], [("a", "b", "c")], [("a", 1)], [b"ab"], ["abc"], 5, [None]])
def test_header_refusals_keep_the_list(bad):
    config = mcp.MCPClientConfig()
    config.headers = [("Keep", "me")]
    with pytest.raises(TypeError):
        config.headers = bad
    assert config.headers == [("Keep", "me")]


def test_client_and_tool_docstrings():
    doc = mcp.MCPClient.__doc__.splitlines()
    assert doc[:4] == ["Client for an MCP server.", "", "Two transports:", ""]
    assert doc[4].startswith("  MCPClient(\"http://") and doc[4].endswith("# HTTP")
    assert doc[5] == "  MCPClient([\"python\", \"server.py\"])      # stdio, spawns a subprocess"
    assert doc[4].index("#") == doc[5].index("#")
    assert doc[6:] == ["", "The subprocess is terminated when the last reference to the session is dropped \u2014 which "
                           "is the client, or any tool it produced."]
    first, second = mcp.MCPTool.__doc__.split("\n\n")
    assert first == "A tool living on an MCP server. Produced by MCPClient.get_tools(); you do not construct these yourself."
    assert second.endswith("HTTP requests and stdio JSON-RPC IDs can overlap when the server supports concurrency.")
    assert "C++" not in second


def test_a_single_string_selects_http_and_a_list_stdio():
    # Nothing listens there, so HTTP fails at the first call, never at start.
    c = mcp.MCPClient("python server.py")
    with pytest.raises(mcp.MCPError, match="initialize"):
        c.initialize()
    with pytest.raises(TypeError):
        mcp.MCPClient(42)


def test_page_views_and_definition_views_keep_their_owner_alive():
    c = mcp.MCPClient(scripted_argv("basic"))
    page = c.list_tools()
    tool_def = page.tools[0]
    raw1, raw2 = page.raw, page.raw
    assert raw1 == raw2 and raw1 is not raw2
    del page
    gc.collect()
    assert tool_def.name == "echo" and tool_def.input_schema == {"type": "object"}
    init = c.get_initialize_result()
    assert init.capabilities == init.capabilities and init.capabilities is not init.capabilities

    tool = c.get_tools()[0]
    definition = tool.get_mcp_definition()
    del tool
    gc.collect()
    assert definition.name == "echo" and definition.raw["description"] == "echo"


def test_tool_definition_and_results():
    c = mcp.MCPClient(scripted_argv("basic"))
    tool = c.get_tools()[0]
    chat = tool.get_definition()
    assert (chat.name, chat.description, chat.parameters) == ("echo", "echo", {"type": "object"})
    assert tool.get_name() == "echo"
    result = tool.execute_result()
    assert result.content == [{"type": "text", "text": "{}"}] and result.is_error is False
    assert result.structured_content is None and result.meta is None
    with pytest.raises(mcp.MCPError) as err:
        c.call_tool_result("rpc-error")
    assert str(err.value) == err.value.args[0] and "bad arguments here" in str(err.value)


def test_arguments_that_cannot_convert_raise_before_sending():
    c = mcp.MCPClient(scripted_argv("basic"))
    loop = []
    loop.append(loop)
    with pytest.raises(RecursionError):
        c.call_tool("echo", {"x": loop})
    assert not c.is_initialized()
    with pytest.raises(ValueError, match="tools/call"):
        c.call_tool("echo", {"x": float("nan")})
    assert c.call_tool_result("echo", {"x": 1.5}).is_error is False


def test_the_package_path_imports_the_submodule():
    import tarnel_engine.mcp as by_path
    from tarnel_engine.mcp import MCPClient

    assert by_path is mcp and MCPClient is mcp.MCPClient and "mcp" in tarnel_engine.__all__
