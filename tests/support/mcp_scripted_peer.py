"""A scripted stdio MCP peer (stdlib only) for the faults an SDK server
never shows.

Usage: mcp_scripted_peer.py <mode> [pidfile]

Modes:
  basic          answers the handshake, tools/list and tools/call ("echo";
                 "rpc-error" gives a JSON-RPC error; "inits" counts the
                 initialize requests seen; "handshake" reports the
                 initialize params and the notifications seen)
  ping           asks the client `ping` and an unknown method before each
                 tools/call reply and reports what came back
  out-of-order   holds tools/call replies until two are pending, then
                 answers the later one first
  bad-version    agrees to protocol version 2099-01-01
  endless-cursor every tools/list page names a new cursor
  repeat-cursor  every tools/list page names the same cursor
  die            exits while a tools/call is pending
  stubborn       ignores SIGTERM and the end of stdin (the pidfile gets its pid)
  helper         starts a sleeping helper in its own process group that keeps
                 its stdout (the pidfile gets the helper's pid)
  escaped-helper the same, with the helper in a session of its own
  flood          answers tools/call by asking the client many requests
                 without reading the answers, then sleeps

Tool names of tools/call in any mode that answer with a line the client cannot
parse: "bad-utf8", "too-deep"; "bad-request" sends a malformed request whose id
equals the call's, then the reply.
"""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time

MODE = sys.argv[1]
VERSION = "2099-01-01" if MODE == "bad-version" else "2025-06-18"
_next_id = 1000
_inits = 0
_handshake: dict = {"notifications": []}


def send(message: dict) -> None:
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


def read() -> dict | None:
    line = sys.stdin.readline()
    if not line:
        return None
    return json.loads(line)


def result(mid, value) -> None:
    send({"jsonrpc": "2.0", "id": mid, "result": value})


def text_result(mid, text: str) -> None:
    result(mid, {"content": [{"type": "text", "text": text}]})


def ask_client(method: str) -> dict:
    """Sends a server request and returns the client's reply."""
    global _next_id
    _next_id += 1
    send({"jsonrpc": "2.0", "id": _next_id, "method": method})
    while True:
        msg = read()
        if msg is None:
            sys.exit(0)
        if msg.get("id") == _next_id and "method" not in msg:
            return msg


def send_raw(line: bytes) -> None:
    sys.stdout.buffer.write(line + b"\n")
    sys.stdout.flush()


def unparsable_reply(name: str, mid) -> bool:
    """Answers `mid` with a line the client's parser refuses."""
    if name == "bad-utf8":
        send_raw(b'{"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text","text":"\xff"}]}}' % mid)
    elif name == "too-deep":
        send_raw(b'{"jsonrpc":"2.0","id":%d,"result":{"deep":%s%s}}' % (mid, b"[" * 300, b"]" * 300))
    elif name == "bad-request":
        send_raw(b'{"jsonrpc":"2.0","id":%d,"method":"x/\xff"}' % mid)
        text_result(mid, "ok")
    else:
        return False
    return True


def flood() -> None:
    """Asks far more than a pipe holds and never reads the answers."""
    chunk = "".join('{"jsonrpc":"2.0","id":%d,"method":"sampling/createMessage"}\n' % i
                    for i in range(10_000))
    for _ in range(20):
        sys.stdout.write(chunk)
    sys.stdout.flush()
    time.sleep(120)


def start_helper(escaped: bool) -> None:
    helper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"],
                              stdin=subprocess.DEVNULL, start_new_session=escaped)
    with open(sys.argv[2], "w") as f:
        f.write(str(helper.pid))


def list_tools(mid, params) -> None:
    cursor = (params or {}).get("cursor")
    tool = {"name": "echo", "description": "echo", "inputSchema": {"type": "object"}}
    if MODE == "endless-cursor":
        nxt = str(int(cursor or 0) + 1)
    elif MODE == "repeat-cursor":
        nxt = "same"
    else:
        nxt = None
    page = {"tools": [tool]}
    if nxt is not None:
        page["nextCursor"] = nxt
    result(mid, page)


def call_tool(mid, params, held: list) -> None:
    name = params["name"]
    args = params.get("arguments")
    if unparsable_reply(name, mid):
        return
    if name == "inits":
        text_result(mid, str(_inits))
    elif name == "handshake":
        text_result(mid, json.dumps(_handshake))
    elif name == "rpc-error":
        send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32602, "message": "bad arguments here"}})
    elif MODE == "die":
        os._exit(3)
    elif MODE == "flood":
        flood()
    elif MODE == "ping":
        pong = ask_client("ping")
        other = ask_client("sampling/createMessage")
        text_result(mid, json.dumps({"ping": pong.get("result"), "other": other.get("error", {}).get("code")}))
    elif MODE == "out-of-order":
        held.append((mid, args))
        if len(held) == 2:
            for hid, hargs in reversed(held):
                text_result(hid, json.dumps(hargs))
            held.clear()
    else:
        text_result(mid, json.dumps(args))


def main() -> None:
    global _inits
    if MODE == "stubborn":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        with open(sys.argv[2], "w") as f:
            f.write(str(os.getpid()))
    if MODE in ("helper", "escaped-helper"):
        start_helper(MODE == "escaped-helper")
    held: list = []
    while True:
        msg = read()
        if msg is None:
            break
        method, mid = msg.get("method"), msg.get("id")
        if mid is None:
            _handshake["notifications"].append(method)
            continue
        if method == "initialize":
            _inits += 1
            _handshake["params"] = msg.get("params")
            result(mid, {"protocolVersion": VERSION, "capabilities": {"tools": {}},
                         "serverInfo": {"name": "scripted", "version": "0"}})
        elif method == "tools/list":
            list_tools(mid, msg.get("params"))
        elif method == "tools/call":
            call_tool(mid, msg["params"], held)
        else:
            send({"jsonrpc": "2.0", "id": mid, "error": {"code": -32601, "message": "Method not found"}})
    if MODE == "stubborn":
        while True:
            time.sleep(1)


if __name__ == "__main__":
    main()
