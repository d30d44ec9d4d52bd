// Values of the MCP client: its configuration, its one error type and the
// records filled from what the server sent. Every record keeps the object as
// received in `raw`; absent JSON members are null and absent strings empty.
#pragma once

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/json.hpp"

namespace tarnel::mcp {

// Every failure of a server call: JSON-RPC errors, transport failures,
// timeouts, malformed replies, a dead peer, an unsupported protocol version.
class MCPError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct MCPClientConfig {
  // Bounds each request; <= 0 means the default of 60 s.
  std::chrono::milliseconds request_timeout{60000};
  // Sent with every HTTP request; values are treated as secrets.
  std::vector<std::pair<std::string, std::string>> headers;
};

struct InitializeResult {
  std::string protocol_version;
  json capabilities;
  json server_info;
  std::string instructions;
  json raw;
};

struct ToolDefinition {
  std::string name;
  std::string title;
  std::string description;
  json icons;
  json input_schema;
  json output_schema;
  json annotations;
  json execution;
  json meta;
  json raw;
};

struct ListToolsPage {
  std::vector<ToolDefinition> tools;
  std::optional<std::string> next_cursor;
  json meta;
  json raw;
};

struct CallToolResult {
  json content;
  json structured_content;
  bool is_error = false;
  json meta;
  json raw;
};

// Readers of the server's objects; `method` names the call in errors. They
// throw MCPError when the object is not of the protocol's shape.
InitializeResult parse_initialize_result(const json& result);
ToolDefinition parse_tool_definition(const json& tool, const char* method);
ListToolsPage parse_list_tools_page(const json& result);
CallToolResult parse_call_tool_result(const json& result);

// The text a tool call reports: its text blocks joined by "\n"; without text
// blocks the compact JSON of structuredContent when present, else of content.
std::string call_tool_text(const CallToolResult& result);

}  // namespace tarnel::mcp
