"""A small A2A agent on 127.0.0.1, for trying the A2A client (docs/a2a.md).

It is the test suite's agent on the official a2a-sdk server
(tests/support/a2a_sdk_peer.py), speaking JSON-RPC in the 1.0 dialect. A
message becomes a task that starts working, adds one text artifact
"echo: <text>" and completes with the agent message "done: <text>"; streamed
sends see each of those steps as an event. A message whose first word is
"plain", "fail", "wait", "slow" or "chatty" gets the variations that
module describes.

    python examples/a2a_agent.py              # serves http://127.0.0.1:9999/
    python examples/a2a_agent.py --port 0     # any free port

Once it serves, it prints the base URL to give `A2AClient` as its first
line; it serves until interrupted (Ctrl-C).
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import threading

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "support"))
from a2a_sdk_peer import SdkPeer  # noqa: E402


def serve(port: int) -> None:
    with SdkPeer(compat=False, port=port) as agent:
        print(agent.url, flush=True)
        try:
            threading.Event().wait()
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=9999, help="port on 127.0.0.1 (0: any free one)")
    serve(parser.parse_args().port)
