/*
 * Checks the MCP record parsers. Missing optional members become empty strings or JSON null, while
 * the raw object is kept whole. Malformed shapes raise MCPError. call_tool_text picks which text a
 * tool result yields.
 */
#include <gtest/gtest.h>

#include "tarnel/mcp/records.hpp"

using tarnel::json;
using namespace tarnel::mcp;

TEST(McpRecords, AbsentMembersAreNullOrEmptyAndRawIsKept) {
  const json tool = json::parse(R"({"name":"t","inputSchema":{"type":"object"},"extra":1})");
  ToolDefinition d = parse_tool_definition(tool, "tools/list");
  EXPECT_EQ(d.name, "t");
  EXPECT_EQ(d.title, "");
  EXPECT_TRUE(d.output_schema.is_null() && d.meta.is_null() && d.icons.is_null());
  // raw still holds members the parser does not use, such as extra.
  EXPECT_EQ(d.raw, tool);

  InitializeResult init = parse_initialize_result(json::parse(R"({"protocolVersion":"2025-06-18"})"));
  EXPECT_EQ(init.instructions, "");
  EXPECT_TRUE(init.capabilities.is_null());

  ListToolsPage page = parse_list_tools_page(json::parse(R"({"tools":[{"name":"a"}],"_meta":{"k":1}})"));
  EXPECT_FALSE(page.next_cursor.has_value());
  EXPECT_EQ(page.meta["k"], 1);
  // A page with no tools member and a null nextCursor parses to an empty tool list instead of
  // failing.
  EXPECT_TRUE(parse_list_tools_page(json::parse(R"({"nextCursor":null})")).tools.empty());
}

TEST(McpRecords, MalformedObjectsAreMcpErrors) {
  // Each page breaks one rule: tools is not an array, a tool has no name, a tool is not an object,
  // the cursor is not a string, or the page is not an object.
  const char* pages[] = {R"({"tools":{}})", R"({"tools":[{"title":"no name"}]})", R"({"tools":[5]})",
                         R"({"tools":[],"nextCursor":3})", R"([])"};
  for (const char* text : pages) EXPECT_THROW(parse_list_tools_page(json::parse(text)), MCPError) << text;
  EXPECT_THROW(parse_call_tool_result(json::parse(R"({"isError":"yes"})")), MCPError);
  EXPECT_THROW(parse_initialize_result(json::parse(R"({"protocolVersion":2025})")), MCPError);
}

TEST(McpRecords, ToolTextPrefersTextBlocksThenStructuredThenContent) {
  struct Case {
    const char* result;
    const char* text;
  };
  // Text blocks are joined with a newline and other blocks are skipped. With no text block,
  // structuredContent is dumped as compact JSON; without that, the content array itself is dumped.
  // An empty text block still counts, giving an empty string rather than a fallback.
  const Case cases[] = {
      {R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}],
           "structuredContent":{"r":1}})", "a\nb"},
      {R"({"content":[{"type":"image","data":"x"}],"structuredContent":{"r":1}})", R"({"r":1})"},
      {R"({"content":[{"type":"image","data":"x"}]})", R"([{"type":"image","data":"x"}])"},
      {R"({"content":[{"type":"text","text":""}]})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(call_tool_text(parse_call_tool_result(json::parse(c.result))), c.text) << c.result;
  CallToolResult failed = parse_call_tool_result(json::parse(R"({"content":[],"isError":true})"));
  EXPECT_TRUE(failed.is_error);
}
