/*
 * Checks context records: a history window digest is the SHA-256 of a fixed canonical JSON text
 * and changes with each input, record order included; portable messages round-trip, and strict
 * decoding rejects any shape the encoder does not produce; a budget block tells an absent message
 * from an empty one.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "tarnel/context/errors.hpp"
#include "tarnel/context/history_window.hpp"
#include "tarnel/context/message_codec.hpp"
#include "tarnel/support/digest.hpp"

using tarnel::json;

TEST(HistoryWindowDigest, HashesTheCanonicalWindowText) {
  // Written out by hand: keys sorted, no whitespace, ids in sequence order.
  const std::string text =
      R"({"feed_id":"feed","from":1,"owner_id":"owner","record_ids":["r1","r2"],"through":2,)"
      R"("type":"tarnel.history_window","v":1})";
  EXPECT_EQ(tarnel::history_window_digest("owner", "feed", 1, 2, {"r1", "r2"}),
            "sha256:" + tarnel::support::sha256_hex(text));
}

TEST(HistoryWindowDigest, EveryInputCounts) {
  // Each variant changes one input, the order of record ids included; a feed id that is not valid
  // UTF-8 is refused instead of hashed.
  const auto base = tarnel::history_window_digest("o", "f", 1, 2, {"a", "b"});
  EXPECT_NE(base, tarnel::history_window_digest("p", "f", 1, 2, {"a", "b"}));
  EXPECT_NE(base, tarnel::history_window_digest("o", "g", 1, 2, {"a", "b"}));
  EXPECT_NE(base, tarnel::history_window_digest("o", "f", 0, 2, {"a", "b"}));
  EXPECT_NE(base, tarnel::history_window_digest("o", "f", 1, 3, {"a", "b"}));
  EXPECT_NE(base, tarnel::history_window_digest("o", "f", 1, 2, {"b", "a"}));
  EXPECT_THROW(tarnel::history_window_digest("o", "\xff", 0, 0, {}), std::invalid_argument);
}

TEST(PortableMessageCodec, ReadsOnlyWhatItWrites) {
  osk::Message message;
  message.id = "m";
  message.role = osk::Role::Tool;
  message.parts.push_back(osk::ToolResult{"c1", "42", false, std::nullopt});
  json encoded = tarnel::portable_message_to_json(message);
  EXPECT_EQ(encoded["role"], "Tool");
  EXPECT_EQ(tarnel::portable_message_to_json(tarnel::portable_message_from_json(encoded)), encoded);

  // Each copy breaks one rule: an unknown part type, an extra key, a missing key or an unknown
  // role; a bare array is refused as well.
  json unknown_part = encoded;
  unknown_part["parts"][0]["type"] = "video";
  json extra_key = encoded;
  extra_key["parts"][0]["extra"] = 1;
  json missing_key = encoded;
  missing_key["parts"][0].erase("is_error");
  json bad_role = encoded;
  bad_role["role"] = "Robot";
  for (const json& bad : {unknown_part, extra_key, missing_key, bad_role, json::array()})
    EXPECT_THROW(tarnel::portable_message_from_json(bad), std::invalid_argument) << bad.dump();
}

TEST(ContextBudgetBlocked, TellsNoTextFromEmptyText) {
  // A default-built block has no message at all, while one built from "" keeps an empty message.
  EXPECT_FALSE(tarnel::ContextBudgetBlocked().message().has_value());
  EXPECT_EQ(tarnel::ContextBudgetBlocked("").message(), std::optional<std::string>(""));
}
