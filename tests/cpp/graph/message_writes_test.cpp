/*
 * Tests provider_messages_write, which turns typed osk messages into a ChannelWrite on the
 * "messages" channel that carries both a JSON array in value and the typed vector in
 * provider_messages. It takes either a shared vector of messages or a shared outcome. The checks
 * cover the exact JSON shape and key order, the default REDUCE mode, an empty input that still
 * sets provider_messages, and ownership: the outcome form must keep the outcome alive for as long
 * as the write exists.
 */
#include <gtest/gtest.h>

#include "osk/json/document.hpp"
#include "tarnel/graph/message_writes.hpp"

namespace tarnel::graph {
namespace {

// Tool-role message with one ToolResult. The expected dump in the first test shows only
// "tool_retryable":true from these host flags, so the false flag is left out of the JSON.
osk::Message tool_result() {
  osk::ToolResult result;
  result.tool_use_id = "call-1";
  result.host = osk::ToolResultHostMetadata{"", "", true, false};
  osk::Message m;
  m.role = osk::Role::Tool;
  m.parts.push_back(result);
  return m;
}

// Two ToolCall parts with ids "a" then "b", both with a parsed JSON object as input; the first
// test checks that their order is kept and that the arguments come out as a JSON string, not an
// object.
osk::Message assistant_with_two_calls() {
  osk::Message m;
  m.role = osk::Role::Assistant;
  for (const char* id : {"a", "b"}) {
    osk::ToolCall call;
    call.id = id;
    call.name = "lookup";
    call.input = osk::json::parse_shared(R"({"q":1})", {});
    m.parts.push_back(call);
  }
  return m;
}

TEST(ProviderMessagesWrite, WritesTheChannelForm) {
  auto messages = std::make_shared<const std::vector<osk::Message>>(
      std::vector<osk::Message>{tool_result(), assistant_with_two_calls()});
  // The mode passed in is carried through unchanged; without one, the next test shows REDUCE.
  ChannelWrite w = provider_messages_write(messages, ChannelWrite::Mode::OVERWRITE);
  EXPECT_EQ(w.channel, "messages");
  EXPECT_EQ(w.mode, ChannelWrite::Mode::OVERWRITE);
  // Pointer equality: the write shares the caller's vector instead of copying it.
  EXPECT_EQ(w.provider_messages, messages);
  ASSERT_EQ(w.value.size(), 2u);
  // Keys appear only when set, in a fixed order; flags only when true.
  EXPECT_EQ(w.value[0].dump(), R"({"role":"tool","content":"","tool_call_id":"call-1","tool_retryable":true})");
  EXPECT_FALSE(w.value[0].contains("tool_effect_uncertain"));
  const json& calls = w.value[1]["tool_calls"];
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["id"], "a");
  EXPECT_EQ(calls[1]["id"], "b");
  EXPECT_TRUE(calls[0]["arguments"].is_string());
}

TEST(ProviderMessagesWrite, EmptyListStillCarriesPortableMessages) {
  ChannelWrite w = provider_messages_write(std::make_shared<const std::vector<osk::Message>>());
  EXPECT_EQ(w.value, json::array());
  EXPECT_EQ(w.mode, ChannelWrite::Mode::REDUCE);
  ASSERT_TRUE(w.provider_messages);
  EXPECT_TRUE(w.provider_messages->empty());
}

TEST(ProviderMessagesWrite, OutcomeFormSharesTheOutcome) {
  osk::Failure failure;
  failure.partial.messages.push_back(assistant_with_two_calls());
  auto outcome = std::make_shared<const osk::Outcome>(std::move(failure));
  ChannelWrite w = provider_messages_write(osk::SharedOutcome(outcome));
  // provider_messages points at the message list inside the outcome itself, so the write must also
  // own a reference to the outcome; the weak_ptr checks below prove that.
  EXPECT_EQ(w.provider_messages.get(), &osk::outcome_messages(*outcome));
  EXPECT_EQ(w.value.size(), 1u);
  std::weak_ptr<const osk::Outcome> weak = outcome;
  outcome.reset();
  EXPECT_FALSE(weak.expired()) << "the write must keep the outcome alive";
  // Replacing the write with an empty one drops the last owner, and the outcome is freed.
  w = ChannelWrite{};
  EXPECT_TRUE(weak.expired());

  // A null SharedOutcome is rejected instead of producing an empty write.
  EXPECT_THROW(provider_messages_write(osk::SharedOutcome()), std::invalid_argument);
}

}  // namespace
}  // namespace tarnel::graph
