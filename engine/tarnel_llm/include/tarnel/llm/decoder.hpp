// Response decoders of the five provider families: pure state machines that
// turn a 2xx response (one JSON body, or its server-sent events) into the
// portable stream events, in this order:
//
//   Begin, MessageBegin, (PartBegin, PartDelta*, PartSeal)*, MessageSeal,
//   UsageUpdate, Stop, ResponseEnvelope, then Commit or Fail
//
// In a stream the parts of parallel tool calls may overlap, their deltas
// alternating. Every PartSeal carries the part's whole content as its
// snapshot, so an observer can take a part's final text without joining its
// deltas.
//
// RawWire events (vendor events the decoder does not know) may come anywhere
// after Begin. A decoder does no I/O and reads no clock; the dispatcher feeds
// it and decides the commit evidence. An exception thrown by the sink passes
// through unchanged and leaves the decoder unusable.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "osk/configuration/runtime_policy.hpp"
#include "osk/events.hpp"
#include "osk/json/document.hpp"
#include "osk/options.hpp"
#include "osk/transport/sse.hpp"
#include "tarnel/support/secret.hpp"

namespace tarnel::llm {

struct DecoderOptions {
  // "openai.chat", "anthropic.messages", "openai.responses",
  // "google.generate" or "google.interactions".
  std::string family;
  // Begin::generation.
  std::string generation;
  // Attached to the message by families that return native replay data
  // (signed thinking, encrypted reasoning, thought signatures); may be null.
  std::shared_ptr<const osk::NativeContext> native_context;
  // Classifies vendor error codes met inside a response; null: the built-in
  // policy.
  std::shared_ptr<const osk::configuration::RuntimePolicy> policy;
  // Values scrubbed from vendor texts (the key, header values).
  std::vector<support::SecretString> secrets;
  // Bounds on each JSON body or event payload.
  osk::json::Limits json_limits{16777216, 128};
  // Bounds on what the response builds: parts, content bytes (every part and
  // channel together) and the argument bytes of one tool call. Past one, the
  // response fails with ResourceLimit, keeping the output within them.
  osk::SemanticLimits limits;
};

class ResponseDecoder {
 public:
  virtual ~ResponseDecoder() = default;

  // Emits Begin. Called once, when a 2xx head arrived and before any input.
  virtual void begin() = 0;
  // Collect mode: the whole body.
  virtual void decode_body(std::string_view body) = 0;
  // Stream mode: the next event of the stream.
  virtual void decode_event(const osk::transport::SseEvent& event) = 0;
  // The input ended. Emits Commit with `evidence` when the response was
  // complete, else Fail (Truncated). Nothing when already ended.
  virtual void finish(std::string_view evidence) = 0;
  // The exchange failed for a reason outside the response (transport, byte
  // limits, cancellation, deadline): emits Fail with `error`, keeping the
  // output so far. Nothing when already ended.
  virtual void fail(osk::Error error) = 0;

  // Commit or Fail was emitted; further input is ignored.
  virtual bool ended() const noexcept = 0;
  // The response's terminal event or body was seen: only finish() remains.
  virtual bool complete() const noexcept = 0;
  // Some part of the answer (a message) was emitted.
  virtual bool output_observed() const noexcept = 0;
};

// Throws std::invalid_argument for an unknown family.
std::unique_ptr<ResponseDecoder> make_response_decoder(DecoderOptions options, osk::EventSink sink);

// The predicate for SseParser that marks the family's terminal event, so the
// parser reports a stream cut before it as Truncated.
std::function<bool(const osk::transport::SseEvent&)> sse_terminal_predicate(std::string_view family);

}  // namespace tarnel::llm
