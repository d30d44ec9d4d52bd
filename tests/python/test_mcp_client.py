"""The MCP client against real peers: the official SDK server over stdio and
over Streamable HTTP (SSE replies, JSON replies, stateless), plus a scripted
stdio peer for faults."""

from __future__ import annotations

import gc
import json
import os
import threading
import time

import pytest

from mcp_peers import http_peer, post_in_session, scripted_argv, stdio_argv
import tarnel_engine
from tarnel_engine import mcp

SDK_TRANSPORTS = ["stdio", "http-sse", "http-json", "http-stateless"]
HTTP_ARGS = {"http-sse": ("sse", "stateful"), "http-json": ("json", "stateful"), "http-stateless": ("sse", "stateless")}


@pytest.fixture(scope="module")
def http_urls():
    with http_peer("http", *HTTP_ARGS["http-sse"]) as sse, http_peer("http", *HTTP_ARGS["http-json"]) as js, \
            http_peer("http", *HTTP_ARGS["http-stateless"]) as stateless:
        yield {"http-sse": sse, "http-json": js, "http-stateless": stateless}


@pytest.fixture(params=SDK_TRANSPORTS)
def sdk_client(request, http_urls):
    if request.param == "stdio":
        return mcp.MCPClient(stdio_argv())
    return mcp.MCPClient(http_urls[request.param])


@pytest.fixture(scope="module")
def paging_url():
    with http_peer("paging-http") as url:
        yield url


def text_of(response):
    return [block["text"] for block in response["content"] if block["type"] == "text"]


def test_handshake_tools_and_calls_give_the_servers_fields(sdk_client):
    c = sdk_client
    assert not c.is_initialized()
    assert c.initialize("probe") is True
    assert c.initialize() is True and c.is_initialized()
    init = c.get_initialize_result()
    assert init.protocol_version == "2025-11-25"
    assert init.server_info["name"] == "peer" and init.server_info["version"] == "1.2.3"
    assert init.instructions == "Use the tools."
    assert "tools" in init.capabilities and init.raw["protocolVersion"] == "2025-11-25"

    page = c.list_tools()
    names = [t.name for t in page.tools]
    assert names[:5] == ["echo", "add", "logged", "fail", "slow"] and page.next_cursor is None
    add = page.tools[1]
    assert add.description == "Add two integers." and add.title == ""
    assert add.input_schema["required"] == ["a", "b"] and "result" in add.output_schema["properties"]
    assert add.raw["name"] == "add" and add.meta is None
    assert [d.name for d in c.get_tool_definitions()] == names

    assert text_of(c.call_tool("echo", {"text": "héllo"})) == ["héllo"]
    result = c.call_tool_result("add", {"a": 2, "b": 40})
    assert (result.is_error, result.structured_content, result.raw["content"][0]["text"]) == (False, {"result": 42}, "42")
    # Log and progress notifications come before the reply and are skipped.
    assert text_of(c.call_tool("logged", {"text": "x"})) == ["logged x"]
    failed = c.call_tool_result("fail", {"message": "boom"})
    assert failed.is_error is True and failed.content[0]["type"] == "text"


@pytest.mark.parametrize("transport", ["stdio", "http"])
def test_jsonrpc_error_raises_and_the_client_stays_usable(transport, paging_url):
    c = mcp.MCPClient(scripted_argv("basic")) if transport == "stdio" else mcp.MCPClient(paging_url)
    with pytest.raises(mcp.MCPError) as err:
        c.call_tool("rpc-error", {"x": 1})
    assert "tools/call" in str(err.value)
    assert ("bad arguments here" if transport == "stdio" else "no such thing here") in str(err.value)
    assert c.call_tool_result("echo", {"k": "v"}).is_error is False


def test_the_handshake_offers_the_newest_version_and_names_the_client():
    c = mcp.MCPClient(scripted_argv("basic"))
    c.initialize("my-agent")
    seen = json.loads(text_of(c.call_tool("handshake"))[0])
    assert seen["params"] == {"protocolVersion": "2025-11-25", "capabilities": {},
                              "clientInfo": {"name": "my-agent", "version": tarnel_engine.__version__}}
    assert seen["notifications"] == ["notifications/initialized"]


