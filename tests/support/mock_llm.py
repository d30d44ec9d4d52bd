"""Scripted HTTP server for transport and provider tests.

Listens on 127.0.0.1 (port 0), answers each path from a script of responses
and records every request. Responses are dicts:

    {"status": 200, "headers": {"content-type": "application/json"},
     "body": "...",              # sent with Content-Length
     "chunks": ["...", ...],     # sent chunked instead, flushed one by one
     "chunk_delay_ms": 0,        # pause between chunks
     "delay_ms": 0,              # pause before the head
     "truncate": False,          # close before the body is complete
     "close": False,             # close without answering at all
     "repeat": False}            # keep answering with this one

A path's responses are used in order; the last one is repeated. An unscripted
path gets 404. A server with a `check` (in-process use only; given to the
constructor or set later, cleared by reset) first hands each recorded
request to it; a response it returns answers instead of the script, so a
check can refuse what the vendor would refuse. A response may also be a callable (in-process use only): it is
given the recorded request and returns the response dict, so a scripted model
can answer from the conversation it receives. Every request to a model
family's endpoint is also judged by that vendor's rules for a valid
conversation (tests/python/vendor_rules.py) and answered with the vendor's
400 when it breaks one, after the check and before the script; a test that
sends a bad conversation on purpose turns this off with
conversation_rules=False. With tls=True a CA made for this run signs a certificate for
TLS_HOST, which clients reach through their own name resolution. With
http2=True the server speaks HTTP/2 only (the `h2` package): negotiated by
ALPN over TLS, else with prior knowledge on plain TCP. Each recorded request
carries the client's port ("peer"), so tests can count connections.

Used in-process from pytest (MockServer) or as a subprocess by the C++ tests:
`python mock_llm.py [--tls] [--http2]` prints one JSON line {"port", "ca_file", "host"},
then reads JSON commands from stdin, one per line, answering each with one
line: {"cmd": "script", "path": p, "responses": [...]}, {"cmd": "requests"},
{"cmd": "reset"}. It exits when stdin closes.
"""

from __future__ import annotations

import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))
import vendor_rules  # noqa: E402

TLS_HOST = "llm.tarnel.test"


