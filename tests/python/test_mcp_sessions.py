"""How MCP sessions end and recover: stdio process groups and readers, a
server that floods or garbles its replies, server requests over HTTP, and
HTTP sessions the server forgot or that are open at interpreter exit, and a
hostile HTTP server that asks without end or answers late."""

from __future__ import annotations

import gc
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from mcp_hostile_http import hostile_mcp
from mcp_peers import http_peer, post_in_session, scripted_argv
from tarnel_engine import mcp


def wait_for(condition, within):
    end = time.monotonic() + within
    while time.monotonic() < end:
        if condition():
            return True
        time.sleep(0.05)
    return condition()


def gone(pid):
    """Exited: no such process, or a zombie waiting for whoever adopted it."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def open_pipes():
    """This process's pipe descriptors, as (descriptor, pipe) pairs."""
    pipes = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink(f"/proc/self/fd/{fd}")
        except OSError:
            continue
        if link.startswith("pipe:"):
            pipes.add((fd, link))
    return pipes


def text_of(response):
    return [block["text"] for block in response["content"] if block["type"] == "text"]


def config(timeout):
    c = mcp.MCPClientConfig()
    c.request_timeout = timeout
    return c


# A helper left in the server's group dies with the session; one that left
# the group is out of reach, but the client's reader stops all the same.
@pytest.mark.parametrize("mode", ["helper", "escaped-helper"])
def test_ending_a_stdio_session_ends_its_group_and_its_reader(mode, tmp_path):
    pidfile = tmp_path / "helper"
    before = open_pipes()
    c = mcp.MCPClient(scripted_argv(mode, str(pidfile)))
    c.initialize()
    helper = int(pidfile.read_text())
    try:
        ours = open_pipes() - before  # other sessions may be ending meanwhile
        assert ours
        del c
        gc.collect()
        assert wait_for(lambda: not ours & open_pipes(), 20)
        if mode == "helper":
            assert wait_for(lambda: gone(helper), 20)
        else:
            assert not gone(helper)
    finally:
        if not gone(helper):
            os.kill(helper, signal.SIGKILL)


def test_a_server_that_never_reads_its_answers_fails_the_session():
    c = mcp.MCPClient(scripted_argv("flood"))
    c.initialize()
    start = time.monotonic()
    with pytest.raises(mcp.MCPError, match="tools/call: .*without reading the answers"):
        c.call_tool("echo", {})
    assert time.monotonic() - start < 30  # not the 60 s timeout
    with pytest.raises(mcp.MCPError, match="tools/list: .*without reading the answers"):
        c.list_tools()


@pytest.mark.parametrize("tool, why", [("bad-utf8", "UTF-8"), ("too-deep", "deep")])
def test_an_unreadable_reply_fails_its_call_at_once(tool, why):
    c = mcp.MCPClient(scripted_argv("basic"))
    c.initialize()
    start = time.monotonic()
    with pytest.raises(mcp.MCPError, match=f"tools/call: malformed reply: .*{why}"):
        c.call_tool(tool, {})
    assert time.monotonic() - start < 30  # not the 60 s timeout
    assert text_of(c.call_tool("echo", {"still": "here"})) == ['{"still": "here"}']


def test_an_unreadable_request_of_the_server_leaves_the_call_alone():
    c = mcp.MCPClient(scripted_argv("basic"))
    assert text_of(c.call_tool("bad-request", {})) == ["ok"]


@pytest.fixture(scope="module")
def sse_url():
    with http_peer("http", "sse", "stateful") as url:
        yield url


@pytest.mark.parametrize("kind, answer", [
    ("elicit", "refused: Method not found"), ("sampling", "refused: Method not found"),
    ("roots", "refused: Method not found"), ("ping", "answered"),
])
def test_server_requests_during_an_http_call_are_answered(sse_url, kind, answer):
    c = mcp.MCPClient(sse_url, config(30.0))  # a lost request would use it all up
    [text] = text_of(c.call_tool("ask", {"kind": kind}))
    assert text.startswith(answer)


def session_of(client):
    return text_of(client.call_tool("header", {"name": "mcp-session-id"}))[0]


def test_initialize_starts_a_new_session_after_the_server_forgot_it(sse_url):
    c = mcp.MCPClient(sse_url)
    [echo] = [t for t in c.get_tools() if t.get_name() == "echo"]
    first = session_of(c)
    assert post_in_session(sse_url, first, "DELETE") in (200, 204)
    with pytest.raises(mcp.MCPError, match="tools/list: session expired"):
        c.list_tools()
    assert not c.is_initialized()
    # No call starts a new session by itself.
    with pytest.raises(mcp.MCPError, match="tools/call: session expired"):
        echo.execute_result({"text": "x"})
    assert c.initialize() is True and c.is_initialized()
    assert session_of(c) != first
    assert echo.execute_result({"text": "back"}).content[0]["text"] == "back"


