"""MCP test peer built on the official SDK.

Usage: mcp_peer.py stdio
       mcp_peer.py http <json|sse> <stateful|stateless>
       mcp_peer.py paging-http

HTTP servers bind 127.0.0.1 on a free port and print it as the first line.
"""

from __future__ import annotations

import asyncio
import socket
import sys

from mcp.server.mcpserver import Context, MCPServer


def build_server() -> MCPServer:
    srv = MCPServer("peer", instructions="Use the tools.", version="1.2.3")

    @srv.tool()
    def echo(text: str) -> str:
        """Return the text unchanged."""
        return text

    @srv.tool()
    def add(a: int, b: int) -> int:
        """Add two integers."""
        return a + b

    @srv.tool()
    async def logged(text: str, ctx: Context) -> str:
        """Log and report progress before answering."""
        await ctx.info("working on " + text)
        await ctx.report_progress(0.5, 1.0)
        return "logged " + text

    @srv.tool()
    def fail(message: str) -> str:
        """Always reports a tool error."""
        raise ValueError(message)

    @srv.tool()
    async def slow(seconds: float, tag: str) -> str:
        """Sleep, then return the tag."""
        await asyncio.sleep(seconds)
        return tag

    meeting = {"arrived": 0}

    @srv.tool()
    async def meet(tag: str) -> str:
        """Waits until the other call of its pair is in flight."""
        meeting["arrived"] += 1
        pair_full = (meeting["arrived"] + 1) // 2 * 2
        for _ in range(400):
            if meeting["arrived"] >= pair_full:
                return "met " + tag
            await asyncio.sleep(0.05)
        return "alone " + tag

    @srv.tool()
    async def ask(kind: str, ctx: Context) -> str:
        """Asks the client something during the call (elicit, sampling, roots, ping)."""
        try:
            return "answered: " + repr(await ask_client(kind, ctx))
        except Exception as e:  # the client's refusal is the outcome
            return "refused: " + str(e)

    @srv.tool()
    def header(name: str, ctx: Context) -> str:
        """The value of one request header (HTTP only)."""
        request = ctx.request_context.request
        return request.headers.get(name, "") if request is not None else ""

    return srv


async def ask_client(kind: str, ctx: Context):
    """One server request on the stream of the running call."""
    from pydantic import BaseModel

    from mcp import types
    from mcp.shared.message import ServerMessageMetadata

    class Name(BaseModel):
        name: str

    if kind == "elicit":
        return await ctx.elicit("Your name?", Name)
    if kind == "sampling":
        message = types.SamplingMessage(role="user", content=types.TextContent(type="text", text="hi"))
        return await ctx.session.create_message([message], max_tokens=5, related_request_id=ctx.request_id)
    request = {"roots": types.ListRootsRequest, "ping": types.PingRequest}[kind]()
    result = {"roots": types.ListRootsResult, "ping": types.EmptyResult}[kind]
    return await ctx.session.send_request(request, result,
                                          metadata=ServerMessageMetadata(related_request_id=ctx.request_id))


def build_paging_server():
    from mcp import types
    from mcp.server.lowlevel import Server
    from mcp.shared.exceptions import MCPError

    names = [f"tool{i}" for i in range(5)]

    async def on_list_tools(ctx, params):
        start = int(params.cursor) if params is not None and params.cursor else 0
        page = [
            types.Tool(name=n, description="paged " + n, input_schema={"type": "object", "properties": {}})
            for n in names[start:start + 2]
        ]
        nxt = str(start + 2) if start + 2 < len(names) else None
        return types.ListToolsResult(tools=page, next_cursor=nxt)

    async def on_call_tool(ctx, params):
        if params.name == "rpc-error":
            raise MCPError(-32602, "no such thing here")
        return types.CallToolResult(content=[types.TextContent(type="text", text="called " + params.name)])

    return Server("paging", on_list_tools=on_list_tools, on_call_tool=on_call_tool)


def serve_http(app) -> None:
    import uvicorn

    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(128)
    print(sock.getsockname()[1], flush=True)
    uvicorn.Server(uvicorn.Config(app, log_level="warning")).run(sockets=[sock])


def main(argv: list[str]) -> None:
    mode = argv[1]
    if mode == "stdio":
        build_server().run()
    elif mode == "http":
        app = build_server().streamable_http_app(json_response=argv[2] == "json", stateless_http=argv[3] == "stateless")
        serve_http(app)
    elif mode == "paging-http":
        serve_http(build_paging_server().streamable_http_app())
    else:
        raise SystemExit("unknown mode " + mode)


if __name__ == "__main__":
    main(sys.argv)
