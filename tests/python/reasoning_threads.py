"""Many long reasoning threads through one checkpoint store: a model server
in a process of its own that answers every request with one signed
reasoning turn, a one-node graph calling it, and the process's resident
memory. Used by the memo's memory tests and benchmarks/reasoning_memo.py.

The server reads and discards each request and keeps nothing, so what the
test process holds is the engine's alone."""

import contextlib
import ctypes
import os
import subprocess
import sys

import tarnel_engine as te
import provider_wire as wire
from scripted_turns import Turn, reply
from test_wire_conformance import engine_provider

CONTROLS = {"anthropic.messages": {"thinking_budget": 1024}, "openai.responses": {"store": False}}

SERVER = r"""
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
body = sys.stdin.buffer.read()

class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # the body's write must not wait for the head's ack
    def do_POST(self):
        left = int(self.headers.get("content-length", 0))
        while left:
            left -= len(self.rfile.read(min(left, 1 << 20)))
        self.send_response(200)
        self.send_header("content-type", "application/json")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
"""


def signature(family, size, salt=""):
    """A signature of `size` bytes; base64-like where the family carries
    base64 (the Google families, openai.responses' encrypted content)."""
    return (salt + "Zm9v" * (size // 4 + 1))[:size]


def model_turn(family, size, salt=""):
    return Turn(text="Done.", reasoning="thinking " + salt, signature=signature(family, size, salt))


@contextlib.contextmanager
def canned_model(family, turn):
    """A model server answering every request with `turn` (collected)."""
    body = reply(family, turn, False)["body"].encode()
    proc = subprocess.Popen([sys.executable, "-c", SERVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        proc.stdin.write(body)
        proc.stdin.close()
        port = int(proc.stdout.readline())
        yield f"http://127.0.0.1:{port}"
    finally:
        proc.kill()
        proc.wait()


def reasoning_engine(family, url, store):
    """One llm_call node answering each turn of a conversation."""
    ctx = te.NodeContext(provider=engine_provider(te, family, url), model=wire.MODELS[family])
    definition = {
        "schema_version": 1, "name": "chat",
        "channels": {"messages": {"reducer": "append", "default": []}},
        "nodes": {"agent": {"type": "llm_call", "config": {"controls": CONTROLS.get(family, {})}}},
        "edges": [{"from": "__start__", "to": "agent"}, {"from": "agent", "to": "__end__"}],
    }
    return te.GraphEngine.compile(definition, ctx, store)


def turn(engine, thread, n):
    config = te.RunConfig(thread_id=thread, input={"messages": [{"role": "user", "content": f"turn {n}"}]},
                          resume_if_exists=True)
    result = engine.run(config)
    assert result.status == te.RunStatus.Completed, result.error
    return result


def sanitized():
    """Whether a sanitizer's allocator runs in this process: it keeps freed
    memory back, so resident memory would measure it, not the engine."""
    with open("/proc/self/maps") as f:
        return "libasan" in f.read()


def resident_bytes():
    """The process's resident memory, once freed memory went back."""
    ctypes.CDLL("libc.so.6").malloc_trim(0)
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def held_by(make_store, family, url, threads, turns, prefix="t", inspect=None):
    """What a store object holds after `threads` x `turns` turns: resident
    memory with it, less resident memory once it is dropped. `inspect` sees
    the store before it goes."""
    store = make_store()
    engine = reasoning_engine(family, url, store)
    for n in range(turns):
        for t in range(threads):
            turn(engine, f"{prefix}{t}", n)
    del engine
    if inspect:
        inspect(store)
    with_store = resident_bytes()
    del store
    return with_store - resident_bytes()
