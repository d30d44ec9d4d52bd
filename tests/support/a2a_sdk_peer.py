"""An A2A agent served by the official SDK on loopback, for the client tests.

The agent's behaviour is chosen by the first word of the user's text:

- ``plain``: answers with a bare message (no task).
- ``fail``: the task fails.
- ``wait``: the task starts working and stays there until it is cancelled.
- ``slow``: like the default, with a pause between the events.
- ``chatty``: like the default, with two working updates that carry agent
  messages ("thinking", "almost") before the artifact.
- anything else: the task works, adds one text artifact echoing the text and
  completes with an agent message "done: <text>".

Every request's Authorization header is recorded in ``peer.authorizations``.
"""

from __future__ import annotations

import asyncio
import socket
import threading
import time

import uvicorn
from a2a.helpers.proto_helpers import new_task_from_user_message, new_text_message, new_text_part
from a2a.server.agent_execution import AgentExecutor, RequestContext
from a2a.server.events import EventQueue
from a2a.server.request_handlers import DefaultRequestHandler
from a2a.server.routes import create_agent_card_routes, create_jsonrpc_routes
from a2a.server.tasks import InMemoryTaskStore, TaskUpdater
from a2a.types.a2a_pb2 import AgentCapabilities, AgentCard, AgentInterface, AgentSkill, Role
from starlette.applications import Starlette


class ScriptedAgent(AgentExecutor):
    def __init__(self) -> None:
        self.cancelled: dict[str, asyncio.Event] = {}

    async def execute(self, context: RequestContext, event_queue: EventQueue) -> None:
        text = context.get_user_input()
        word = text.split(" ", 1)[0]
        if word == "plain":
            reply = new_text_message(f"plain reply: {text}", context_id=context.context_id or "", role=Role.ROLE_AGENT)
            await event_queue.enqueue_event(reply)
            return
        task = context.current_task
        if task is None:
            task = new_task_from_user_message(context.message)
            await event_queue.enqueue_event(task)
        updater = TaskUpdater(event_queue, task.id, task.context_id)
        await updater.start_work()
        if word == "fail":
            await updater.failed(updater.new_agent_message([new_text_part("it failed")]))
            return
        if word == "wait":
            stop = self.cancelled.setdefault(task.id, asyncio.Event())
            await stop.wait()
            return
        if word == "slow":
            await asyncio.sleep(0.2)
        if word == "chatty":
            for note in ("thinking", "almost"):
                await updater.start_work(updater.new_agent_message([new_text_part(note)]))
        await updater.add_artifact([new_text_part(f"echo: {text}")], name="echo")
        if word == "slow":
            await asyncio.sleep(0.2)
        await updater.complete(updater.new_agent_message([new_text_part(f"done: {text}")]))

    async def cancel(self, context: RequestContext, event_queue: EventQueue) -> None:
        self.cancelled.setdefault(context.task_id, asyncio.Event()).set()
        updater = TaskUpdater(event_queue, context.task_id, context.context_id)
        await updater.cancel()


class SdkPeer:
    """Runs the agent under uvicorn in a thread; ``url`` ends with "/".

    ``interface_version`` is the protocol version the card gives its one
    JSONRPC interface: "0.3" (with ``compat``) makes clients speak 0.3 to the
    SDK's compatibility layer. ``port`` 0 takes a free one."""

    def __init__(self, compat: bool, interface_version: str = "1.0", port: int = 0) -> None:
        self.authorizations: list[str | None] = []
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", port))
        port = self._sock.getsockname()[1]
        self.url = f"http://127.0.0.1:{port}/"
        card = AgentCard(
            name="Scripted SDK agent",
            description="Echoes, fails, waits or answers plainly on request.",
            version="1.2.3",
            supported_interfaces=[AgentInterface(url=self.url, protocol_binding="JSONRPC",
                                                 protocol_version=interface_version)],
            capabilities=AgentCapabilities(streaming=True),
            default_input_modes=["text/plain"],
            default_output_modes=["text/plain", "application/json"],
            skills=[
                AgentSkill(id="echo", name="Echo", description="Echoes text", tags=["echo"]),
                AgentSkill(id="fail", name="Fail", description="Fails", tags=["fail"]),
            ],
        )
        handler = DefaultRequestHandler(agent_executor=ScriptedAgent(), task_store=InMemoryTaskStore(), agent_card=card)
        routes = create_agent_card_routes(card) + create_jsonrpc_routes(handler, "/", enable_v0_3_compat=compat)
        self._app = Starlette(routes=routes)
        self._server = uvicorn.Server(uvicorn.Config(self._recording_app, interface="asgi3", log_level="warning"))
        self._thread = threading.Thread(target=self._server.run, kwargs={"sockets": [self._sock]}, daemon=True)

    async def _recording_app(self, scope, receive, send) -> None:
        if scope["type"] == "http":
            headers = dict(scope["headers"])
            value = headers.get(b"authorization")
            self.authorizations.append(None if value is None else value.decode("latin-1"))
        await self._app(scope, receive, send)

    def __enter__(self) -> "SdkPeer":
        self._thread.start()
        deadline = time.monotonic() + 30
        while not self._server.started:
            if not self._thread.is_alive() or time.monotonic() > deadline:
                raise RuntimeError("the A2A SDK peer did not start")
            time.sleep(0.02)
        return self

    def __exit__(self, *exc) -> None:
        self._server.should_exit = True
        self._thread.join(10)
        self._sock.close()