def test_a_call_before_initialize_performs_the_handshake():
    c = mcp.MCPClient(scripted_argv("basic"))
    assert json.loads(text_of(c.call_tool("echo"))[0]) == {}
    assert json.loads(text_of(c.call_tool("echo", None))[0]) == {}
    assert json.loads(text_of(c.call_tool("echo", {"s": "t"}))[0]) == {"s": "t"}
    assert c.is_initialized() and c.get_initialize_result().protocol_version == "2025-06-18"


def test_threads_calling_first_share_one_handshake():
    c = mcp.MCPClient(scripted_argv("basic"))
    results = []
    threads = [threading.Thread(target=lambda: results.append(text_of(c.call_tool("inits")))) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert results == [["1"]] * 4


def overlapping_calls(call, args_a, args_b):
    """Runs two calls from two Python threads; returns both results."""
    out, errors = {}, []

    def run(key, args):
        try:
            out[key] = call(args)
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=run, args=("a", args_a)), threading.Thread(target=run, args=("b", args_b))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert not errors
    return out


@pytest.mark.parametrize("transport", ["stdio", "http-sse", "http-stateless"])
def test_calls_from_two_threads_overlap(transport, http_urls):
    if transport == "stdio":
        # The peer answers only once both calls are pending, the later first.
        c = mcp.MCPClient(scripted_argv("out-of-order"))
        out = overlapping_calls(lambda a: c.call_tool("echo", a), {"n": 1}, {"n": 2})
        assert [json.loads(text_of(out[k])[0]) for k in "ab"] == [{"n": 1}, {"n": 2}]
    else:
        # Each `meet` call waits on the server for the other one.
        c = mcp.MCPClient(http_urls[transport])
        c.initialize()
        out = overlapping_calls(lambda a: c.call_tool("meet", a), {"tag": "a"}, {"tag": "b"})
        assert [text_of(out[k]) for k in "ab"] == [["met a"], ["met b"]]


def test_other_python_threads_run_while_a_call_waits(http_urls):
    c = mcp.MCPClient(http_urls["http-sse"])
    c.initialize()
    ticks = []
    stop = threading.Event()

    def tick():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.01)

    t = threading.Thread(target=tick)
    t.start()
    before = len(ticks)
    c.call_tool("slow", {"seconds": 0.5, "tag": "x"})
    during = len(ticks) - before
    stop.set()
    t.join()
    assert during > 1


def test_paging_follows_cursors(paging_url):
    c = mcp.MCPClient(paging_url)
    first = c.list_tools()
    assert [t.name for t in first.tools] == ["tool0", "tool1"] and first.next_cursor == "2"
    second = c.list_tools("2")
    assert [t.name for t in second.tools] == ["tool2", "tool3"]
    assert c.list_tools("4").next_cursor is None
    assert [d.name for d in c.get_tool_definitions()] == [f"tool{i}" for i in range(5)]
    assert [t.get_name() for t in c.get_tools()] == [f"tool{i}" for i in range(5)]


@pytest.mark.parametrize("mode, match", [("endless-cursor", "more than 1000 pages"), ("repeat-cursor", "repeated a cursor")])
def test_paging_guards(mode, match):
    c = mcp.MCPClient(scripted_argv(mode))
    with pytest.raises(mcp.MCPError, match=match):
        c.get_tool_definitions()
    assert c.list_tools().next_cursor is not None


def test_an_unsupported_protocol_version_fails_the_handshake():
    c = mcp.MCPClient(scripted_argv("bad-version"))
    with pytest.raises(mcp.MCPError, match="initialize.*2099-01-01"):
        c.initialize()
    assert not c.is_initialized()
    with pytest.raises(mcp.MCPError, match="2099-01-01"):
        c.list_tools()


def test_server_requests_are_answered():
    c = mcp.MCPClient(scripted_argv("ping"))
    assert json.loads(text_of(c.call_tool("echo", {}))[0]) == {"ping": {}, "other": -32601}


def test_a_dying_server_fails_the_pending_and_later_calls():
    c = mcp.MCPClient(scripted_argv("die"))
    c.initialize()
    with pytest.raises(mcp.MCPError, match="tools/call.*exited"):
        c.call_tool("echo", {})
    with pytest.raises(mcp.MCPError, match="tools/list"):
        c.list_tools()


