"""A scripted agent that speaks only the 0.3 JSON-RPC dialect of A2A.

Standard library only. It serves a 0.3 agent card (unless ``card=False``),
answers ``message/send``, ``message/stream`` (server-sent events),
``tasks/get`` and ``tasks/cancel``, and refuses every other method (the 1.0
names included) with -32601. Behaviour by the first word of the user's text,
as in the SDK peer: ``plain``, ``fail``, ``wait``, ``broken`` (a JSON-RPC
error, in a stream after two events), ``sleep`` (answers after
``sleep_seconds``), ``chatty`` (two working updates with agent messages
before the echo), ``keepalive`` (a stream of keep-alive comments and no
event), anything else completes with an echo artifact. Like the SDK's task
store, a new status moves the message of the old one into the history.

``card_url`` overrides the endpoint URL the card advertises. Requests are
recorded in ``peer.requests`` as (method or path, Authorization header).
With ``echo_authorization`` every JSON-RPC error repeats the request's
Authorization header, as a careless agent might.
"""

from __future__ import annotations

import json
import threading
import time
import uuid
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TERMINAL = {"completed", "canceled", "failed", "rejected"}


def text_of(message: dict) -> str:
    return " ".join(p.get("text", "") for p in message.get("parts", []) if p.get("kind") == "text")


def agent_message(text: str, task: dict | None = None) -> dict:
    message = {"kind": "message", "messageId": str(uuid.uuid4()), "role": "agent", "parts": [{"kind": "text", "text": text}]}
    if task is not None:
        message.update(taskId=task["id"], contextId=task["contextId"])
    return message


