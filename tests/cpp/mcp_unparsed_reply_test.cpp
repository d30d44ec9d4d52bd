/*
 * Checks unparsed_reply_id, which finds the integer id of a reply in a line that may not be valid
 * JSON. It has to cope with invalid UTF-8, deep nesting, truncation and brackets inside strings.
 * It must refuse requests, non-integer ids, and ids that are not top-level members.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/tarnel_mcp/src/unparsed_reply.hpp"

using tarnel::mcp::detail::unparsed_reply_id;

TEST(McpUnparsedReply, FindsTheIdOfAnAnswerWhateverFollowsOrPrecedesIt) {
  // Five thousand levels of nesting sit before the id, so the scan must get past a very deep
  // value.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  struct Case {
    std::string line;
    std::int64_t id;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"result":{"text":"\xff"}})", 7},
      {R"({"result":{"deep":)" + deep + R"(},"id":8})", 8},
      {R"( { "id" : -3 , "error": )", -3},                        // cut short after the id
      {R"({"a":"}\"{","b":[{"]":1}],"id":9,"result":1})", 9},    // brackets inside strings
      {R"({"id":10,"id":11,"result":1})", 10},                    // the first id counts
  };
  for (const auto& c : cases) {
    auto id = unparsed_reply_id(c.line);
    ASSERT_TRUE(id.has_value()) << c.line;
    EXPECT_EQ(*id, c.id) << c.line;
  }
}

TEST(McpUnparsedReply, NoIdForRequestsOddIdsAndNonObjects) {
  // A method member marks a request even when an id is present. String, fractional, exponent, null
  // and over-64-bit ids are refused.
  const char* lines[] = {
      R"({"jsonrpc":"2.0","id":3,"method":"x/\xff"})",   // a request of the server
      R"({"method":"x","id":3,"params":)",                // the same, cut short
      R"({"id":"3","result":1})", R"({"id":1.5,"result":1})", R"({"id":1e3,"result":1})",
      R"({"id":null,"result":1})", R"({"id":99999999999999999999,"result":1})",
      R"([{"id":3}])", "hello world", "", R"({"result":{"id":4}})", R"({"result":"\"id\":5"})",
  };
  for (const char* line : lines) EXPECT_FALSE(unparsed_reply_id(line).has_value()) << line;
}
