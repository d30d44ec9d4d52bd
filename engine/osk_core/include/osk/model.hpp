// The portable provider model: messages made of typed parts, usage, errors,
// stop reasons and the outcome of one provider call. Plain value records;
// JSON payloads and native data are immutable and shared, never copied.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "osk/enums.hpp"
#include "osk/json/document.hpp"
#include "osk/native.hpp"

namespace osk {

// ---- Parts (the Part variant's alternative order is part of the interface).

struct Text {
  std::string value;
};

struct Refusal {
  std::string text;
  std::string raw_code;
};

struct ToolCall {
  std::string id;
  std::string name;
  ToolCallKind kind = ToolCallKind::ClientExecuted;
  json::SharedDocument input;
  std::string wire_type;
  json::SharedDocument wire_metadata;
};

// A tool call whose input was not admitted; `reason` says why.
struct InvalidToolCall {
  std::string id;
  std::string name;
  ToolCallKind kind = ToolCallKind::ClientExecuted;
  std::string raw_fragment;
  InvalidReason reason = InvalidReason::Other;
  std::string wire_type;
  json::SharedDocument wire_metadata;
};

struct Thinking {
  std::string text;
  std::optional<std::string> signature;
};

struct RedactedThinking {
  std::string data;
};

struct ServerToolResult {
  std::string tool_use_id;
  std::string wire_type;
  json::SharedDocument content;
};

struct ToolResultHostMetadata {
  std::string name;
  std::string status;
  bool retryable = false;
  bool effect_uncertain = false;
};

struct ToolResult {
  std::string tool_use_id;
  std::string content;
  bool is_error = false;
  std::optional<ToolResultHostMetadata> host;
};

struct Reasoning {
  std::string id;
  std::vector<std::string> summary;
  std::optional<std::string> encrypted_content;
  std::optional<std::string> status;
  std::vector<std::string> content;
};

struct Opaque {
  std::string wire_type;
  json::SharedDocument wire_metadata;
};

// An inline image: base64 text without any data-URL prefix.
struct Image {
  std::string mime;
  std::shared_ptr<const std::string> data;
  ImageDetail detail = ImageDetail::Auto;
};

struct Thought {
  std::vector<std::string> summary;
  std::optional<std::string> signature;
};

using Part = std::variant<Text, Refusal, ToolCall, InvalidToolCall, Thinking, RedactedThinking, ServerToolResult,
                          ToolResult, Reasoning, Opaque, Image, Thought>;

// ---- Messages.

// Native replay data of one turn: the context it was produced in and the
// native-only parts (signed or redacted thinking, encrypted reasoning,
// thought signatures) in message order.
struct NativeReplay {
  NativeContext context;
  std::vector<Part> items;
  bool complete = false;  // every part sealed and the response committed
};

struct Message {
  std::string id;
  Role role = Role::Assistant;
  std::vector<Part> parts;
  std::shared_ptr<const NativeReplay> native;
  json::SharedDocument wire_output;
};

// ---- Usage, errors, stop reasons.

struct Count {
  std::uint64_t value = 0;
  Evidence evidence = Evidence::Reported;
};

struct UsageConflict {
  std::string counter;
  std::string detail;
};

struct Usage {
  std::optional<Count> input_total;
  std::optional<Count> output_total;
  std::optional<Count> total;
  std::optional<Count> provider_reported_total;
  std::optional<Count> input_uncached;
  std::optional<Count> cache_read;
  std::optional<Count> cache_write;
  std::optional<Count> reasoning;
  std::map<std::string, Count> extra;  // dotted vendor field names
  UsageStage stage = UsageStage::Missing;
  UsageQuality quality = UsageQuality::Consistent;
  std::vector<UsageConflict> conflicts;
};

// Fills what the vendor left out: a missing total becomes input + output
// (Derived); a reported total that disagrees with input + output is kept as
// `provider_reported_total` and recorded as a conflict (Inconsistent).
void reconcile_usage(Usage& usage);

struct AttemptEvidence {
  bool request_may_have_left = false;
  std::int64_t request_body_bytes = 0;
  bool response_head_seen = false;
  std::uint32_t transport_internal_resends = 0;
  std::uint32_t attempts = 0;
  bool prior_usage_unknown = false;
};

struct Error {
  ErrorKind kind = ErrorKind::InvalidConfig;
  std::string safe_message;
  RetryClass retry_class = RetryClass::Never;
  RetrySafety retry_safety = RetrySafety::NotSent;
  std::int32_t http_status = 0;
  std::string vendor_code;
  std::optional<std::int64_t> retry_after_ms;
  AttemptEvidence attempt;
};

// An error with no vendor detail: its kind, its safe message, how far the
// request got and whether it may be retried.
Error make_error(ErrorKind kind, std::string safe_message, RetrySafety retry_safety = RetrySafety::NotSent,
                 RetryClass retry_class = RetryClass::Never);

struct StopReason {
  StopKind kind = StopKind::EndTurn;
  std::string raw;
  std::optional<std::string> sequence;
  json::SharedDocument details;
};

struct RawWire {
  std::string type;
  json::SharedDocument payload;
};

// ---- Outcomes.

struct Completion {
  std::vector<Message> messages;
  StopReason stop;
  Usage usage;
  json::SharedDocument wire_envelope;
  AttemptEvidence attempt;
  std::vector<RawWire> raw_events;
};

struct PartialCompletion {
  std::vector<Message> messages;
  Usage usage;
  std::optional<StopReason> stop;
  json::SharedDocument wire_envelope;
  std::vector<RawWire> raw_events;
};

struct Failure {
  Error error;
  PartialCompletion partial;
};

// Index 0: completion, index 1: failure. Held only as SharedOutcome and never
// changed once made. A class rather than an alias so that it can be declared
// ahead (`struct Outcome;`) by headers that only pass it on.
struct Outcome : std::variant<Completion, Failure> {
  using variant::variant;
};
using SharedOutcome = std::shared_ptr<const Outcome>;

// The output an outcome carries: the completion's messages, or the partial
// messages that arrived before a failure.
const std::vector<Message>& outcome_messages(const Outcome& outcome) noexcept;
const Usage& outcome_usage(const Outcome& outcome) noexcept;
// Concatenated Text parts of outcome_messages(), without separators.
std::string outcome_text(const Outcome& outcome);

}  // namespace osk