class V03Peer:
    def __init__(self, card: bool = True, card_url: str | None = None, sleep_seconds: float = 3.0,
                 echo_authorization: bool = False) -> None:
        self.echo_authorization = echo_authorization
        self.requests: list[tuple[str, str | None]] = []
        self.tasks: dict[str, dict] = {}
        self.serve_card = card
        self.sleep_seconds = sleep_seconds
        self.lock = threading.Lock()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), self._handler())
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/"
        self.card_url = card_url or self.url
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self) -> "V03Peer":
        self.thread.start()
        return self

    def __exit__(self, *exc) -> None:
        self.server.shutdown()
        self.server.server_close()

    def card(self) -> dict:
        return {
            "name": "Scripted 0.3 agent",
            "description": "Speaks the 0.3 dialect only.",
            "url": self.card_url,
            "version": "0.9.0",
            "protocolVersion": "0.3.0",
            "preferredTransport": "JSONRPC",
            "additionalInterfaces": [{"url": self.card_url, "transport": "JSONRPC"}],
            "capabilities": {"streaming": True, "pushNotifications": False},
            "supportsAuthenticatedExtendedCard": True,
            "defaultInputModes": ["text/plain"],
            "defaultOutputModes": ["text/plain"],
            "skills": [{"id": "echo", "name": "Echo", "description": "Echoes", "tags": []}],
        }

    # -- the agent ---------------------------------------------------------

    def run(self, params: dict) -> list[dict]:
        """The events of one send, in order; the last one is final."""
        message = dict(params["message"])
        text = text_of(message)
        word = text.split(" ", 1)[0]
        if word == "sleep":
            time.sleep(self.sleep_seconds)
        if word == "plain":
            reply = agent_message(f"plain reply: {text}")
            if message.get("contextId"):
                reply["contextId"] = message["contextId"]
            return [reply]
        task_id = message.get("taskId") or str(uuid.uuid4())
        context_id = message.get("contextId") or str(uuid.uuid4())
        message.update(taskId=task_id, contextId=context_id)
        task = {"kind": "task", "id": task_id, "contextId": context_id, "status": {"state": "submitted"},
                "history": [message], "artifacts": []}
        with self.lock:
            self.tasks[task_id] = task
        events = [json.loads(json.dumps(task)), self.status(task, "working")]
        if word == "wait":
            return events
        if word == "broken":
            return events + [RpcError(-32603, "the agent broke down")]
        if word == "fail":
            return events + [self.status(task, "failed", agent_message("it failed", task))]
        if word == "chatty":
            events += [self.status(task, "working", agent_message(note, task)) for note in ("thinking", "almost")]
        artifact = {"artifactId": str(uuid.uuid4()), "name": "echo", "parts": [{"kind": "text", "text": f"echo: {text}"}]}
        with self.lock:
            task["artifacts"].append(artifact)
        events.append({"kind": "artifact-update", "taskId": task_id, "contextId": context_id, "artifact": artifact,
                       "lastChunk": True})
        return events + [self.status(task, "completed", agent_message(f"done: {text}", task))]

    def status(self, task: dict, state: str, message: dict | None = None) -> dict:
        status = {"state": state, "timestamp": "2026-01-01T00:00:00Z"}
        if message:
            status["message"] = message
        with self.lock:
            if task["status"].get("message"):
                task["history"].append(task["status"]["message"])
            task["status"] = status
        final = state in TERMINAL or state == "input-required"
        return {"kind": "status-update", "taskId": task["id"], "contextId": task["contextId"], "status": status,
                "final": final}

    def snapshot(self, task_id: str, history_length: int | None = None) -> dict:
        with self.lock:
            task = json.loads(json.dumps(self.tasks[task_id]))
        if history_length:
            task["history"] = task["history"][-history_length:]
        return task

    def send(self, params: dict) -> dict:
        events = self.run(params)
        if isinstance(events[-1], RpcError):
            raise events[-1]
        if events[0].get("kind") == "message":
            return events[0]
        task_id = events[0]["id"]
        blocking = (params.get("configuration") or {}).get("blocking", True)
        return events[0] if not blocking else self.snapshot(task_id)

    def cancel(self, params: dict) -> dict:
        with self.lock:
            task = self.tasks.get(params.get("id"))
        if task is None:
            raise RpcError(-32001, "Task not found")
        if task["status"]["state"] in TERMINAL:
            raise RpcError(-32002, "Task cannot be canceled")
        self.status(task, "canceled")
        return self.snapshot(task["id"])

    def get(self, params: dict) -> dict:
        if params.get("id") not in self.tasks:
            raise RpcError(-32001, "Task not found")
        return self.snapshot(params["id"], params.get("historyLength"))

    # -- HTTP --------------------------------------------------------------

    def _handler(self):
        peer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args) -> None:
                pass

            def reply_json(self, status: int, body: dict) -> None:
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_GET(self) -> None:
                peer.requests.append((self.path, self.headers.get("Authorization")))
                if self.path == "/.well-known/agent-card.json" and peer.serve_card:
                    self.reply_json(200, peer.card())
                else:
                    self.reply_json(404, {"detail": "not found"})

            def do_POST(self) -> None:
                body = json.loads(self.rfile.read(int(self.headers.get("Content-Length", "0"))))
                method, rid, params = body.get("method"), body.get("id"), body.get("params") or {}
                peer.requests.append((method, self.headers.get("Authorization")))
                try:
                    if method == "message/stream":
                        if text_of(params["message"]).startswith("keepalive"):
                            self.keep_alive()
                        else:
                            self.stream(rid, peer.run(params))
                        return
                    handlers = {"message/send": peer.send, "tasks/get": peer.get, "tasks/cancel": peer.cancel}
                    if method not in handlers:
                        raise RpcError(-32601, "Method not found")
                    self.reply_json(200, {"jsonrpc": "2.0", "id": rid, "result": handlers[method](params)})
                except RpcError as error:
                    self.reply_json(200, self.error_reply(rid, error))

            def error_reply(self, rid, error: RpcError) -> dict:
                message = str(error)
                if peer.echo_authorization:
                    sent = self.headers.get("Authorization") or ""
                    message += f" (you sent Authorization: {sent}, token {sent.split(' ')[-1]})"
                return {"jsonrpc": "2.0", "id": rid, "error": {"code": error.code, "message": message}}

            def open_stream(self) -> None:
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream")
                self.send_header("Connection", "close")
                self.end_headers()
                self.close_connection = True

            def keep_alive(self) -> None:
                """Comments every 50 ms for up to 10 s, until the client hangs up."""
                self.open_stream()
                deadline = time.monotonic() + 10
                try:
                    while time.monotonic() < deadline:
                        self.wfile.write(b": keep-alive\n\n")
                        self.wfile.flush()
                        time.sleep(0.05)
                except OSError:
                    pass

            def stream(self, rid, events: list[dict]) -> None:
                self.open_stream()
                for event in events:
                    if isinstance(event, RpcError):
                        frame = json.dumps(self.error_reply(rid, event))
                    else:
                        frame = json.dumps({"jsonrpc": "2.0", "id": rid, "result": event})
                    self.wfile.write(f"data: {frame}\n\n".encode())
                    self.wfile.flush()

        return Handler


class RpcError(Exception):
    def __init__(self, code: int, message: str) -> None:
        super().__init__(message)
        self.code = code
