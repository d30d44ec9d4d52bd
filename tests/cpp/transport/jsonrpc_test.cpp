/*
 * Tests the JSON-RPC 2.0 helpers and SecretString. Requests and notifications are built and their
 * serialized text is compared. Parsed messages are sorted into a Kind. Responses are picked out
 * for one awaited id from a mixed stream, which may also carry notifications and server requests.
 * The last test covers copying, moving and clearing a secret.
 */
#include <gtest/gtest.h>

#include "osk/transport/jsonrpc.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/secret.hpp"

namespace rpc = osk::transport::jsonrpc;
using tarnel::json;
using tarnel::support::parse_json;

TEST(JsonRpc, BuildsRequestsAndNotifications) {
  // Serialized member order is jsonrpc, id, method, then params, and params is left out entirely
  // when none is passed.
  EXPECT_EQ(rpc::request(1, "tools/list").dump(), R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(rpc::request("a", "m", json{{"x", 1}}).dump(), R"({"jsonrpc":"2.0","id":"a","method":"m","params":{"x":1}})");
  EXPECT_EQ(rpc::notification("initialized").dump(), R"({"jsonrpc":"2.0","method":"initialized"})");
  // Ids are checked when the message is built: an integer or a string passes, while a fractional
  // number or null throws invalid_argument.
  EXPECT_THROW(rpc::request(1.5, "m"), std::invalid_argument);
  EXPECT_THROW(rpc::request(nullptr, "m"), std::invalid_argument);
}

TEST(JsonRpc, ClassifiesMessages) {
  struct C { const char* text; rpc::Kind kind; };
  // The Invalid rows pin the rules: jsonrpc must be exactly "2.0"; exactly one of result and error
  // must be present; a null id is accepted with an error but not with a result; an error code must
  // be a number; an id may not be fractional; and the top level must be an object.
  const C table[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", rpc::Kind::Request},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{}})", rpc::Kind::Notification},
      {R"({"jsonrpc":"2.0","id":"x","result":null})", rpc::Kind::Result},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse"}})", rpc::Kind::Error},
      {R"({"jsonrpc":"1.0","id":1,"result":1})", rpc::Kind::Invalid},
      {R"({"id":1,"result":1})", rpc::Kind::Invalid},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{"code":1,"message":""}})", rpc::Kind::Invalid},
      {R"({"jsonrpc":"2.0","id":1})", rpc::Kind::Invalid},
      {R"({"jsonrpc":"2.0","id":null,"result":1})", rpc::Kind::Invalid},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x","message":""}})", rpc::Kind::Invalid},
      {R"({"jsonrpc":"2.0","id":1.5,"method":"m"})", rpc::Kind::Invalid},
      {R"([1])", rpc::Kind::Invalid},
  };
  // Streaming the message text into the failure output shows which row broke.
  for (const auto& c : table) EXPECT_EQ(rpc::classify(parse_json(c.text)), c.kind) << c.text;
}

TEST(JsonRpc, MatchesOnlyTheAwaitedResponse) {
  const char* stream[] = {
      R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}})",
      R"({"jsonrpc":"2.0","id":99,"method":"sampling/createMessage"})",
      R"({"jsonrpc":"2.0","id":6,"result":"other"})",
      R"({"jsonrpc":"2.0","id":"7","result":"string id"})",
      R"({"jsonrpc":"2.0","id":7,"result":{"ok":true}})",
  };
  std::optional<rpc::Response> got;
  int skipped = 0;
  for (const char* m : stream) {
    // An empty optional means "not ours, keep reading"; the loop stops at the first message that
    // answers id 7.
    got = rpc::match_response(parse_json(m), 7);
    if (got) break;
    ++skipped;
  }
  ASSERT_TRUE(got);
  // Four messages are skipped: the notification, the server request with id 99, the result for id
  // 6, and the string id "7", which does not match the integer 7.
  EXPECT_EQ(skipped, 4);
  EXPECT_EQ(got->result->dump(), R"({"ok":true})");

  // An error response still matches and comes back with its code, message and data filled in,
  // rather than as an empty result.
  auto err = rpc::match_response(parse_json(R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"no","data":[1]}})"), 7);
  ASSERT_TRUE(err && err->error);
  EXPECT_EQ(err->error->code, -32601);
  EXPECT_EQ(err->error->message, "no");
  EXPECT_EQ(err->error->data.dump(), "[1]");
  // A parse error answers with a null id: it belongs to whatever we sent.
  EXPECT_TRUE(rpc::match_response(parse_json(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"p"}})"), 7));
  // A message that is neither a request, a notification nor a response is not skipped quietly; it
  // throws runtime_error.
  EXPECT_THROW(rpc::match_response(parse_json(R"({"jsonrpc":"2.0"})"), 7), std::runtime_error);
}

TEST(SecretString, WipesOnMoveAndClearAndComparesByValue) {
  // Copies compare equal by value, and moving empties the source. Clearing empties c while b keeps
  // the value, so the two then differ.
  tarnel::support::SecretString a("sk-test-1234567890-abcdefghijklmnop");
  tarnel::support::SecretString b = a;
  EXPECT_EQ(a, b);
  tarnel::support::SecretString c = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT: moved-from secrets are empty, not stolen
  EXPECT_EQ(c.reveal(), "sk-test-1234567890-abcdefghijklmnop");
  c.clear();
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(b == c);
}