def make_test_ca(directory: str, host: str = TLS_HOST) -> tuple[str, str, str]:
    """Creates a CA and a server certificate for `host`; returns (ca, cert, key) paths."""

    def run(*args: str) -> None:
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=directory)

    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
        "-subj", "/CN=Tarnel test CA", "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", "server.key", "-out", "server.csr", "-subj", f"/CN={host}")
    with open(os.path.join(directory, "server.ext"), "w") as f:
        f.write(f"subjectAltName=DNS:{host}\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "server.ext")
    for name in ("ca.key", "server.key"):
        os.chmod(os.path.join(directory, name), 0o600)
    return (os.path.join(directory, "ca.pem"), os.path.join(directory, "server.pem"),
            os.path.join(directory, "server.key"))


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: "_Server"

    def log_message(self, format, *args):  # noqa: A002 - quiet
        pass

    def handle(self):
        try:
            super().handle()
        except ConnectionResetError:
            pass  # a client that stopped reading drops its connection between requests

    def _serve(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        request = self.server.owner._record(self.command, self.path, list(self.headers.items()), body,
                                            self.client_address[1])
        spec = self.server.owner._next(self.path.split("?", 1)[0], request)
        try:
            self._respond(spec)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_DELETE = _serve

    def _sleep(self, ms):
        if ms:
            time.sleep(ms / 1000.0)

    def _cut(self):
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _respond(self, spec):
        if spec is None:
            spec = {"status": 404, "body": "no script for this path"}
        if spec.get("close"):
            self._cut()
            return
        self._sleep(spec.get("delay_ms", 0))
        self.send_response(spec.get("status", 200))
        headers = spec.get("headers", {})
        items = headers.items() if isinstance(headers, dict) else headers
        for name, value in items:
            self.send_header(name, value)
        if "chunks" in spec:
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            self.wfile.flush()
            for i, chunk in enumerate(spec["chunks"]):
                if i:
                    self._sleep(spec.get("chunk_delay_ms", 0))
                data = chunk.encode() if isinstance(chunk, str) else bytes(chunk)
                self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
                self.wfile.flush()
            if spec.get("truncate"):
                self._cut()
                return
            self.wfile.write(b"0\r\n\r\n")
            self.wfile.flush()
            return
        body = spec.get("body", "")
        data = body.encode() if isinstance(body, str) else bytes(body)
        self.send_header("Content-Length", str(len(data) + (16 if spec.get("truncate") else 0)))
        self.end_headers()
        self.wfile.write(data)
        if spec.get("truncate"):
            self._cut()
            return
        self.wfile.flush()


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    owner: "MockServer"


class _H2Server:
    """A small HTTP/2 server answering from the same scripts."""

    def __init__(self, owner: "MockServer", ctx):
        self.owner = owner
        self._ctx = ctx
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.server_address = self._sock.getsockname()
        self._closed = False

    def serve_forever(self):
        while not self._closed:
            try:
                conn, addr = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._connection, args=(conn, addr[1]), daemon=True).start()

    def shutdown(self):
        self._closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def server_close(self):
        self._sock.close()

    def _connection(self, raw, peer):
        import h2.config
        import h2.connection
        import h2.events

        try:
            sock = self._ctx.wrap_socket(raw, server_side=True) if self._ctx else raw
        except (ssl.SSLError, OSError):
            raw.close()
            return
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False, header_encoding="utf-8"))
        lock = threading.Condition()
        streams: dict[int, dict] = {}

        def flush():
            data = conn.data_to_send()
            if data:
                sock.sendall(data)

        with lock:
            conn.initiate_connection()
            flush()
        try:
            while True:
                data = sock.recv(65536)
                if not data:
                    break
                with lock:
                    events = conn.receive_data(data)
                    for ev in events:
                        if isinstance(ev, h2.events.RequestReceived):
                            streams[ev.stream_id] = {"headers": ev.headers, "body": b""}
                        elif isinstance(ev, h2.events.DataReceived):
                            streams[ev.stream_id]["body"] += ev.data
                            conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                        elif isinstance(ev, h2.events.StreamEnded):
                            req = streams.pop(ev.stream_id)
                            threading.Thread(target=self._stream, daemon=True,
                                             args=(conn, sock, lock, flush, ev.stream_id, req, peer)).start()
                        elif isinstance(ev, (h2.events.WindowUpdated, h2.events.StreamReset)):
                            lock.notify_all()
                    flush()
        except Exception:  # noqa: BLE001 - a test peer just drops the connection
            pass
        finally:
            with lock:
                lock.notify_all()
            sock.close()

    def _stream(self, conn, sock, lock, flush, sid, req, peer):
        headers = dict(req["headers"])
        path = headers.get(":path", "/")
        request = self.owner._record(headers.get(":method", ""), path,
                                     [(k, v) for k, v in req["headers"] if not k.startswith(":")], req["body"], peer)
        spec = self.owner._next(path.split("?", 1)[0], request) or {"status": 404, "body": "no script for this path"}
        try:
            if spec.get("close"):
                with lock:
                    conn.reset_stream(sid)
                    flush()
                return
            if spec.get("delay_ms"):
                time.sleep(spec["delay_ms"] / 1000.0)
            items = spec.get("headers", {})
            items = items.items() if isinstance(items, dict) else items
            with lock:
                conn.send_headers(sid, [(":status", str(spec.get("status", 200)))] +
                                  [(k.lower(), v) for k, v in items])
                flush()
            chunks = spec["chunks"] if "chunks" in spec else [spec.get("body", "")]
            for i, chunk in enumerate(chunks):
                if i and spec.get("chunk_delay_ms"):
                    time.sleep(spec["chunk_delay_ms"] / 1000.0)
                data = chunk.encode() if isinstance(chunk, str) else bytes(chunk)
                while data:
                    with lock:
                        while conn.local_flow_control_window(sid) <= 0:
                            lock.wait(5)
                        n = min(len(data), conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                        conn.send_data(sid, data[:n])
                        flush()
                    data = data[n:]
            with lock:
                if spec.get("truncate"):
                    conn.reset_stream(sid, error_code=2)  # INTERNAL_ERROR, as a failing server would
                else:
                    conn.end_stream(sid)
                flush()
        except Exception:  # noqa: BLE001 - the client went away
            pass


class MockServer:
    def __init__(self, tls: bool = False, http2: bool = False, check=None, conversation_rules: bool = True):
        self.check = check
        self.conversation_rules = conversation_rules
        self._lock = threading.Lock()
        self._scripts: dict[str, list] = {}
        self.requests: list[dict] = []
        self._tmp = tempfile.mkdtemp(prefix="tarnel-mock-") if tls else None
        self.ca_file = ""
        ctx = None
        if tls:
            self.ca_file, cert, key = make_test_ca(self._tmp)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            ctx.set_alpn_protocols(["h2"] if http2 else ["http/1.1"])
        if http2:
            self._server = _H2Server(self, ctx)
        else:
            self._server = _Server(("127.0.0.1", 0), _Handler)
            self._server.owner = self
            if ctx:
                self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True,
                                                      do_handshake_on_connect=False)
        self.port = self._server.server_address[1]
        self.host = TLS_HOST if tls else "127.0.0.1"
        self.url = f"{'https' if tls else 'http'}://{self.host}:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def script(self, path: str, *responses: dict) -> None:
        with self._lock:
            self._scripts[path] = list(responses)

    def reset(self) -> None:
        self.check = None
        with self._lock:
            self._scripts.clear()
            self.requests.clear()

    def _record(self, method, path, headers, body, peer):
        request = {"method": method, "path": path, "headers": headers, "body": body.decode("utf-8", "replace"),
                   "peer": peer}
        with self._lock:
            self.requests.append(request)
        return request

    def _next(self, path, request=None):
        check = self.check
        refusal = check(request) if check and request is not None else None
        if refusal is None and self.conversation_rules and request is not None:
            refusal = vendor_rules.refusal(request)
        if refusal is not None:
            return refusal
        with self._lock:
            queue = self._scripts.get(path)
            if not queue:
                return None
            if len(queue) > 1 and not (isinstance(queue[0], dict) and queue[0].get("repeat")):
                spec = queue.pop(0)
            else:
                spec = queue[0]
        return spec(request) if callable(spec) else spec

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _main(argv: list[str]) -> int:
    server = MockServer(tls="--tls" in argv, http2="--http2" in argv)
    print(json.dumps({"port": server.port, "ca_file": server.ca_file, "host": server.host}), flush=True)
    try:
        for line in sys.stdin:
            if not line.strip():
                continue
            cmd = json.loads(line)
            if cmd["cmd"] == "script":
                server.script(cmd["path"], *cmd["responses"])
                reply = {"ok": True}
            elif cmd["cmd"] == "requests":
                with server._lock:
                    reply = {"requests": list(server.requests)}
            elif cmd["cmd"] == "reset":
                server.reset()
                reply = {"ok": True}
            else:
                reply = {"error": "unknown command"}
            print(json.dumps(reply), flush=True)
    finally:
        server.close()
    return 0


if __name__ == "__main__":
    sys.exit(_main(sys.argv[1:]))
