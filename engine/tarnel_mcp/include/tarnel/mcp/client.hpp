// The MCP client: one session with one server, over Streamable HTTP or over
// the stdio pipes of a subprocess, and that server's tools as engine tools.
//
// The session is shared: the client and every tool it produced hold a share,
// and a stdio subprocess ends when the last share is dropped. Calls hold no
// client lock while they talk to the server, so calls from several threads
// (and tool calls of a graph) overlap.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnel/json.hpp"
#include "tarnel/mcp/records.hpp"
#include "tarnel/tools/tool.hpp"

namespace tarnel::mcp {

namespace detail {
class Session;
}

class MCPClient {
 public:
  // Streamable HTTP at `server_url`. Throws std::invalid_argument for a
  // header name or value holding CR, LF or NUL.
  explicit MCPClient(std::string server_url);
  MCPClient(std::string server_url, MCPClientConfig config);
  // stdio: spawns argv[0] (looked up on PATH, no shell). Throws
  // std::invalid_argument for an empty argv or a NUL byte in an argument,
  // MCPError when the program cannot be started.
  explicit MCPClient(std::vector<std::string> argv);
  ~MCPClient();
  MCPClient(const MCPClient&) = delete;
  MCPClient& operator=(const MCPClient&) = delete;

  // The handshake, once per client; later calls return at once. Calls below
  // perform it with the name "tarnel" when it has not happened yet.
  bool initialize(const std::string& client_name = "tarnel");
  bool is_initialized() const;
  // Empty until the handshake succeeded.
  InitializeResult get_initialize_result() const;

  ListToolsPage list_tools(std::optional<std::string> cursor = std::nullopt);
  // Every page; a repeated cursor or more than 1000 pages is MCPError.
  std::vector<ToolDefinition> get_tool_definitions();
  // One MCPTool per definition, each holding a share of the session.
  std::vector<std::unique_ptr<Tool>> get_tools();

  // The server's result object as received.
  json call_tool(const std::string& name, json arguments);
  CallToolResult call_tool_result(const std::string& name, json arguments);

 private:
  std::shared_ptr<detail::Session> session_;
};

class MCPTool : public Tool, public ContextualAsyncTool {
 public:
  MCPTool(std::shared_ptr<detail::Session> session, ToolDefinition definition);
  ~MCPTool() override;

  ChatTool get_definition() const override;
  // The text of the result; a result flagged isError throws MCPError with
  // that text.
  std::string execute(const json& arguments) override;
  std::string get_name() const override;
  std::string origin() const override;
  asio::awaitable<std::string> execute_async(json arguments) override;
  // Suspends while the call is in flight; honours the context's cancel token
  // (RunCancelled) and deadline.
  asio::awaitable<std::string> execute_contextual(json arguments, ToolExecutionContext context) override;

  const ToolDefinition& get_mcp_definition() const noexcept { return definition_; }
  // Outside any graph; an isError result stays data.
  CallToolResult execute_result(json arguments);

 private:
  std::shared_ptr<detail::Session> session_;  // shared: the tool outlives the client
  ToolDefinition definition_;
};

}  // namespace tarnel::mcp