def test_a_session_forgotten_unnoticed_is_found_by_the_next_call(sse_url):
    c = mcp.MCPClient(sse_url)
    c.initialize()
    first = session_of(c)
    assert c.initialize() is True and session_of(c) == first  # a live session stays
    assert post_in_session(sse_url, first, "DELETE") in (200, 204)
    assert c.initialize() is True  # nothing told the client yet
    with pytest.raises(mcp.MCPError, match="tools/call: session expired"):
        session_of(c)
    assert c.initialize() is True
    assert session_of(c) != first


@pytest.fixture
def hostile():
    with hostile_mcp() as peer:
        yield peer


def test_a_repeated_initialize_sends_nothing(hostile):
    c = mcp.MCPClient(hostile.url)
    assert c.initialize() is True
    hostile.fail_pings = True  # a ping now would raise
    assert c.initialize() is True and c.is_initialized()
    assert hostile.methods() == ["initialize", "notifications/initialized"]


# Each request the server asks on the call's reply gets an answer POST that
# the server never acknowledges; the answers share the call's one timeout.
@pytest.mark.parametrize("reply", ["ask-sse", "ask-json"])
def test_unacknowledged_answers_never_stretch_a_call_past_its_timeout(hostile, reply):
    hostile.swallow_answers = True
    c = mcp.MCPClient(hostile.url, config(1.0))
    c.initialize()
    start = time.monotonic()
    with pytest.raises(mcp.MCPError, match="tools/call: timed out"):
        c.call_tool(reply, {})
    assert time.monotonic() - start < 10  # not a timeout per answer: 20 s
    assert 1 <= hostile.methods().count("answer") < hostile.asks


# The server asks before it replies and never acknowledges the answers:
# they go out beside the call, which reads on and gets its reply a second
# later, well within its timeout. Past 8 unacknowledged answers the server's
# requests go unanswered, and the answers still waiting when the reply came
# are dropped with the call.
@pytest.mark.parametrize("asks", [5, 20])
def test_unacknowledged_answers_never_hold_up_the_reply(hostile, asks):
    hostile.swallow_answers = True
    hostile.asks = asks
    c = mcp.MCPClient(hostile.url, config(3.0))
    c.initialize()
    assert text_of(c.call_tool("ask-then-reply", {"n": 1})) == ['{"n": 1}']
    assert wait_for(lambda: 1 <= hostile.dropped_answers == hostile.methods().count("answer"), 10)
    assert hostile.dropped_answers <= 8
    assert text_of(c.call_tool("echo", {"n": 2})) == ['{"n": 2}']


# A call made on a session the server then forgot gets its reply, naming the
# old session, while initialize() waits for the new session's handshake.
def test_a_late_reply_of_a_forgotten_session_never_names_the_new_one(hostile):
    c = mcp.MCPClient(hostile.url)
    c.initialize()
    replies = []
    late = threading.Thread(target=lambda: replies.append(text_of(c.call_tool("late", {"n": 1}))))
    late.start()
    assert wait_for(lambda: "tools/call" in hostile.methods(), 10)
    hostile.forgotten.add("s1")
    with pytest.raises(mcp.MCPError, match="tools/list: session expired"):
        c.list_tools()

    def reply_late_first():
        hostile.release_late.set()
        late.join(10)

    hostile.on_initialize = reply_late_first
    assert c.initialize() is True
    assert replies == [['{"n": 1}']]
    assert text_of(c.call_tool("echo", {"n": 2})) == ['{"n": 2}']
    assert hostile.requests[-2:] == [("notifications/initialized", "s2"), ("tools/call", "s2")]
    del c
    gc.collect()
    assert wait_for(lambda: hostile.deleted == ["s2"], 10)


EXIT_SCRIPT = """
    import sys
    from tarnel_engine import mcp
    kept = mcp.MCPClient(sys.argv[1])
    text = kept.call_tool("header", {"name": "mcp-session-id"})["content"][0]["text"]
    print(text, flush=True)
"""


def test_sessions_open_at_interpreter_exit_are_ended(sse_url):
    start = time.monotonic()
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(EXIT_SCRIPT), sse_url],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert time.monotonic() - start < 30
    assert post_in_session(sse_url, done.stdout.strip()) == 404
