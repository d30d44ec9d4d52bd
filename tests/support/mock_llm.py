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
path gets 404. With tls=True a CA made for this run signs a certificate for
TLS_HOST, which clients reach through their own name resolution.

Used in-process from pytest (MockServer) or as a subprocess by the C++ tests:
`python mock_llm.py [--tls]` prints one JSON line {"port", "ca_file", "host"},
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

    def _serve(self):
        length = int(self.headers.get("content-length") or 0)
        body = self.rfile.read(length) if length else b""
        self.server.owner._record(self.command, self.path, list(self.headers.items()), body)
        spec = self.server.owner._next(self.path.split("?", 1)[0])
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


class MockServer:
    def __init__(self, tls: bool = False):
        self._lock = threading.Lock()
        self._scripts: dict[str, list] = {}
        self.requests: list[dict] = []
        self._tmp = tempfile.mkdtemp(prefix="tarnel-mock-") if tls else None
        self.ca_file = ""
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        if tls:
            self.ca_file, cert, key = make_test_ca(self._tmp)
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(cert, key)
            ctx.set_alpn_protocols(["http/1.1"])
            self._server.socket = ctx.wrap_socket(self._server.socket, server_side=True, do_handshake_on_connect=False)
        self.port = self._server.server_address[1]
        self.host = TLS_HOST if tls else "127.0.0.1"
        self.url = f"{'https' if tls else 'http'}://{self.host}:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def script(self, path: str, *responses: dict) -> None:
        with self._lock:
            self._scripts[path] = list(responses)

    def reset(self) -> None:
        with self._lock:
            self._scripts.clear()
            self.requests.clear()

    def _record(self, method, path, headers, body):
        with self._lock:
            self.requests.append({"method": method, "path": path, "headers": headers,
                                  "body": body.decode("utf-8", "replace")})

    def _next(self, path):
        with self._lock:
            queue = self._scripts.get(path)
            if not queue:
                return None
            if len(queue) > 1 and not queue[0].get("repeat"):
                return queue.pop(0)
            return queue[0]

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
    server = MockServer(tls="--tls" in argv)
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
