/*
 * Tests parse_json, the strict JSON writers and stable_vector. parse_json must throw JsonError on
 * input outside its limits or its strict grammar, and must keep key order and exact 64-bit
 * integers. dump_strict refuses non-finite numbers and bad UTF-8, and dump_canonical sorts keys at
 * every depth.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarnel/containers/stable_vector.hpp"
#include "tarnel/support/json_text.hpp"

using tarnel::json;
using tarnel::support::JsonError;
using tarnel::support::JsonLimits;
using tarnel::support::parse_json;

TEST(ParseJson, RefusesWhatUntrustedTextMustNotCarry) {
  struct Case { const char* text; JsonLimits limits; };
  // Limits are given as {max length, max depth}: depth 2 refuses three nested arrays yet accepts
  // two, and length 4 refuses an eight-character text.
  const Case refused[] = {
      {R"({"a":1,"a":2})", {}},         // duplicate key
      {"[[[1]]]", {1 << 20, 2}},        // too deep
      {R"("abcdef")", {4, 64}},         // too long
      {"[1,]", {}},                     // trailing comma
      {"NaN", {}},
      {"\"\xff\"", {}},                 // invalid UTF-8
      {"{\"a\":1} x", {}},              // trailing garbage
  };
  for (const auto& c : refused) EXPECT_THROW(parse_json(c.text, c.limits), JsonError) << c.text;
}

TEST(ParseJson, KeepsOrderAndExactIntegers) {
  // The two integers are the uint64 maximum and the int64 minimum, which a double would lose.
  json v = parse_json(R"({"b":1,"a":[18446744073709551615,-9223372036854775808]})");
  EXPECT_EQ(v.begin().key(), "b");
  EXPECT_EQ(v["a"][0].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(v["a"][1].get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(parse_json("[[1]]", {1 << 20, 2}).dump(), "[[1]]");
}

TEST(DumpStrict, RefusesNonFiniteAndBadUtf8) {
  EXPECT_THROW(tarnel::support::dump_strict(json(std::nan(""))), JsonError);
  EXPECT_THROW(tarnel::support::dump_strict(json::array({std::numeric_limits<double>::infinity()})), JsonError);
  EXPECT_THROW(tarnel::support::dump_strict(json("\xc3")), JsonError);
  EXPECT_EQ(tarnel::support::dump_canonical(parse_json(R"({"b":{"d":1,"c":2},"a":0})")), R"({"a":0,"b":{"c":2,"d":1}})");
}

TEST(StableVector, ElementsKeepTheirAddressAndCopiesAreDeep) {
  tarnel::stable_vector<std::string> v{"a", "b"};
  auto node = v.node(0);
  for (int i = 0; i < 100; ++i) v.push_back("x");
  // The node pointer stays valid after 100 push_backs that would reallocate a plain vector.
  EXPECT_EQ(node.get(), &v[0]);
  auto copy = v;
  copy[0] = "changed";
  EXPECT_EQ(v[0], "a");
  // detach removes element 0 and hands it out, so the later elements shift down.
  auto detached = v.detach(0);
  EXPECT_EQ(*detached, "a");
  EXPECT_EQ(v[0], "b");
}
