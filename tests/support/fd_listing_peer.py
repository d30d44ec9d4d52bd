"""An MCP stdio server that first writes the descriptors it was started with
(a JSON list) to the file named by its first argument, then carries on as
the SDK peer (mcp_peer.py stdio)."""

import json
import os
import pathlib
import sys


def started_with():
    # The listing's own descriptor is closed once listdir returns.
    listed = sorted(int(fd) for fd in os.listdir("/proc/self/fd"))
    held = []
    for fd in listed:
        try:
            os.fstat(fd)
        except OSError:
            continue
        held.append(fd)
    return held


pathlib.Path(sys.argv[1]).write_text(json.dumps(started_with()))
peer = pathlib.Path(__file__).resolve().parent / "mcp_peer.py"
os.execv(sys.executable, [sys.executable, str(peer), "stdio"])
