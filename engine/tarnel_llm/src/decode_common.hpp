// Machinery shared by the family response decoders. Internal to tarnel_llm.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osk/json/document.hpp"
#include "osk/runtime/http_errors.hpp"
#include "tarnel/json.hpp"
#include "tarnel/llm/decoder.hpp"

namespace tarnel::llm::detail {

using osk::json::Value;

// Thrown inside a decoder for input no well-behaved service sends; the
// decoder turns it into a ProtocolCorrupt failure.
struct ProtocolError {
  std::string message;
};
[[noreturn]] void corrupt(std::string message);

// Thrown inside a decoder when the response outgrows one of its limits; the
// decoder turns it into a ResourceLimit failure.
struct LimitExceeded {
  std::string message;
};
[[noreturn]] void over_limit(std::string message);

// Parses a wire payload under `limits`. Lone surrogate escapes become U+FFFD
// first (vendors cut UTF-16 pairs); a payload past the limits exceeds them,
// anything else the strict parser refuses is a protocol error.
osk::json::SharedDocument parse_wire(std::string_view text, const osk::json::Limits& limits);

// A JSON value as a document of its own.
osk::json::SharedDocument subdocument(const Value& value);
// An object's members except `skip`, as a document.
osk::json::SharedDocument object_without(const Value& object, std::initializer_list<std::string_view> skip);

// Member access that treats a missing or mistyped member as absent.
std::string_view str(const Value* object, std::string_view key);
const Value* obj(const Value* object, std::string_view key);
const Value* arr(const Value* object, std::string_view key);
std::optional<std::uint64_t> count(const Value* object, std::string_view key);
// A string member; nullopt when it is missing or not a string (empty is a value).
std::optional<std::string_view> opt_str(const Value* object, std::string_view key);

// Usage helpers: a reported count, and every numeric member of `object` not
// in `mapped` as `extra[<prefix><key>]`, nested objects as dotted names.
void set_count(std::optional<osk::Count>& slot, std::optional<std::uint64_t> value,
               osk::Evidence evidence = osk::Evidence::Reported);
void collect_extra(osk::Usage& usage, const Value& object, std::string_view prefix,
                   const std::vector<std::string_view>& mapped);
// The OpenAI usage object: <input>, <output>, total_tokens,
// <input>_details.cached_tokens and <output>_details.reasoning_tokens.
void openai_usage(osk::Usage& usage, const Value& object, std::string_view input_name, std::string_view output_name);
// Gemini's usage under the names of one of its APIs: thoughts count apart
// from the output and tool-use prompts apart from the input, and the
// portable totals include them (so those sums are Derived).
struct GeminiUsageKeys {
  std::string_view input, tool_input, cached, output, thoughts, total;
};
void gemini_usage(osk::Usage& usage, const Value& object, const GeminiUsageKeys& keys);
// The code and message of a vendor error object.
osk::runtime::VendorError vendor_error_of(const Value& value);
// A tool call's argument text as JSON; an empty object when it is not JSON.
json arguments_json(std::string_view text);
// Stage Final and reconcile_usage.
void finalize_usage(osk::Usage& usage);

osk::StopReason stop_reason(osk::StopKind kind, std::string_view raw);

// The common half of a decoder: the event emitter and the life cycle. A
// family implements body() and event().
class DecoderBase : public ResponseDecoder {
 public:
  DecoderBase(DecoderOptions options, osk::EventSink sink);

  void begin() final;
  void decode_body(std::string_view body) final;
  void decode_event(const osk::transport::SseEvent& event) final;
  void finish(std::string_view evidence) final;
  void fail(osk::Error error) final;
  bool ended() const noexcept final { return state_ == State::Ended; }
  bool complete() const noexcept final { return state_ == State::Complete; }
  bool output_observed() const noexcept final { return message_open_ || message_sealed_; }

 protected:
  // One collected body, parsed.
  virtual void body(const Value& root) = 0;
  // One stream event; `type` is the SSE event name ("message" when unnamed).
  virtual void event(std::string_view type, std::string_view data) = 0;

  // What a stream sent of one part, kept to rebuild the vendor's message.
  struct PartRecord {
    osk::PartKind kind;
    osk::PartHeader header;
    std::string content;
    std::optional<std::string> signature;
    osk::json::SharedDocument metadata;
  };
  // Stream mode: the vendor's message (MessageSeal::wire_output) rebuilt
  // from the parts, for families whose events never carry it whole; null
  // for none.
  virtual json stream_wire_output(const std::vector<PartRecord>&) const { return nullptr; }

  const DecoderOptions& options() const noexcept { return options_; }
  bool streaming() const noexcept { return recording_; }
  osk::json::SharedDocument parse(std::string_view text) const { return parse_wire(text, options_.json_limits); }