def process_gone(pid, within):
    end = time.monotonic() + within
    while time.monotonic() < end:
        try:
            os.kill(pid, 0)
        except ProcessLookupError:
            return True
        time.sleep(0.05)
    return False


def test_the_child_ends_after_the_last_share_even_ignoring_sigterm(tmp_path):
    pidfile = tmp_path / "pid"
    c = mcp.MCPClient(scripted_argv("stubborn", str(pidfile)))
    tools = c.get_tools()
    pid = int(pidfile.read_text())
    del c
    gc.collect()
    # The tools hold the session: the child still answers.
    assert json.loads(tools[0].execute_result({"a": 1}).content[0]["text"]) == {"a": 1}
    assert not process_gone(pid, 0.2)
    del tools
    gc.collect()
    assert process_gone(pid, 15)


def test_bad_argv_fails_before_spawning():
    with pytest.raises(ValueError, match="empty"):
        mcp.MCPClient([])
    with pytest.raises(ValueError, match="NUL"):
        mcp.MCPClient(["python", "a\0b"])
    with pytest.raises(mcp.MCPError, match="cannot start"):
        mcp.MCPClient(["/nonexistent/tarnel-mcp-server"])


def config_with(headers, timeout=None):
    config = mcp.MCPClientConfig()
    config.headers = headers
    if timeout is not None:
        config.request_timeout = timeout
    return config


SECRET = "s3cret-header-value-42"


@pytest.mark.parametrize("name, value", [
    ("X-Key", "a\r\nInjected: 1" + SECRET), ("X-Key\n", SECRET), ("X-Key", SECRET + "\0"),
    ("content-length", SECRET), ("Mcp-Session-Id", SECRET), ("", SECRET),
])
def test_a_bad_header_fails_before_sending_without_its_value(name, value):
    with pytest.raises(ValueError) as err:
        mcp.MCPClient("http://127.0.0.1:9/mcp", config_with([(name, value)]))
    assert SECRET not in str(err.value)


def test_config_headers_are_sent_and_never_appear_in_errors(http_urls):
    c = mcp.MCPClient(http_urls["http-json"], config_with([("X-Api-Key", SECRET)]))
    assert text_of(c.call_tool("header", {"name": "x-api-key"})) == [SECRET]
    assert text_of(c.call_tool("header", {"name": "mcp-protocol-version"})) == ["2025-11-25"]
    assert text_of(c.call_tool("header", {"name": "mcp-session-id"})) != [""]
    for url in (http_urls["http-json"].replace("/mcp", "/missing"), "http://127.0.0.1:9/mcp"):
        bad = mcp.MCPClient(url, config_with([("Authorization", "Bearer " + SECRET), ("X-Api-Key", SECRET)]))
        with pytest.raises(mcp.MCPError) as err:
            bad.initialize()
        assert "initialize" in str(err.value) and SECRET not in str(err.value)


def test_huge_and_non_positive_timeouts_still_allow_calls(http_urls):
    import datetime

    for timeout in (datetime.timedelta(days=999999999), 0.0, -5.0):
        c = mcp.MCPClient(http_urls["http-json"], config_with([], timeout))
        assert text_of(c.call_tool("echo", {"text": "ok"})) == ["ok"]


def test_request_timeout_bounds_a_silent_call(http_urls):
    c = mcp.MCPClient(http_urls["http-sse"], config_with([], 0.5))
    c.initialize()
    with pytest.raises(mcp.MCPError, match="tools/call.*timed out"):
        c.call_tool("slow", {"seconds": 10, "tag": "late"})
    assert text_of(c.call_tool("echo", {"text": "still here"})) == ["still here"]


def test_the_session_ends_with_the_client_and_an_expired_one_is_reported(http_urls):
    url = http_urls["http-json"]
    c = mcp.MCPClient(url)
    session = text_of(c.call_tool("header", {"name": "mcp-session-id"}))[0]
    assert post_in_session(url, session) == 200
    del c
    gc.collect()
    assert post_in_session(url, session) == 404

    c = mcp.MCPClient(url)
    session = text_of(c.call_tool("header", {"name": "mcp-session-id"}))[0]
    assert post_in_session(url, session, "DELETE") in (200, 204)
    with pytest.raises(mcp.MCPError, match="tools/list: session expired"):
        c.list_tools()
