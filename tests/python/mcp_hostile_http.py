"""A stateful Streamable HTTP MCP server on loopback, run in the test's own
process, whose faults the test switches on and paces with events.

Every POST is recorded as (method, session id sent), an answer of the client
to a server request as the method "answer". Each `initialize` issues a new
session id: "s1", "s2", ... Sessions in `forgotten` get 404.

Tools of tools/call:
  echo       replies with its arguments as text
  ask-sse    replies with an event stream holding `asks` ping requests in one
             chunk and then nothing, until the server stops
  ask-json   replies with a JSON batch of `asks` ping requests and no reply
  ask-then-reply
             replies with an event stream holding `asks` ping requests in one
             chunk, then, `reply_after` seconds later, the reply (its
             arguments as text)
  late       waits for `release_late`, then replies in the session it was
             called in (the reply names that session)

Switches: `swallow_answers` (the client's answers are read and never
acknowledged; `dropped_answers` counts those whose connection the client
then closed), `fail_pings` (ping gets HTTP 500), `on_initialize` (called
before a handshake is answered).
"""

from __future__ import annotations

import contextlib
import json
import select
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class HostileMCP:
    def __init__(self) -> None:
        self.requests: list[tuple[str, str]] = []
        self.deleted: list[str] = []
        self.dropped_answers = 0
        self.forgotten: set[str] = set()
        self.asks = 20
        self.reply_after = 1.0
        self.swallow_answers = False
        self.fail_pings = False
        self.on_initialize = None
        self.release_late = threading.Event()
        self.stopping = threading.Event()
        self._issued = 0
        self._lock = threading.Lock()
        self.url = ""

    def new_session(self) -> str:
        with self._lock:
            self._issued += 1
            return f"s{self._issued}"

    def record(self, method: str, session: str) -> None:
        with self._lock:
            self.requests.append((method, session))

    def methods(self) -> list[str]:
        with self._lock:
            return [method for method, _ in self.requests]


def _asks(count: int) -> list[dict]:
    return [{"jsonrpc": "2.0", "id": f"ask-{i}", "method": "ping"} for i in range(count)]


def _echo(call: dict) -> dict:
    """The result of a tools/call: its arguments as text."""
    return {"content": [{"type": "text", "text": json.dumps(call["params"].get("arguments"))}]}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_Server"

    def log_message(self, *args) -> None:
        pass

    def _reply(self, status: int, body: object = None, session: str = "") -> None:
        data = b"" if body is None else json.dumps(body).encode()
        self.send_response(status)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        if session:
            self.send_header("Mcp-Session-Id", session)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _result(self, message: dict, result: dict, session: str = "") -> None:
        self._reply(200, {"jsonrpc": "2.0", "id": message["id"], "result": result}, session)

    def _hold(self) -> None:
        self.server.peer.stopping.wait(60)
        self.close_connection = True

    def _swallow(self) -> None:
        """Never acknowledges the answer just read; notes the client closing
        the connection meanwhile."""
        peer = self.server.peer
        while not peer.stopping.is_set():
            ready, _, _ = select.select([self.connection], [], [], 0.05)
            if ready and not self.connection.recv(1, socket.MSG_PEEK):
                with peer._lock:
                    peer.dropped_answers += 1
                break
        self.close_connection = True

    def do_DELETE(self) -> None:
        peer = self.server.peer
        with peer._lock:
            peer.deleted.append(self.headers.get("Mcp-Session-Id", ""))
        self._reply(200)

    def do_POST(self) -> None:
        peer = self.server.peer
        message = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        session = self.headers.get("Mcp-Session-Id", "")
        method = message.get("method", "answer")
        peer.record(method, session)
        if method == "answer":
            return self._swallow() if peer.swallow_answers else self._reply(202)
        if session in peer.forgotten:
            return self._reply(404)
        if method == "initialize":
            if peer.on_initialize:
                peer.on_initialize()
            return self._result(message, {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}},
                                          "serverInfo": {"name": "hostile", "version": "0"}}, peer.new_session())
        if "id" not in message:
            return self._reply(202)
        if method == "ping":
            return self._reply(500) if peer.fail_pings else self._result(message, {})
        if method == "tools/list":
            return self._result(message, {"tools": []})
        self._call(message, session)

    def _call(self, message: dict, session: str) -> None:
        peer = self.server.peer
        name = message["params"]["name"]
        if name in ("ask-sse", "ask-then-reply"):
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self._events(_asks(peer.asks))
            if name == "ask-sse":
                return self._hold()
            peer.stopping.wait(peer.reply_after)
            self._events([{"jsonrpc": "2.0", "id": message["id"], "result": _echo(message)}])
            self.wfile.write(b"0\r\n\r\n")
            return
        if name == "ask-json":
            return self._reply(200, _asks(peer.asks))
        if name == "late":
            peer.release_late.wait(60)
        self._result(message, _echo(message), session)

    def _events(self, messages: list[dict]) -> None:
        """One chunk of the response's event stream, holding `messages`."""
        chunk = "".join("event: message\ndata: " + json.dumps(m) + "\n\n" for m in messages).encode()
        self.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
        self.wfile.flush()


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    block_on_close = False
    peer: HostileMCP


@contextlib.contextmanager
def hostile_mcp():
    """Runs a HostileMCP on a free loopback port; yields it, `url` set."""
    server = _Server(("127.0.0.1", 0), _Handler)
    server.peer = HostileMCP()
    server.peer.url = f"http://127.0.0.1:{server.server_address[1]}/mcp"
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield server.peer
    finally:
        server.peer.stopping.set()
        server.peer.release_late.set()
        server.shutdown()
        server.server_close()
        thread.join(10)
