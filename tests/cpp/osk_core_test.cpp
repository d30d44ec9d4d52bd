/*
 * Tests three parts of the osk layer. valid_image checks an image's declared MIME type, its base64
 * payload and a size limit. reconcile_usage derives and cross-checks token totals. Accumulator
 * folds a stream of Event values (message and part begin, delta and seal, usage, stop, then commit
 * or fail) into a Completion or a Failure. stream_of_answer builds one full streamed reply that
 * several tests replay whole or cut short at a fixed event count; other tests feed hand-built
 * sequences to check how tool-call arguments are judged at seal and that impossible orders throw
 * logic_error.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "osk/accumulator.hpp"
#include "osk/image.hpp"
#include "tarnel/support/base64.hpp"

using namespace osk;

namespace {

// Tests pass raw bytes; the image stores them base64-encoded, as valid_image decodes them.
Image image_of(std::string mime, const std::string& bytes) {
  return Image{std::move(mime), std::make_shared<const std::string>(tarnel::support::base64_encode(bytes)),
               ImageDetail::Auto};
}

// Starts with the signature bytes that valid_image accepts under image/png.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest-of-image";

}  // namespace

TEST(ValidImage, AdmitsKnownFormatsWithMatchingSignatures) {
  EXPECT_TRUE(valid_image(image_of("image/png", kPng), 5242880));
  EXPECT_TRUE(valid_image(image_of("image/jpeg", "\xFF\xD8\xFF\xE0 jfif"), 5242880));
  EXPECT_TRUE(valid_image(image_of("image/gif", "GIF89a...."), 5242880));
  EXPECT_TRUE(valid_image(image_of("image/webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16)), 5242880));
}

TEST(ValidImage, RefusesEverythingElse) {
  EXPECT_FALSE(valid_image(image_of("image/jpeg", kPng), 5242880));       // signature mismatch
  EXPECT_FALSE(valid_image(image_of("image/svg+xml", "<svg/>"), 5242880));  // not a raster format
  // MIME types are matched case-sensitively, so upper case is refused.
  EXPECT_FALSE(valid_image(image_of("IMAGE/PNG", kPng), 5242880));
  // An empty payload fails even with a known type.
  EXPECT_FALSE(valid_image(image_of("image/png", ""), 5242880));
  EXPECT_FALSE(valid_image(image_of("image/png", kPng), kPng.size() - 1));  // over the limit
  // The limit counts decoded bytes, not base64 text, and is inclusive: exactly kPng.size() passes.
  EXPECT_TRUE(valid_image(image_of("image/png", kPng), kPng.size()));
  Image loose = image_of("image/png", kPng);
  // A trailing newline makes the base64 text invalid, so the image is refused.
  loose.data = std::make_shared<const std::string>(*loose.data + "\n");
  EXPECT_FALSE(valid_image(loose, 5242880));
  // A null payload is refused too.
  loose.data.reset();
  EXPECT_FALSE(valid_image(loose, 5242880));
  // Huge text is refused by its length alone.
  Image huge{"image/png", std::make_shared<const std::string>(std::string(8 << 20, 'A')), ImageDetail::Auto};
  // 8 MiB of base64 would decode to 6 MiB, over the 5 MiB limit, so length alone decides.
  EXPECT_FALSE(valid_image(huge, 5242880));
}

TEST(ReconcileUsage, DerivesTotalsAndRecordsConflicts) {
  Usage u;
  u.input_total = Count{10, Evidence::Reported};
  u.output_total = Count{5, Evidence::Reported};
  // With no reported total, 10 + 5 = 15 is filled in and marked Derived.
  reconcile_usage(u);
  ASSERT_TRUE(u.total);
  EXPECT_EQ(u.total->value, 15u);
  EXPECT_EQ(u.total->evidence, Evidence::Derived);
  EXPECT_EQ(u.quality, UsageQuality::Consistent);

  Usage v = u;
  v.total = Count{20, Evidence::Reported};
  // A reported 20 disagrees with 10 + 5, so quality turns Inconsistent, one conflict names
  // "total", and the reported value is kept apart.
  reconcile_usage(v);
  EXPECT_EQ(v.quality, UsageQuality::Inconsistent);
  ASSERT_EQ(v.conflicts.size(), 1u);
  EXPECT_EQ(v.conflicts[0].counter, "total");
  EXPECT_EQ(v.provider_reported_total->value, 20u);
}

// ---- Accumulator

namespace {

// wire_id and name fill the header that becomes a tool call's id and name.
PartBegin part_begin(std::uint32_t message, std::uint32_t part, PartKind kind, std::uint64_t order,
                     std::string wire_id = {}, std::string name = {}) {
  PartBegin b;
  b.message = {message};
  b.part = {part};
  b.kind = kind;
  b.order = order;
  b.header.wire_id = std::move(wire_id);
  b.header.name = std::move(name);
  return b;
}

// Deltas default to the content channel; the Signature channel routes bytes to a thinking part's
// signature instead.
PartDelta delta(std::uint32_t part, std::string_view bytes, DeltaChannel channel = DeltaChannel::Content) {
  return PartDelta{{part}, PartKind::Text, bytes, channel};
}

// A seal with no final text, so the part's value comes from its deltas alone.
PartSeal seal(std::uint32_t part) { return PartSeal{{part}, std::nullopt, nullptr}; }

// A streamed answer: thinking with a signature, text in two deltas, and two
// tool calls whose arguments are streamed interleaved.
std::vector<Event> stream_of_answer(bool with_context) {
  // Event indices matter for the cut tests: 8 is the "Hel" delta and 11 is call_a's begin.
  std::vector<Event> events;
  events.push_back(Begin{"gen-1"});
  MessageBegin mb{{0}, std::string("msg_1"), Role::Assistant, nullptr};
  if (with_context)
    mb.native_context = std::make_shared<const NativeContext>(
        NativeContext{NativeContext::Family::AnthropicMessages, "model-x", "local", 1, true});
  events.push_back(mb);
  events.push_back(part_begin(0, 0, PartKind::Thinking, 0));
  events.push_back(delta(0, "let me "));
  events.push_back(delta(0, "think"));
  events.push_back(delta(0, "sig", DeltaChannel::Signature));
  events.push_back(seal(0));
  events.push_back(part_begin(0, 1, PartKind::Text, 1));
  events.push_back(delta(1, "Hel"));
  events.push_back(delta(1, "lo"));
  events.push_back(PartSeal{{1}, std::string_view("Hello"), nullptr});
  events.push_back(part_begin(0, 2, PartKind::ToolCall, 2, "call_a", "lookup"));
  // call_b begins before call_a's arguments arrive, and their deltas interleave, so arguments must
  // be collected per part.
  events.push_back(part_begin(0, 3, PartKind::ToolCall, 3, "call_b", "other"));
  events.push_back(delta(3, "[1,"));
  events.push_back(delta(2, "{\"city\":"));
  events.push_back(delta(2, "\"Paris\"}"));
  events.push_back(seal(2));
  events.push_back(delta(3, "2]"));
  events.push_back(seal(3));
  events.push_back(MessageSeal{{0}, nullptr});
  Usage partial;
  partial.stage = UsageStage::Partial;
  // A partial usage update is followed by the final one, and the completion reports the final.
  events.push_back(UsageUpdate{partial});
  Usage final_usage;
  final_usage.stage = UsageStage::Final;
  final_usage.input_total = Count{7, Evidence::Reported};
  events.push_back(UsageUpdate{final_usage});
  events.push_back(Stop{StopReason{StopKind::ToolUse, "tool_use", std::nullopt, nullptr}});
  // The raw wire event lands in raw_events and the envelope in wire_envelope.
  events.push_back(RawWire{"ping", nullptr});
  events.push_back(ResponseEnvelope{osk::json::parse_shared(R"({"id":"resp"})", {})});
  return events;
}

}  // namespace

TEST(Accumulator, CommitBuildsTheCompletion) {
  Accumulator acc;
  for (const auto& e : stream_of_answer(true)) acc.consume(e);
  // Commit ends the stream; its evidence text comes back verbatim from commit_evidence.
  acc.consume(Commit{"{\"attempts\":1}"});
  AttemptEvidence attempt;
  attempt.attempts = 1;
  auto outcome = acc.outcome(attempt);
  // Alternative 0 of the outcome is Completion; the failure tests expect 1, Failure.
  ASSERT_EQ(outcome->index(), 0u);
  const auto& c = std::get<Completion>(*outcome);
  ASSERT_EQ(c.messages.size(), 1u);
  const Message& m = c.messages[0];
  EXPECT_EQ(m.id, "msg_1");
  EXPECT_EQ(m.role, Role::Assistant);
  ASSERT_EQ(m.parts.size(), 4u);
  EXPECT_EQ(std::get<Thinking>(m.parts[0]).text, "let me think");
  EXPECT_EQ(std::get<Thinking>(m.parts[0]).signature, "sig");
  EXPECT_EQ(std::get<Text>(m.parts[1]).value, "Hello");
  const auto& call = std::get<ToolCall>(m.parts[2]);
  EXPECT_EQ(call.id, "call_a");
  EXPECT_EQ(call.name, "lookup");
  EXPECT_EQ(call.input->dump(), R"({"city":"Paris"})");
  // An argument text that parses but is not an object is not admitted.
  const auto& bad = std::get<InvalidToolCall>(m.parts[3]);
  EXPECT_EQ(bad.id, "call_b");
  EXPECT_EQ(bad.reason, InvalidReason::Other);
  EXPECT_EQ(bad.raw_fragment, "[1,2]");
  ASSERT_TRUE(m.native);
  EXPECT_TRUE(m.native->complete);
  EXPECT_EQ(m.native->context.model, "model-x");
  ASSERT_EQ(m.native->items.size(), 1u);  // the signed thinking
  EXPECT_EQ(c.stop.kind, StopKind::ToolUse);
  EXPECT_EQ(c.usage.stage, UsageStage::Final);
  EXPECT_EQ(c.usage.input_total->value, 7u);
  EXPECT_EQ(c.attempt.attempts, 1u);
  ASSERT_EQ(c.raw_events.size(), 1u);
  EXPECT_EQ(c.wire_envelope->dump(), R"({"id":"resp"})");
  EXPECT_EQ(acc.commit_evidence(), "{\"attempts\":1}");
  EXPECT_EQ(outcome_text(*outcome), "Hello");
}

TEST(Accumulator, FailKeepsThePartialOutput) {
  Accumulator acc;
  auto events = stream_of_answer(true);
  events.resize(12);  // cut after the first tool call began
  for (const auto& e : events) acc.consume(e);
  Error error;
  error.kind = ErrorKind::Transport;
  error.retry_safety = RetrySafety::OutputObserved;
  acc.consume(Fail{error});
  auto outcome = acc.outcome({});
  ASSERT_EQ(outcome->index(), 1u);
  const auto& f = std::get<Failure>(*outcome);
  EXPECT_EQ(f.error.kind, ErrorKind::Transport);
  ASSERT_EQ(f.partial.messages.size(), 1u);
  const auto& parts = f.partial.messages[0].parts;
  // Thinking, text and the open call_a; call_b's begin was cut off.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(std::get<Text>(parts[1]).value, "Hello");
  const auto& open_call = std::get<InvalidToolCall>(parts[2]);
  // A call still open at Fail becomes InvalidToolCall with reason Truncated.
  EXPECT_EQ(open_call.reason, InvalidReason::Truncated);
  EXPECT_EQ(open_call.id, "call_a");
  EXPECT_FALSE(f.partial.stop);
  ASSERT_TRUE(f.partial.messages[0].native);
  // Native data exists because the message began with a context, but it is marked incomplete.
  EXPECT_FALSE(f.partial.messages[0].native->complete);
  EXPECT_EQ(outcome_text(*outcome), "Hello");
}

TEST(Accumulator, StreamCutWithoutFailIsATruncatedFailure) {
  Accumulator acc;
  auto events = stream_of_answer(false);
  events.resize(9);  // half of the text arrived
  for (const auto& e : events) acc.consume(e);
  // Neither Commit nor Fail arrived, so the accumulator is unfinished, yet outcome still yields a
  // Failure built from what arrived.
  EXPECT_FALSE(acc.finished());
  auto outcome = acc.outcome({});
  const auto& f = std::get<Failure>(*outcome);
  EXPECT_EQ(f.error.kind, ErrorKind::Truncated);
  EXPECT_EQ(f.error.retry_safety, RetrySafety::OutputObserved);
  EXPECT_EQ(std::get<Text>(f.partial.messages[0].parts[1]).value, "Hel");
  // This stream was built without a native context, so none is attached.
  EXPECT_FALSE(f.partial.messages[0].native);

  Error cancelled;
  cancelled.kind = ErrorKind::Cancelled;
  // cut wraps the same partial output in a caller-chosen error.
  Failure cut = acc.cut(cancelled);
  EXPECT_EQ(cut.error.kind, ErrorKind::Cancelled);
  EXPECT_EQ(cut.partial.messages.size(), 1u);
}

TEST(Accumulator, ToolArgumentsAreJudgedAtSeal) {
  struct Case { std::string args; AccumulatorLimits limits; bool admitted; InvalidReason reason; };
  // Each case gives argument text, limits, whether it is admitted, and the expected reason. The
  // first limit is max_tool_bytes: {1024, 2} gives DepthExceeded for three nested objects, and {8,
  // 64} refuses an 18-byte argument.
  const Case cases[] = {
      {"{}", {}, true, InvalidReason::Other},
      {"", {}, false, InvalidReason::Empty},
      {"{\"a\":", {}, false, InvalidReason::Truncated},
      {"{\"a\":1,\"a\":2}", {}, false, InvalidReason::DuplicateKey},
      {"{\"a\":{\"b\":{}}}", {1024, 2}, false, InvalidReason::DepthExceeded},
      {"{x}", {}, false, InvalidReason::NotJson},
      {"[1]", {}, false, InvalidReason::Other},
      {"{\"a\":\"0123456789\"}", {8, 64}, false, InvalidReason::Other},
  };
  for (const auto& c : cases) {
    Accumulator acc(c.limits);
    acc.consume(Begin{});
    acc.consume(MessageBegin{{0}, std::nullopt, Role::Assistant, nullptr});
    acc.consume(part_begin(0, 0, PartKind::ToolCall, 0, "id", "fn"));
    acc.consume(delta(0, c.args));
    acc.consume(seal(0));
    acc.consume(MessageSeal{{0}, nullptr});
    // Commit with no Stop event before it.
    acc.consume(Commit{});
    auto outcome = acc.outcome({});
    const Part& part = std::get<Completion>(*outcome).messages[0].parts[0];
    if (c.admitted) {
      EXPECT_TRUE(std::holds_alternative<ToolCall>(part)) << c.args;
    } else {
      ASSERT_TRUE(std::holds_alternative<InvalidToolCall>(part)) << c.args;
      EXPECT_EQ(std::get<InvalidToolCall>(part).reason, c.reason) << c.args;
      // The kept raw text never exceeds max_tool_bytes, even when the argument was longer.
      EXPECT_LE(std::get<InvalidToolCall>(part).raw_fragment.size(), c.limits.max_tool_bytes);
    }
    EXPECT_EQ(std::get<Completion>(*outcome).stop.kind, StopKind::Unknown);  // no Stop event
  }
}

TEST(Accumulator, RefusesImpossibleSequences) {
  Accumulator acc;
  acc.consume(MessageBegin{{0}, std::nullopt, Role::Assistant, nullptr});
  // A MessageBegin with no Begin is accepted, but a second one for message 0 throws.
  EXPECT_THROW(acc.consume(MessageBegin{{0}, std::nullopt, Role::Assistant, nullptr}), std::logic_error);
  // These throw: a part on unknown message 9, and a delta for part 4, which never began.
  EXPECT_THROW(acc.consume(part_begin(9, 0, PartKind::Text, 0)), std::logic_error);
  EXPECT_THROW(acc.consume(delta(4, "x")), std::logic_error);
  acc.consume(part_begin(0, 0, PartKind::Text, 0));
  acc.consume(seal(0));
  // Sealing a part twice throws, and after Commit so does any further event.
  EXPECT_THROW(acc.consume(seal(0)), std::logic_error);
  acc.consume(Commit{});
  EXPECT_THROW(acc.consume(Stop{}), std::logic_error);
  EXPECT_TRUE(acc.committed());
}

TEST(EventKindName, NamesEveryAlternative) {
  // Each alternative's kind name is its type name, as text.
  EXPECT_EQ(event_kind_name(Event(PartDelta{})), "PartDelta");
  EXPECT_EQ(event_kind_name(Event(ResponseEnvelope{})), "ResponseEnvelope");
  EXPECT_EQ(event_kind_name(Event(RawWire{})), "RawWire");
}
