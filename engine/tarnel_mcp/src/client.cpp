// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/mcp/client.hpp"

#include <set>

#include "session.hpp"

namespace tarnel::mcp {
namespace {

// get_tool_definitions checks this count before each fetch, so at most 1000 list_tools calls are
// made; reaching a 1001st page throws instead of fetching it.
constexpr std::size_t kMaxPages = 1000;
constexpr const char* kDefaultClientName = "tarnel";

// Builds the tools/call params object {"name": name, "arguments": arguments}. The MCPClient and
// MCPTool call paths share it, so they send the same shape.
json call_params(const std::string& name, json arguments) {
  json params = json::object();
  params["name"] = name;
  params["arguments"] = std::move(arguments);
  return params;
}

}  // namespace

MCPClient::MCPClient(std::string server_url) : MCPClient(std::move(server_url), MCPClientConfig{}) {}

MCPClient::MCPClient(std::string server_url, MCPClientConfig config)
    : session_(detail::make_http_session(std::move(server_url), std::move(config))) {}

MCPClient::MCPClient(std::vector<std::string> argv) : session_(detail::make_stdio_session(std::move(argv))) {}

MCPClient::~MCPClient() = default;

// The result is true whenever session_->initialize returns; a failed handshake can only surface as
// whatever that call throws.
bool MCPClient::initialize(const std::string& client_name) {
  session_->initialize(client_name);
  return true;
}

bool MCPClient::is_initialized() const { return session_->initialized(); }

InitializeResult MCPClient::get_initialize_result() const { return session_->initialize_result(); }

// run_sync supplies the CallLimits and drives the coroutine to its end. The lambda captures params
// by reference and moves it into the request.
ListToolsPage MCPClient::list_tools(std::optional<std::string> cursor) {
  session_->ensure_initialized(kDefaultClientName);
  json params = json::object();
  if (cursor) params["cursor"] = std::move(*cursor);
  return parse_list_tools_page(detail::run_sync([&](detail::CallLimits limits) {
    return session_->request("tools/list", std::move(params), std::move(limits));
  }));
}

// Example: the first page gives cursor "a", the second "b", and the third "a" again. The insert of
// the repeated "a" fails, so the loop throws instead of refetching.
std::vector<ToolDefinition> MCPClient::get_tool_definitions() {
  std::vector<ToolDefinition> out;
  std::set<std::string> seen;  // a server repeating a cursor would page forever
  std::optional<std::string> cursor;
  for (std::size_t pages = 0;; ++pages) {
    if (pages == kMaxPages) throw MCPError("MCP tools/list: more than 1000 pages");
    ListToolsPage page = list_tools(cursor);
    for (auto& tool : page.tools) out.push_back(std::move(tool));
    if (!page.next_cursor) return out;
    if (!seen.insert(*page.next_cursor).second) throw MCPError("MCP tools/list: the server repeated a cursor");
    cursor = std::move(page.next_cursor);
  }
}

// Each MCPTool copies session_, so the tools stay usable after this client is destroyed.
std::vector<std::unique_ptr<Tool>> MCPClient::get_tools() {
  std::vector<std::unique_ptr<Tool>> out;
  for (auto& definition : get_tool_definitions()) out.push_back(std::make_unique<MCPTool>(session_, std::move(definition)));
  return out;
}

// The result is returned without looking at isError; call_tool_result parses it into fields.
json MCPClient::call_tool(const std::string& name, json arguments) {
  session_->ensure_initialized(kDefaultClientName);
  return detail::run_sync([&](detail::CallLimits limits) {
    return session_->request("tools/call", call_params(name, std::move(arguments)), std::move(limits));
  });
}

CallToolResult MCPClient::call_tool_result(const std::string& name, json arguments) {
  return parse_call_tool_result(call_tool(name, std::move(arguments)));
}

MCPTool::MCPTool(std::shared_ptr<detail::Session> session, ToolDefinition definition)
    : session_(std::move(session)), definition_(std::move(definition)) {}

MCPTool::~MCPTool() = default;

// Only the name, description and input schema reach the chat definition. Title, output schema,
// annotations and icons are not passed on.
ChatTool MCPTool::get_definition() const {
  ChatTool tool;
  tool.name = definition_.name;
  tool.description = definition_.description;
  tool.parameters = definition_.input_schema;
  return tool;
}

std::string MCPTool::get_name() const { return definition_.name; }

// The server name is read only after the handshake. A missing or non-string "name" falls back to
// the generic text.
std::string MCPTool::origin() const {
  std::string server;  // the name the server gave at the handshake, when it gave one
  if (session_->initialized()) {
    const json info = session_->initialize_result().server_info;
    if (info.is_object() && info.contains("name") && info["name"].is_string()) server = info["name"].get<std::string>();
  }
  return server.empty() ? "an MCP server's tool" : "an MCP server's tool, server \"" + server + "\"";
}

// Bridges the synchronous call onto execute_contextual, passing run_sync's cancel token but no
// deadline. The coroutine keeps self, args and context as parameters rather than captures, so its
// frame does not depend on the lambda. The text travels wrapped in json and is unwrapped by
// get<std::string>.
std::string MCPTool::execute(const json& arguments) {
  return detail::run_sync([&](detail::CallLimits limits) {
           ToolExecutionContext context;
           context.cancel_token = std::move(limits.cancel_token);
           return [](MCPTool* self, json args, ToolExecutionContext context) -> asio::awaitable<json> {
             auto op = self->execute_contextual(std::move(args), std::move(context));
             co_return json(co_await std::move(op));
           }(this, arguments, std::move(context));
         })
      .get<std::string>();
}

// An empty context means no cancel token and no deadline from the caller.
asio::awaitable<std::string> MCPTool::execute_async(json arguments) {
  auto op = execute_contextual(std::move(arguments), {});
  co_return co_await std::move(op);
}

// The deadline is a nanosecond count since the steady_clock epoch; for example, 5000000000 becomes
// epoch plus 5 s.
asio::awaitable<std::string> MCPTool::execute_contextual(json arguments, ToolExecutionContext context) {
  detail::CallLimits limits;
  limits.cancel_token = context.cancel_token;
  if (context.deadline)
    limits.deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(*context.deadline));
  // A run already cancelled throws here, before any message is sent.
  if (limits.cancel_token) limits.cancel_token->throw_if_cancelled("before MCP tool call");
  auto op = session_->request("tools/call", call_params(definition_.name, std::move(arguments)), std::move(limits));
  CallToolResult result = parse_call_tool_result(co_await std::move(op));
  std::string text = call_tool_text(result);
  // The text is computed first, so the thrown MCPError carries the server's own error text.
  if (result.is_error) throw MCPError(text);
  co_return text;
}

// Like execute_contextual, this does not call ensure_initialized. Tools from get_tools come after
// list_tools has done the handshake.
CallToolResult MCPTool::execute_result(json arguments) {
  return parse_call_tool_result(detail::run_sync([&](detail::CallLimits limits) {
    return session_->request("tools/call", call_params(definition_.name, std::move(arguments)), std::move(limits));
  }));
}

}  // namespace tarnel::mcp
