"""A small MCP server over stdio, for trying the MCP client (docs/mcp.md).

It is built on the official MCP SDK and offers two tools, `echo` and `add`.
A client starts it as its subprocess, with the interpreter that has the SDK
installed (the running one, `sys.executable`):

    client = mcp.MCPClient([sys.executable, "examples/mcp_server.py"])
"""

from mcp.server.mcpserver import MCPServer

server = MCPServer("examples", instructions="Use the tools.")


@server.tool()
def echo(text: str) -> str:
    """Return the text unchanged."""
    return text


@server.tool()
def add(a: int, b: int) -> int:
    """Add two integers."""
    return a + b


if __name__ == "__main__":
    server.run()
