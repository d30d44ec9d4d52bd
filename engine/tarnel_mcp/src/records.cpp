/*
 * Turns the JSON results of MCP initialize, tools/list and tools/call replies into typed records,
 * checking only the members whose type matters and throwing an MCPError that names the method when
 * a reply is malformed. The helper readers treat an absent member as null or as an empty string,
 * so optional fields never cause a failure. Every record also keeps the whole reply in raw.
 * call_tool_text then flattens a tool call result into a single string.
 */
#include "tarnel/mcp/records.hpp"

#include "tarnel/support/json_text.hpp"

namespace tarnel::mcp {
namespace {

// An absent member reads as null.
json member(const json& object, const char* key) {
  // Returns a copy, so the record owns its value even after the reply is gone.
  auto it = object.find(key);
  return it == object.end() ? json() : *it;
}

// An absent member reads as ""; a present one must be a string.
std::string text_member(const json& object, const char* key, const char* method) {
  auto it = object.find(key);
  // A member that is present but null counts as absent, so {"title": null} gives "".
  if (it == object.end() || it->is_null()) return {};
  // For example, {"name": 5} in a tools/list reply throws "MCP tools/list: malformed reply: 'name'
  // is not a string".
  if (!it->is_string()) throw MCPError(std::string("MCP ") + method + ": malformed reply: '" + key + "' is not a string");
  return it->get<std::string>();
}

void require_object(const json& value, const char* method) {
  if (!value.is_object()) throw MCPError(std::string("MCP ") + method + ": malformed reply: result is not an object");
}

}  // namespace

InitializeResult parse_initialize_result(const json& result) {
  require_object(result, "initialize");
  InitializeResult r;
  r.protocol_version = text_member(result, "protocolVersion", "initialize");
  // capabilities and serverInfo are kept as they are, without checks, and are null when absent.
  r.capabilities = member(result, "capabilities");
  r.server_info = member(result, "serverInfo");
  r.instructions = text_member(result, "instructions", "initialize");
  r.raw = result;
  return r;
}

ToolDefinition parse_tool_definition(const json& tool, const char* method) {
  if (!tool.is_object()) throw MCPError(std::string("MCP ") + method + ": malformed reply: a tool is not an object");
  ToolDefinition d;
  d.name = text_member(tool, "name", method);
  // An absent, null or empty name is rejected, because a tool without a name cannot be called.
  if (d.name.empty()) throw MCPError(std::string("MCP ") + method + ": malformed reply: a tool has no name");
  d.title = text_member(tool, "title", method);
  d.description = text_member(tool, "description", method);
  d.icons = member(tool, "icons");
  d.input_schema = member(tool, "inputSchema");
  d.output_schema = member(tool, "outputSchema");
  d.annotations = member(tool, "annotations");
  d.execution = member(tool, "execution");
  d.meta = member(tool, "_meta");
  d.raw = tool;
  return d;
}

ListToolsPage parse_list_tools_page(const json& result) {
  require_object(result, "tools/list");
  ListToolsPage page;
  const json tools = member(result, "tools");
  // A missing or null 'tools' yields an empty page rather than an error.
  if (!tools.is_null() && !tools.is_array())
    throw MCPError("MCP tools/list: malformed reply: 'tools' is not an array");
  if (tools.is_array())
    for (const json& tool : tools) page.tools.push_back(parse_tool_definition(tool, "tools/list"));
  // next_cursor stays unset when the cursor is absent or null.
  if (auto it = result.find("nextCursor"); it != result.end() && !it->is_null()) {
    if (!it->is_string()) throw MCPError("MCP tools/list: malformed reply: 'nextCursor' is not a string");
    page.next_cursor = it->get<std::string>();
  }
  page.meta = member(result, "_meta");
  page.raw = result;
  return page;
}

CallToolResult parse_call_tool_result(const json& result) {
  require_object(result, "tools/call");
  CallToolResult r;
  r.content = member(result, "content");
  r.structured_content = member(result, "structuredContent");
  const json flag = member(result, "isError");
  // An absent isError reads as false, while a string such as "true" is rejected.
  if (!flag.is_null() && !flag.is_boolean())
    throw MCPError("MCP tools/call: malformed reply: 'isError' is not a boolean");
  r.is_error = flag.is_boolean() && flag.get<bool>();
  r.meta = member(result, "_meta");
  r.raw = result;
  return r;
}

// Joins the text of every text block with newlines:
// [{type:text,text:"a"},{type:image},{type:text,text:"b"}] gives "a\nb".
std::string call_tool_text(const CallToolResult& result) {
  std::string text;
  bool any = false;
  if (result.content.is_array()) {
    for (const json& block : result.content) {
      // This also skips a block whose type is missing or is not a string, because it does not
      // compare equal to "text".
      if (!block.is_object() || member(block, "type") != "text") continue;
      const json t = member(block, "text");
      if (!t.is_string()) continue;
      if (any) text += "\n";
      text += t.get<std::string>();
      any = true;
    }
  }
  if (any) return text;
  // Only when no text was found: structured content if present, else the raw content serialized.
  if (!result.structured_content.is_null()) return support::dump_strict(result.structured_content);
  return support::dump_strict(result.content);
}

}  // namespace tarnel::mcp
