/*
 * Tests SseParser on event-stream text in several ways. A shared table of inputs is fed at several
 * chunk sizes, and one input is fed split at every byte. Further tests cover the per-line,
 * per-event and total byte limits, sticky failure, a terminal-event predicate, and the retry,
 * last-id and byte-count state it keeps. The parse helper passes each slice to feed(), gathers
 * every event into one vector, and records the status finish() returns; a stream that stops
 * mid-event or mid-line reports Truncated.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "osk/transport/sse.hpp"

using osk::transport::SseEvent;
using osk::transport::SseLimits;
using osk::transport::SseParser;
using osk::transport::SseStatus;

namespace {

SseEvent ev(std::string data, std::string type = "message", std::string id = "",
            std::optional<std::uint64_t> retry = std::nullopt) {
  // The defaults match an event that sets only data: type "message", an empty id and no retry.
  return SseEvent{std::move(type), std::move(data), std::move(id), retry};
}

struct Parsed {
  std::vector<SseEvent> events;
  SseStatus status;  // after finish()
};

// Feeds `input` in chunks of `chunk` bytes (0: all at once).
Parsed parse(std::string_view input, std::size_t chunk = 0, SseLimits limits = {}) {
  SseParser p(limits);
  Parsed r;
  // A step of 0 would never advance i, so 0 becomes the whole input, or 1 when the input is empty.
  // For example, 10 bytes with chunk 3 are fed as 3, 3, 3 and 1 bytes.
  if (chunk == 0) chunk = input.size() ? input.size() : 1;
  for (std::size_t i = 0; i < input.size(); i += chunk) p.feed(input.substr(i, chunk), r.events);
  r.status = p.finish();
  return r;
}

struct Case {
  const char* name;
  std::string input;
  std::vector<SseEvent> events;
  SseStatus status = SseStatus::Ok;
};

const std::vector<Case>& cases() {
  // A few rows need explaining. A block without data dispatches nothing, even if it sets event or
  // id. A bare "id" line clears the persisting id. The NUL row passes its length, 32, explicitly,
  // because the literal would otherwise end at the NUL; an id containing NUL is ignored and "1" is
  // kept. A second BOM is not stripped, so it becomes part of a field name and its line is an
  // unknown field.
  static const std::vector<Case> c = {
      {"lf", "data: a\n\n", {ev("a")}},
      {"crlf", "data: a\r\n\r\n", {ev("a")}},
      {"cr", "data: a\r\rdata: b\r\r", {ev("a"), ev("b")}},
      {"mixed terminators", "data: a\r\ndata: b\rdata: c\n\n", {ev("a\nb\nc")}},
      {"multi-line data", "data: one\ndata: two\ndata:\n\n", {ev("one\ntwo\n")}},
      {"one leading space stripped", "data:  x\ndata:y\n\n", {ev(" x\ny")}},
      {"comments ignored", ": hi\ndata: a\n: there\n\n:tail\n", {ev("a")}},
      {"event type", "event: delta\ndata: {}\n\ndata: 2\n\n", {ev("{}", "delta"), ev("2")}},
      {"no data, no event", "event: ping\n\nid: 1\n\n", {}},
      {"field without colon", "data\n\n", {ev("")}},
      {"id persists", "id: 7\ndata: a\n\ndata: b\n\nid\ndata: c\n\n", {ev("a", "message", "7"), ev("b", "message", "7"), ev("c")}},
      {"id with NUL ignored", std::string("id: 1\ndata: a\n\nid: x\0y\ndata: b\n\n", 32), {ev("a", "message", "1"), ev("b", "message", "1")}},
      {"retry", "retry: 2500\ndata: a\n\nretry: 1x\ndata: b\n\n", {ev("a", "message", "", 2500), ev("b")}},
      {"unknown field", "foo: bar\ndata: a\n\n", {ev("a")}},
      {"bom stripped", "\xEF\xBB\xBF" "data: a\n\n", {ev("a")}},
      {"only the first bom", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: a\n\n", {}},
      {"utf-8 kept byte for byte", "data: h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80\n\n", {ev("h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80")}},
      {"cut inside an event", "data: a\n\ndata: b\n", {ev("a")}, SseStatus::Truncated},
      {"cut inside a line", "data: a\n\ndata: b", {ev("a")}, SseStatus::Truncated},
      {"cut after a field", "data: a\n\nevent: x\n", {ev("a")}, SseStatus::Truncated},
      {"trailing comment is fine", "data: a\n\n: keepalive\n", {ev("a")}},
      {"empty stream", "", {}},
  };
  return c;
}

TEST(SseParser, TableAtEveryChunkSize) {
  for (const auto& c : cases()) {
    // Every split point, including inside CRLF pairs, the BOM and UTF-8 sequences.
    for (std::size_t chunk : {0, 1, 2, 3, 5, 7}) {
      auto r = parse(c.input, chunk);
      EXPECT_EQ(r.events, c.events) << c.name << " chunk " << chunk;
      EXPECT_EQ(r.status, c.status) << c.name << " chunk " << chunk;
    }
  }
}

TEST(SseParser, EverySingleSplitPoint) {
  // The input mixes a BOM, CRLF, CR and a three-byte UTF-8 character, so some cut falls inside
  // each of them.
  const std::string input = "\xEF\xBB\xBF" "event: t\r\ndata: \xE2\x82\xAC" "1\r\n\r\nid: 9\rdata: 2\r\r";
  const std::vector<SseEvent> want = {ev("\xE2\x82\xAC" "1", "t"), ev("2", "message", "9")};
  for (std::size_t cut = 0; cut <= input.size(); ++cut) {
    SseParser p;
    std::vector<SseEvent> out;
    p.feed(std::string_view(input).substr(0, cut), out);
    p.feed(std::string_view(input).substr(cut), out);
    EXPECT_EQ(p.finish(), SseStatus::Ok) << cut;
    EXPECT_EQ(out, want) << cut;
  }
}

TEST(SseParser, Limits) {
  struct L {
    const char* name;
    std::string input;
    SseLimits limits;
    SseStatus status;
    std::size_t events;
  };
  // The three limits apply, in this order, to a line, an event and the whole stream. "data: 12345"
  // is 11 bytes, which fits a line limit of 11, and one more digit trips it. The event data
  // "12345\n1234" is 10 bytes, at the limit of 10, while "12345\n12345" is 11. For "event type
  // counts", the 8-byte type plus 3 bytes of data make 11. One "data: 1\n\n" is 9 bytes, and two
  // are 18, over 12.
  const L table[] = {
      {"line at limit", "data: 12345\n\n", {11, 100, 1000}, SseStatus::Ok, 1},
      {"line over limit", "data: 123456\n\n", {11, 100, 1000}, SseStatus::LineTooLong, 0},
      {"unterminated line over limit", "data: 1234567890", {11, 100, 1000}, SseStatus::LineTooLong, 0},
      {"comment lines count too", ": 1234567890\n", {11, 100, 1000}, SseStatus::LineTooLong, 0},
      {"event at limit", "data: 12345\ndata: 1234\n\n", {100, 10, 1000}, SseStatus::Ok, 1},
      {"event over limit", "data: 12345\ndata: 12345\n\n", {100, 10, 1000}, SseStatus::EventTooLarge, 0},
      {"event type counts", "event: abcdefgh\ndata: 123\n\n", {100, 10, 1000}, SseStatus::EventTooLarge, 0},
      {"limit is per event", "data: 12345\n\ndata: 12345\n\n", {100, 10, 1000}, SseStatus::Ok, 2},
      {"total at limit", "data: 1\n\n", {100, 100, 9}, SseStatus::Ok, 1},
      {"total over limit", "data: 1\n\ndata: 2\n\n", {100, 100, 12}, SseStatus::TotalTooLarge, 0},
      {"zero total refuses everything", "data: 1\n\n", {100, 100, 0}, SseStatus::TotalTooLarge, 0},
  };
  for (const auto& c : table) {
    for (std::size_t chunk : {0, 1, 4}) {
      auto r = parse(c.input, chunk, c.limits);
      EXPECT_EQ(r.status, c.status) << c.name << " chunk " << chunk;
      // Chunked feeding may complete an event before the total limit trips.
      if (chunk == 0 || c.status != SseStatus::TotalTooLarge) {
        EXPECT_EQ(r.events.size(), c.events) << c.name << " chunk " << chunk;
      }
    }
  }
}

TEST(SseParser, FailureIsSticky) {
  // With a line limit of 4, "data: long" (10 bytes) fails. Every later feed and finish() returns
  // that same status and emits nothing.
  SseParser p({4, 100, 100});
  std::vector<SseEvent> out;
  EXPECT_EQ(p.feed("data: long\n\n", out), SseStatus::LineTooLong);
  EXPECT_EQ(p.feed("\n\n", out), SseStatus::LineTooLong);
  EXPECT_EQ(p.finish(), SseStatus::LineTooLong);
  EXPECT_TRUE(out.empty());
}

TEST(SseParser, TerminalEvent) {
  // Once the predicate matches, later events are dropped and finish() reports Ok; without a match,
  // finish() reports Truncated.
  auto done = [](const SseEvent& e) { return e.data == "[DONE]"; };
  {
    SseParser p({}, done);
    std::vector<SseEvent> out;
    p.feed("data: a\n\ndata: [DONE]\n\ndata: late\n\n", out);
    EXPECT_TRUE(p.terminated());
    EXPECT_EQ(p.finish(), SseStatus::Ok);
    ASSERT_EQ(out.size(), 2u);  // nothing after the terminal event
    EXPECT_EQ(out[1].data, "[DONE]");
  }
  {
    // A clean event boundary without the terminal event is still a cut stream.
    SseParser p({}, done);
    std::vector<SseEvent> out;
    p.feed("data: a\n\n", out);
    EXPECT_EQ(p.finish(), SseStatus::Truncated);
    EXPECT_EQ(out.size(), 1u);
  }
}

TEST(SseParser, RetryAndLastIdAreStreamState) {
  SseParser p;
  std::vector<SseEvent> out;
  // Stream state updates even from a block that dispatches nothing: "id: b" sets the last id
  // without an event. A retry value too big for 64 bits is ignored, so 10 stays. total_bytes
  // counts every byte fed: 10 + 6 + 8 + 1 + 31 + 6 + 1 = 63.
  p.feed("retry: 10\nid: a\ndata: x\n\nretry: 99999999999999999999999\nid: b\n\n", out);
  EXPECT_EQ(p.retry_ms(), 10u);  // the overflowing value is ignored
  EXPECT_EQ(p.last_event_id(), "b");
  EXPECT_EQ(p.total_bytes(), 63u);
}

}  // namespace
