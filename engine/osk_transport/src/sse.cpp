/*
 * Parses a server-sent event stream incrementally. feed accepts byte slices cut anywhere, joins
 * lines split across calls in line_, and on each blank line emits the pending fields as an event
 * into the caller's vector. Once status_ is no longer Ok, feed and finish return it unchanged. An
 * optional terminal predicate suppresses every event after the one it matches. finish reports
 * Truncated if the stream stopped mid-event or before that terminal event.
 */
#include "osk/transport/sse.hpp"

#include <limits>

namespace osk::transport {
namespace {
constexpr std::string_view kBom = "\xEF\xBB\xBF";
}

const char* to_string(SseStatus status) noexcept {
  switch (status) {
    case SseStatus::Ok: return "ok";
    case SseStatus::LineTooLong: return "event-stream line too long";
    case SseStatus::EventTooLarge: return "event-stream event too large";
    case SseStatus::TotalTooLarge: return "event stream too large";
    case SseStatus::Truncated: return "event stream truncated";
  }
  return "unknown";
}

SseParser::SseParser(SseLimits limits, std::function<bool(const SseEvent&)> is_terminal)
    : limits_(limits), is_terminal_(std::move(is_terminal)) {}

// last_event_id_ counts toward max_event_bytes even though it persists across events.
std::uint64_t SseParser::event_bytes() const noexcept {
  return type_.size() + data_.size() + last_event_id_.size();
}

SseStatus SseParser::feed(std::string_view bytes, std::vector<SseEvent>& out) {
  if (status_ != SseStatus::Ok) return status_;
  // Compares against the remaining room, so nothing can overflow. With a maximum of 100 and total_
  // at 90, a 20-byte slice fails because 20 > 10.
  if (bytes.size() > limits_.max_total_bytes - std::min(total_, limits_.max_total_bytes))
    return fail(SseStatus::TotalTooLarge);
  total_ += bytes.size();

  // A leading byte-order mark is dropped, even when it arrives split.
  while (!bom_done_ && !bytes.empty()) {
    // bom_seen_ carries a partial match across calls, for example two bytes at the end of one
    // slice and the third at the start of the next.
    if (bytes.front() == kBom[bom_seen_]) {
      bytes.remove_prefix(1);
      if (++bom_seen_ == kBom.size()) bom_done_ = true;
    } else {
      // Not a BOM after all: the matched prefix was ordinary content.
      bom_done_ = true;
      // line_ is still empty here. The byte that broke the match is not consumed and is parsed
      // next.
      line_.assign(kBom.substr(0, bom_seen_));
    }
  }

  while (!bytes.empty()) {
    // A CR that ended the previous slice may be half of a CRLF. Skipping the LF keeps it from
    // ending an empty line, which would dispatch.
    if (after_cr_) {
      after_cr_ = false;
      if (bytes.front() == '\n') {
        bytes.remove_prefix(1);
        continue;
      }
    }
    auto end = bytes.find_first_of("\r\n");
    if (end == std::string_view::npos) {
      if (line_.size() + bytes.size() > limits_.max_line_bytes) return fail(SseStatus::LineTooLong);
      line_.append(bytes);
      return status_;
    }
    if (line_.size() + end > limits_.max_line_bytes) return fail(SseStatus::LineTooLong);
    after_cr_ = bytes[end] == '\r';
    SseStatus s;
    // A line that lies wholly inside this slice is parsed in place, without copying.
    if (line_.empty()) {
      s = process_line(bytes.substr(0, end), out);
    } else {
      line_.append(bytes.substr(0, end));
      s = process_line(line_, out);
      line_.clear();
    }
    if (s != SseStatus::Ok) return fail(s);
    // Drops the line and one terminator byte. The LF of a CRLF is handled through after_cr_.
    bytes.remove_prefix(end + 1);
  }
  return status_;
}

SseStatus SseParser::process_line(std::string_view line, std::vector<SseEvent>& out) {
  if (line.empty()) return dispatch(out);
  if (line.front() == ':') return SseStatus::Ok;  // comment
  in_event_ = true;
  std::string_view field = line, value;
  if (auto colon = line.find(':'); colon != std::string_view::npos) {
    field = line.substr(0, colon);
    value = line.substr(colon + 1);
    // Only one leading space is removed: "data:  x" yields " x".
    if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  }
  if (field == "event") {
    type_.assign(value);
  } else if (field == "data") {
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "id") {
    // An id containing NUL is ignored, and the previous id stays.
    if (value.find('\0') == std::string_view::npos) last_event_id_.assign(value);
  } else if (field == "retry") {
    std::uint64_t v = 0;
    bool ok = !value.empty();
    for (char c : value) {
      // Rejects non-digits, and any value whose next step could exceed uint64. An invalid retry
      // keeps the earlier values.
      if (c < '0' || c > '9' || v > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (ok) retry_ms_ = event_retry_ = v;
  }
  // Other fields are ignored.
  if (event_bytes() > limits_.max_event_bytes) return SseStatus::EventTooLarge;
  return SseStatus::Ok;
}

SseStatus SseParser::dispatch(std::vector<SseEvent>& out) {
  // An event without data is not dispatched, but its fields are reset.
  if (has_data_ && !terminated_) {
    SseEvent ev;
    if (!type_.empty()) ev.type = std::move(type_);
    ev.data = std::move(data_);
    // Copied rather than moved, because the id carries over to later events.
    ev.last_event_id = last_event_id_;
    ev.retry_ms = event_retry_;
    if (is_terminal_ && is_terminal_(ev)) terminated_ = true;
    out.push_back(std::move(ev));
  }
  type_.clear();
  data_.clear();
  has_data_ = false;
  event_retry_.reset();
  in_event_ = false;
  return SseStatus::Ok;
}

SseStatus SseParser::finish() {
  if (status_ != SseStatus::Ok) return status_;
  // Bytes after the last blank line belong to an event that never completed.
  bool pending = !line_.empty() || in_event_ || (!bom_done_ && bom_seen_ > 0);
  if (pending) return fail(SseStatus::Truncated);
  // With a predicate set, ending cleanly before the terminal event also counts as truncation.
  if (is_terminal_ && !terminated_) return fail(SseStatus::Truncated);
  return status_;
}

}  // namespace osk::transport
