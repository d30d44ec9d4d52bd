// Server-sent-event stream parser (the WHATWG event-stream rules) as a pure
// state machine: bytes in, events out, no I/O and no clock.
//
// The parser works on bytes and never re-encodes them: line terminators are
// ASCII, so a chunk boundary inside a UTF-8 sequence is harmless, and judging
// the payload's UTF-8 is left to the decoder that understands it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osk/transport/options.hpp"

namespace osk::transport {

struct SseEvent {
  std::string type = "message";  // the `event` field, "message" when absent
  std::string data;              // `data` lines joined by LF
  std::string last_event_id;     // the stream's last `id` at dispatch time
  std::optional<std::uint64_t> retry_ms;  // a `retry` field seen in this event

  bool operator==(const SseEvent&) const = default;
};

enum class SseStatus : std::uint8_t {
  Ok,
  LineTooLong,    // one line exceeds max_line_bytes
  EventTooLarge,  // one event's type, id and data exceed max_event_bytes
  TotalTooLarge,  // the stream exceeds max_total_bytes
  Truncated,      // the stream ended inside a line or event, or before its terminal event
};

const char* to_string(SseStatus status) noexcept;

class SseParser {
 public:
  // `is_terminal`, when given, marks the event that ends the stream properly
  // (for example a `[DONE]` data line); events after it are dropped, and a
  // stream that ends without one is Truncated.
  explicit SseParser(SseLimits limits = {}, std::function<bool(const SseEvent&)> is_terminal = {});

  // Consumes the next bytes of the stream and appends the events they
  // complete to `out`. After a non-Ok status the parser stays failed and
  // ignores further input.
  SseStatus feed(std::string_view bytes, std::vector<SseEvent>& out);

  // The end of the stream. Ok when the stream ended on an event boundary
  // (and after the terminal event, when one is expected).
  SseStatus finish();

  SseStatus status() const noexcept { return status_; }
  bool terminated() const noexcept { return terminated_; }
  const std::string& last_event_id() const noexcept { return last_event_id_; }
  // The reconnection time from the most recent valid `retry` field.
  std::optional<std::uint64_t> retry_ms() const noexcept { return retry_ms_; }
  std::uint64_t total_bytes() const noexcept { return total_; }

 private:
  SseStatus fail(SseStatus s) { return status_ = s; }
  SseStatus process_line(std::string_view line, std::vector<SseEvent>& out);
  SseStatus dispatch(std::vector<SseEvent>& out);
  std::uint64_t event_bytes() const noexcept;

  SseLimits limits_;
  std::function<bool(const SseEvent&)> is_terminal_;
  SseStatus status_ = SseStatus::Ok;
  std::uint64_t total_ = 0;
  std::size_t bom_seen_ = 0;   // bytes of a leading BOM matched so far
  bool bom_done_ = false;
  bool after_cr_ = false;      // the last byte was CR: a following LF belongs to it
  bool terminated_ = false;
  std::string line_;           // the unterminated line so far
  std::string type_;           // the event being built
  std::string data_;
  bool has_data_ = false;
  bool in_event_ = false;      // a field line arrived since the last blank line
  std::optional<std::uint64_t> event_retry_;
  std::string last_event_id_;
  std::optional<std::uint64_t> retry_ms_;
};

}  // namespace osk::transport
