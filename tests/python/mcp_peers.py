"""Starting the MCP test peers of tests/support on the loopback interface."""

from __future__ import annotations

import contextlib
import json
import subprocess
import sys
import urllib.error
import urllib.request
from pathlib import Path

SUPPORT = Path(__file__).resolve().parents[1] / "support"
SDK_PEER = str(SUPPORT / "mcp_peer.py")
SCRIPTED_PEER = str(SUPPORT / "mcp_scripted_peer.py")


@contextlib.contextmanager
def serving(argv: list[str]):
    """Runs a loopback server that prints where it listens as its first
    line; yields that line. The server is stopped on leaving."""
    proc = subprocess.Popen(argv, stdout=subprocess.PIPE, text=True)
    try:
        yield proc.stdout.readline().strip()
    finally:
        proc.terminate()
        proc.wait(10)
        proc.stdout.close()


@contextlib.contextmanager
def http_peer(*args: str):
    """Runs the SDK peer over HTTP; yields its URL."""
    with serving([sys.executable, SDK_PEER, *args]) as port:
        yield f"http://127.0.0.1:{int(port)}/mcp"


def stdio_argv(*args: str) -> list[str]:
    return [sys.executable, SDK_PEER, "stdio", *args]


def scripted_argv(mode: str, *args: str) -> list[str]:
    return [sys.executable, SCRIPTED_PEER, mode, *args]


def post_in_session(url, session_id, method="POST"):
    """Status of a bare request in `session_id`, sent around the client."""
    body = json.dumps({"jsonrpc": "2.0", "id": 1, "method": "tools/list"}).encode() if method == "POST" else None
    req = urllib.request.Request(url, data=body, method=method, headers={
        "Content-Type": "application/json", "Accept": "application/json, text/event-stream",
        "Mcp-Session-Id": session_id, "MCP-Protocol-Version": "2025-11-25"})
    try:
        with urllib.request.urlopen(req, timeout=10) as resp:
            return resp.status
    except urllib.error.HTTPError as e:
        return e.code
