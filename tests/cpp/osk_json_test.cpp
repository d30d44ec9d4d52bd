/*
 * Tests the osk::json parser. parse returns a Document or a ParseError carrying a code, and Limits
 * bounds the input size and the nesting depth. dump writes compact text in source order, with
 * numbers kept exactly as written. error_of asserts failure and returns its code; roundtrip
 * returns the dump or the error message. A fuzz loop mutates seed documents and checks that
 * anything that parses dumps to text that reparses to the same text.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "osk/json/document.hpp"

using osk::json::Document;
using osk::json::Limits;
using osk::json::ParseError;
using osk::json::ParseErrorCode;

namespace {

ParseErrorCode error_of(std::string_view text, Limits limits = {}) {
  auto r = osk::json::parse(text, limits);
  EXPECT_TRUE(std::holds_alternative<ParseError>(r)) << text;
  // On success the expectation above has already failed; Syntax is returned only so the caller has
  // something to compare.
  return std::holds_alternative<ParseError>(r) ? std::get<ParseError>(r).code : ParseErrorCode::Syntax;
}

std::string roundtrip(std::string_view text) {
  auto r = osk::json::parse(text, Limits{});
  if (auto* e = std::get_if<ParseError>(&r)) return "error: " + e->message;
  return std::get<Document>(r).dump();
}

}  // namespace

TEST(OskJson, RefusesWithTheMatchingCode) {
  struct Case { std::string text; Limits limits; ParseErrorCode code; };
  // Limits reads {bytes, depth}: {4,64} rejects an 8-byte string as TooLarge, and {1<<20,2}
  // rejects three levels as TooDeep. Text that ends mid-value, including empty or blank input, is
  // Truncated. Trailing commas, NaN and Infinity, 1e400, comments, trailing text, a byte order
  // mark and a lone surrogate escape are Syntax. A raw byte in a string that is not valid UTF-8 is
  // InvalidUtf8.
  const Case cases[] = {
      {R"({"a":1,"a":2})", {}, ParseErrorCode::DuplicateKey},
      {R"([{"k":1,"k":1}])", {}, ParseErrorCode::DuplicateKey},
      {"[[[1]]]", {1 << 20, 2}, ParseErrorCode::TooDeep},
      {"\"abcdef\"", {4, 64}, ParseErrorCode::TooLarge},
      {"", {}, ParseErrorCode::Truncated},
      {R"({"a":)", {}, ParseErrorCode::Truncated},
      {R"({"a":"abc)", {}, ParseErrorCode::Truncated},
      {"  ", {}, ParseErrorCode::Truncated},
      {"[1,]", {}, ParseErrorCode::Syntax},
      {"NaN", {}, ParseErrorCode::Syntax},
      {"Infinity", {}, ParseErrorCode::Syntax},
      {"1e400", {}, ParseErrorCode::Syntax},
      {"[1] // c", {}, ParseErrorCode::Syntax},
      {"{\"a\":1} x", {}, ParseErrorCode::Syntax},
      {"\xEF\xBB\xBF{}", {}, ParseErrorCode::Syntax},
      {R"("\ud800")", {}, ParseErrorCode::Syntax},
      {"\"\xff\"", {}, ParseErrorCode::InvalidUtf8},
  };
  for (const auto& c : cases) EXPECT_EQ(int(error_of(c.text, c.limits)), int(c.code)) << c.text;
}

TEST(OskJson, DepthCountsTheOutermostContainerAsOne) {
  // A depth of 2 admits two nested arrays but not three. A scalar root counts as depth 0, so it
  // parses even with a zero depth limit.
  EXPECT_TRUE(std::holds_alternative<Document>(osk::json::parse("[[1]]", Limits{100, 2})));
  EXPECT_EQ(error_of("[[[1]]]", Limits{100, 2}), ParseErrorCode::TooDeep);
  EXPECT_TRUE(std::holds_alternative<Document>(osk::json::parse("7", Limits{100, 0})));
}

TEST(OskJson, SurvivesHostileNesting) {
  // The input never closes its brackets, so TooDeep must be reported before the parser reaches the
  // end of the 2-million-byte text, where it would otherwise report Truncated.
  std::string deep(2'000'000, '[');
  EXPECT_EQ(error_of(deep, Limits{1u << 22, 64}), ParseErrorCode::TooDeep);
  // Even a caller asking for no depth limit gets a bounded document.
  std::string nested = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_EQ(error_of(nested, Limits{1u << 22, UINT64_MAX}), ParseErrorCode::TooDeep);
}

TEST(OskJson, DumpIsCompactInSourceOrderWithExactNumbers) {
  const std::pair<const char*, const char*> cases[] = {
      {R"( { "b" : 1 , "a" : [ true , null , false ] } )", R"({"b":1,"a":[true,null,false]})"},
      {"18446744073709551615", "18446744073709551615"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-1.50e3", "-1.50e3"},
      {R"("tab\there \"q\" \\ \u0001 \/ é")", "\"tab\\there \\\"q\\\" \\\\ \\u0001 / \xC3\xA9\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {"{}", "{}"},
      {"[]", "[]"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(roundtrip(in), out) << in;
}

TEST(OskJson, NavigatesValues) {
  // parse_shared returns a pointer that is null on failure, as the last check shows.
  auto doc = osk::json::parse_shared(R"({"n":-3,"u":18446744073709551615,"f":0.5,"s":"x","a":[1,2]})", Limits{});
  ASSERT_TRUE(doc);
  const auto& root = doc->root();
  ASSERT_TRUE(root.is_object());
  EXPECT_EQ(root.size(), 5u);
  // key(i) indexes members in source order, so index 1 is the second key.
  EXPECT_EQ(root.key(1), "u");
  EXPECT_EQ(root.find("n")->as_int64(), -3);
  // The integer accessors return optionals that are empty when the value falls outside the type:
  // -3 has no uint64 form and UINT64_MAX has no int64 form.
  EXPECT_FALSE(root.find("n")->as_uint64());
  EXPECT_EQ(root.find("u")->as_uint64(), UINT64_MAX);
  EXPECT_FALSE(root.find("u")->as_int64());
  EXPECT_EQ(root.find("f")->as_double(), 0.5);
  EXPECT_EQ(root.find("s")->as_string(), "x");
  EXPECT_EQ((*root.find("a"))[1].as_int64(), 2);
  EXPECT_EQ(root.find("missing"), nullptr);
  // Moving a document keeps every node valid.
  auto r = osk::json::parse(R"({"k":"value"})", Limits{});
  Document moved = std::move(std::get<Document>(r));
  EXPECT_EQ(moved.root().find("k")->as_string(), "value");
  EXPECT_EQ(osk::json::parse_shared("{", Limits{}), nullptr);
}

// Mutated documents never crash the parser, and whatever parses dumps to text
// that parses again to the same text.
TEST(OskJson, FuzzSmoke) {
  const std::string seeds[] = {
      R"({"a":[1,2.5e-3,-0,true,null,"x\u00e9\n"],"b":{"c":{}}})",
      R"([[[[["deep"]]]],{"k":"v"},18446744073709551616])",
      "\"\\ud83d\\ude00 \xC3\xA9\"",
  };
  const char alphabet[] = "{}[]\",:\\u0123456789eE+-.tfnrl \x80\xC3\xA9\xED\xA0\x80";
  // A fixed seed with xorshift steps replays the same mutation sequence on every run, so any
  // failure reproduces.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int round = 0; round < 20000; ++round) {
    // Each round picks a seed and applies 1 to 4 edits at random positions: insert, delete or
    // replace one character from the alphabet. sizeof alphabet - 1 leaves out the terminating NUL.
    std::string text = seeds[next() % std::size(seeds)];
    for (int edits = 1 + next() % 4; edits > 0; --edits) {
      // at may equal text.size(), which is valid only for insert, so erase and replace check
      // bounds first.
      std::size_t at = next() % (text.size() + 1);
      char c = alphabet[next() % (sizeof alphabet - 1)];
      switch (next() % 3) {
        case 0: text.insert(at, 1, c); break;
        case 1: if (at < text.size()) text.erase(at, 1); break;
        default: if (at < text.size()) text[at] = c; break;
      }
    }
    // Small limits keep rounds cheap, and the second seed already nests six levels, so a few
    // inserted brackets push it past depth 8.
    auto result = osk::json::parse(text, Limits{4096, 8});
    if (auto* doc = std::get_if<Document>(&result)) {
      std::string dumped = doc->dump();
      auto again = osk::json::parse(dumped, Limits{4096, 8});
      ASSERT_TRUE(std::holds_alternative<Document>(again)) << text;
      // The dump must be a fixed point: parsing dumped text and dumping again yields identical
      // bytes.
      ASSERT_EQ(std::get<Document>(again).dump(), dumped) << text;
    }
  }
}