  // ---- Emitting. Parts belong to the one message of the response.
  void open_message(std::optional<std::string> vendor_id, bool native);
  bool message_open() const noexcept { return message_open_; }
  std::uint32_t open_part(osk::PartKind kind, osk::PartHeader header = {});
  void delta(std::uint32_t part, std::string_view bytes, osk::DeltaChannel channel = osk::DeltaChannel::Content);
  void seal(std::uint32_t part, osk::json::SharedDocument metadata = nullptr,
            std::optional<std::string_view> snapshot = std::nullopt);
  bool part_open(std::uint32_t part) const noexcept;
  // A whole part at once: begin, one delta when `content` is not empty, seal.
  void whole_part(osk::PartKind kind, osk::PartHeader header, std::string_view content,
                  osk::json::SharedDocument metadata = nullptr, std::optional<std::string_view> signature = {});
  void raw(std::string type, osk::json::SharedDocument payload);
  // For streams that send one part at a time: the open part for `key`, after
  // sealing the part of another key. A key that comes back after its part
  // was sealed is a protocol error.
  std::uint32_t current_part(osk::PartKind kind, const std::string& key, osk::PartHeader header = {});
  void seal_current(osk::json::SharedDocument metadata = nullptr, std::optional<std::string_view> snapshot = {});
  const std::string* current_key() const noexcept { return current_ ? &current_->first : nullptr; }
  // For streams whose parts overlap (parallel tool calls whose pieces
  // alternate, each naming its call): the part for `key`, opened on first
  // use. It stays open whatever other parts arrive, until end_keyed(key) or
  // the response's end. A key that comes back after its part ended is a
  // protocol error.
  std::uint32_t keyed_part(osk::PartKind kind, const std::string& key, osk::PartHeader header = {});
  void end_keyed(const std::string& key, osk::json::SharedDocument metadata = nullptr,
                 std::optional<std::string_view> snapshot = {});
  bool keyed_open(const std::string& key) const { return keyed_.count(key) > 0; }
  // Usage and the stop reason known so far (streams report them across chunks).
  osk::Usage& usage() noexcept { return usage_; }
  void set_stop(osk::StopReason stop) { stop_ = std::move(stop); }
  const std::optional<osk::StopReason>& stop() const noexcept { return stop_; }

  // The response is whole: seals what is open, then MessageSeal,
  // UsageUpdate (Final), Stop, ResponseEnvelope. finish() commits.
  void complete_response(osk::json::SharedDocument wire_output, osk::json::SharedDocument envelope);
  // The vendor reported an error inside the response.
  void vendor_failure(const osk::runtime::VendorError& vendor);

 private:
  enum class State { Fresh, Open, Complete, Ended };
  struct OpenPart {
    std::uint32_t id;
    osk::PartKind kind;
    std::string content;  // the Content channel so far, for the seal's snapshot
  };

  void emit(const osk::Event& event);
  bool key_finished(const std::string& key) const;
  void end_with(osk::Error error);
  void protocol_failure(const std::string& message);
  void limit_failure(const std::string& message);
  // Refuses a change that would leave `part` with `part_bytes` of content
  // and the response with `total_bytes`, past the semantic limits.
  void check_content(const OpenPart& part, std::uint64_t part_bytes, std::uint64_t total_bytes) const;
  osk::Error stream_error(osk::ErrorKind kind, std::string_view message) const;
  std::vector<std::string_view> secrets() const;

  DecoderOptions options_;
  osk::EventSink sink_;
  State state_ = State::Fresh;
  bool message_open_ = false;
  bool message_sealed_ = false;
  std::uint32_t next_part_ = 0;
  std::uint64_t next_order_ = 0;
  std::vector<OpenPart> open_parts_;  // in the order they began
  std::uint64_t content_bytes_ = 0;  // every delta and snapshot byte kept
  osk::Usage usage_;
  bool usage_seen_ = false;
  std::optional<osk::StopReason> stop_;
  std::optional<std::pair<std::string, std::uint32_t>> current_;
  bool recording_ = false;  // stream mode: parts are kept for the wire output
  std::vector<PartRecord> records_;  // by part id
  std::vector<std::string> finished_keys_;  // of current and keyed parts alike
  std::map<std::string, std::uint32_t> keyed_;  // open keyed parts

 protected:
  // Set by families when a usage report arrived.
  void usage_reported() noexcept { usage_seen_ = true; }
};

// `"<key>":"<value>"` (or `"<key>": "<value>"`) in an event's JSON text; an
// empty `value` matches any value. Stream-end rules use it to see a terminal
// event without parsing the payload.
bool sse_has_member(std::string_view data, std::string_view key, std::string_view value);

// Each family's decoder factory and stream-end rule (the SSE event after
// which the response is complete), in its decode_<family>.cpp.
std::unique_ptr<ResponseDecoder> make_openai_chat_decoder(DecoderOptions options, osk::EventSink sink);
std::unique_ptr<ResponseDecoder> make_anthropic_messages_decoder(DecoderOptions options, osk::EventSink sink);
std::unique_ptr<ResponseDecoder> make_openai_responses_decoder(DecoderOptions options, osk::EventSink sink);
std::unique_ptr<ResponseDecoder> make_google_generate_decoder(DecoderOptions options, osk::EventSink sink);
std::unique_ptr<ResponseDecoder> make_google_interactions_decoder(DecoderOptions options, osk::EventSink sink);
bool openai_chat_stream_ends(const osk::transport::SseEvent& e);
bool anthropic_messages_stream_ends(const osk::transport::SseEvent& e);
bool openai_responses_stream_ends(const osk::transport::SseEvent& e);
bool google_generate_stream_ends(const osk::transport::SseEvent& e);
bool google_interactions_stream_ends(const osk::transport::SseEvent& e);

}  // namespace tarnel::llm::detail
