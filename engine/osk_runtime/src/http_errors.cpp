/*
 * Turns HTTP, vendor and transport failures into Error values with a kind, a retry class, a retry
 * safety and a message fit to show. parse_vendor_error pulls a code and message out of several
 * JSON error layouts. http_error and vendor_error look the code up in the RuntimePolicy first;
 * http_error then tries the status, and both fall back to fixed defaults, while transport_error
 * maps failure kinds directly. Every message goes through safe_message, which puts a fixed
 * sentence per kind before scrub_text's output. parse_retry_after turns header values into a delay
 * bounded between 0 and kMaxRetryAfterMs.
 */
#include "osk/runtime/http_errors.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <ctime>

#include "osk/json/document.hpp"
#include "tarnel/support/utf8.hpp"

namespace osk::runtime {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Error bodies are small; anything deeper or larger is not worth reading.
constexpr json::Limits kErrorBodyLimits{1048576, 32};

// Strings give their decoded text and numbers their lexical text, so a numeric code 429 becomes
// "429"; anything else is empty.
std::string text_of(const json::Value* v) {
  if (!v) return {};
  if (v->is_string() || v->is_number()) return std::string(v->as_string());
  return {};
}

// Length of the UTF-8 sequence at s[i], or 0 when it is not well-formed.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) return 1;
  std::size_t n = 0;
  // lo and hi narrow the second byte: E0 needs A0..BF (no overlong forms), ED needs 80..9F (no
  // surrogates), F0 needs 90..BF, and F4 needs 80..8F (nothing above U+10FFFF). C0, C1 and F5..FF
  // never lead a sequence.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) n = 2;
  else if (c == 0xE0) n = 3, lo = 0xA0;
  else if (c == 0xED) n = 3, hi = 0x9F;
  else if (c >= 0xE1 && c <= 0xEF) n = 3;
  else if (c == 0xF0) n = 4, lo = 0x90;
  else if (c >= 0xF1 && c <= 0xF3) n = 4;
  else if (c == 0xF4) n = 4, hi = 0x8F;
  else return 0;
  // A sequence cut off at the end of the text counts as invalid.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

std::string repair_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_length(s, i);
    // Bad bytes are replaced one at a time and decoding resumes at the next byte: a truncated
    // "\xE2\x82" becomes two U+FFFD.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else if (n == 1) {
      const unsigned char c = static_cast<unsigned char>(s[i]);
      // Tabs, newlines, other controls and DEL all become spaces.
      out += (c < 0x20 || c == 0x7F) ? ' ' : s[i];
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '+' || c == '/' || c == '=' || c == '*';
}

// Replaces credential-shaped tokens: a run of token characters that starts
// with one of the prefixes and is at least `min` bytes long after it.
void redact_shaped(std::string& text, std::string_view prefix, std::size_t min, bool keep_prefix) {
  std::size_t pos = 0;
  while ((pos = text.find(prefix, pos)) != std::string::npos) {
    // A prefix that continues a token is not a token start: in "ask-12345678" the 'a' before "sk-"
    // makes it skip. Bearer prefixes ignore this rule.
    if (pos > 0 && token_char(text[pos - 1]) && !keep_prefix) {
      pos += prefix.size();
      continue;
    }
    std::size_t end = pos + prefix.size();
    while (end < text.size() && token_char(text[end])) ++end;
    // Runs shorter than min are left alone: "sk-abc" has 3 bytes after the prefix, fewer than 8,
    // and stays.
    if (end - pos - prefix.size() < min) {
      pos = end;
      continue;
    }
    // With keep_prefix, only the token goes: "Bearer abc" becomes "Bearer [redacted]".
    const std::size_t from = keep_prefix ? pos + prefix.size() : pos;
    text.replace(from, end - from, kRedacted);
    // The search resumes after the inserted marker, so replaced text is never rescanned.
    pos = from + kRedacted.size();
  }
}

void replace_all(std::string& text, std::string_view needle) {
  std::size_t pos = 0;
  while ((pos = text.find(needle, pos)) != std::string::npos) {
    text.replace(pos, needle.size(), kRedacted);
    pos += kRedacted.size();
  }
}

std::string_view kind_sentence(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidConfig: return "The provider configuration is invalid";
    case ErrorKind::InvalidRequest: return "The provider rejected the request";
    case ErrorKind::Unsupported: return "The request needs something this provider does not support";
    case ErrorKind::Transport: return "The connection to the provider failed";
    case ErrorKind::ProtocolCorrupt: return "The provider response was malformed";
    case ErrorKind::Truncated: return "The provider response ended before it was complete";
    case ErrorKind::RemoteFailure: return "The provider failed to handle the request";
    case ErrorKind::Cancelled: return "The request was cancelled";
    case ErrorKind::DeadlineExceeded: return "The request ran out of time";
    case ErrorKind::ResourceLimit: return "The request or response exceeded a size limit";
    case ErrorKind::Misuse: return "The provider was used incorrectly";
    case ErrorKind::ReplayIneligible: return "The native history cannot be replayed to this provider";
    case ErrorKind::Authentication: return "The provider rejected the credentials";
    case ErrorKind::Permission: return "The credentials do not permit this request";
    case ErrorKind::NotFound: return "The provider does not know the requested model or endpoint";
    case ErrorKind::RateLimited: return "The provider rate limit was reached";
    case ErrorKind::QuotaExhausted: return "The provider quota is exhausted";
    case ErrorKind::LimitUnknown: return "A provider limit was reached";
    case ErrorKind::Overloaded: return "The provider is overloaded";
  }
  // Reached only for values outside the listed enumerators.
  return "The provider call failed";
}

using tarnel::support::utf8_prefix;

// The self-comparison is false only for NaN. Zero and negatives become 0, values of 3600000 or
// more become the cap, and fractions truncate: 1500.7 gives 1500.
std::optional<std::int64_t> clamp_ms(double ms) {
  if (!(ms == ms)) return std::nullopt;  // NaN
  if (ms <= 0) return 0;
  if (ms >= static_cast<double>(kMaxRetryAfterMs)) return kMaxRetryAfterMs;
  return static_cast<std::int64_t>(ms);
}

// Only spaces and tabs are trimmed, and the rest must convert whole; "2.5" gives 2.5, "2s" gives
// nullopt.
std::optional<double> parse_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// IMF-fixdate, the only date form servers are required to send.
std::optional<std::chrono::system_clock::time_point> parse_http_date(std::string_view s) {
  std::string text(s);
  std::tm tm{};
  // Trailing text after the date is rejected, and timegm reads the fields as UTC.
  const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  const std::time_t t = timegm(&tm);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(t);
}

Error make_error(ErrorKind kind, RetryClass retry_class, RetrySafety safety, std::string_view vendor_text,
                 const std::vector<std::string_view>& secrets) {
  return osk::make_error(kind, safe_message(kind, vendor_text, secrets), safety, retry_class);
}

}  // namespace

VendorError parse_vendor_error(std::string_view body) {
  VendorError out;
  auto parsed = json::parse(body, kErrorBodyLimits);
  const auto* doc = std::get_if<json::Document>(&parsed);
  // An unparsable body yields an empty code and message.
  if (!doc) return out;
  const json::Value& root = doc->root();
  const json::Value* err = root.find("error");
  // A bare string under "error" is taken as the message, with no code.
  if (err && err->is_string()) {
    out.message = std::string(err->as_string());
    return out;
  }
  if (root.is_array() && root.size() > 0) err = root[0].find("error");  // Google sometimes wraps in a list
  // Without an object under "error", fields are read from the root itself.
  const json::Value& e = err && err->is_object() ? *err : root;
  out.message = text_of(e.find("message"));
  // The most specific code the vendor gives: Google's status name, then
  // OpenAI's code, then the error type (Anthropic, OpenAI).
  for (const char* key : {"status", "code", "type"}) {
    std::string code = text_of(e.find(key));
    // A value of "error" names the envelope, not the failure, so the search moves on:
    // {"type":"error","message":"x"} yields no code.
    if (!code.empty() && code != "error") {
      out.code = std::move(code);
      break;
    }
  }
  return out;
}

std::optional<std::int64_t> parse_retry_after(std::optional<std::string_view> ms_value,
                                              std::optional<std::string_view> value,
                                              std::chrono::system_clock::time_point now) {
  // retry-after-ms wins only when it parses; otherwise retry-after is tried.
  if (ms_value)
    if (auto ms = parse_number(*ms_value)) return clamp_ms(*ms);
  if (!value) return std::nullopt;
  if (auto seconds = parse_number(*value)) {
    // Capped before the multiply; below the cap, "2.5" seconds gives 2500 ms.
    if (*seconds > static_cast<double>(kMaxRetryAfterMs)) return kMaxRetryAfterMs;
    return clamp_ms(*seconds * 1000.0);
  }
  if (auto when = parse_http_date(*value)) {
    // A date in the past gives a negative delta, which clamps to 0.
    const auto delta = std::chrono::duration_cast<std::chrono::milliseconds>(*when - now).count();
    return clamp_ms(static_cast<double>(delta));
  }
  return std::nullopt;
}

std::optional<std::int64_t> retry_after_ms(const transport::ResponseHead& head,
                                           std::chrono::system_clock::time_point now) {
  return parse_retry_after(head.header("retry-after-ms"), head.header("retry-after"), now);
}

std::string scrub_text(std::string_view text, const std::vector<std::string_view>& secrets) {
  // Secrets first, on the raw bytes, so that repairing cannot break a match.
  std::string raw(text);
  // Secrets shorter than 4 bytes are not replaced.
  std::vector<std::string_view> ordered;
  for (std::string_view s : secrets)
    if (s.size() >= 4) ordered.push_back(s);
  // Longer secrets first, so that one containing another is fully removed.
  std::sort(ordered.begin(), ordered.end(), [](auto a, auto b) { return a.size() > b.size(); });
  for (std::string_view s : ordered) replace_all(raw, s);
  std::string out = repair_utf8(raw);
  // Both capitalisations are covered; any token of one byte or more after the prefix is redacted.
  redact_shaped(out, "Bearer ", 1, true);
  redact_shaped(out, "bearer ", 1, true);
  redact_shaped(out, "sk-", 8, false);
  redact_shaped(out, "AIza", 20, false);
  return out;
}

std::string safe_message(ErrorKind kind, std::string_view vendor_text, const std::vector<std::string_view>& secrets) {
  std::string message(kind_sentence(kind));
  std::string vendor = scrub_text(vendor_text, secrets);
  // Empty or all-space vendor text leaves just the sentence and a period.
  const auto first = vendor.find_first_not_of(' ');
  if (first == std::string::npos) return message + ".";
  vendor.erase(0, first);
  while (!vendor.empty() && vendor.back() == ' ') vendor.pop_back();
  message += ": ";
  // The budget counts the sentence and ": ", so a 40-byte sentence leaves 470 bytes for vendor
  // text within the 512 total.
  message += utf8_prefix(vendor, kMaxSafeMessageBytes > message.size() ? kMaxSafeMessageBytes - message.size() : 0);
  return message;
}

ErrorKind error_kind_from_name(std::string_view name) noexcept {
  // Compares the name with to_string of each value from 0 through Overloaded; an unknown name
  // gives InvalidRequest.
  for (std::int32_t k = 0; k <= static_cast<std::int32_t>(ErrorKind::Overloaded); ++k)
    if (name == to_string(static_cast<ErrorKind>(k))) return static_cast<ErrorKind>(k);
  return ErrorKind::InvalidRequest;
}

RetryClass retry_class_from_name(std::string_view name) noexcept {
  // Matching is case-sensitive: "transient" gives Never.
  if (name == "Transient") return RetryClass::Transient;
  if (name == "AfterReset") return RetryClass::AfterReset;
  if (name == "Unknown") return RetryClass::Unknown;
  return RetryClass::Never;
}

RetrySafety retry_safety(transport::Safety safety) noexcept {
  switch (safety) {
    case transport::Safety::NotSent: return RetrySafety::NotSent;
    case transport::Safety::PossiblyAccepted: return RetrySafety::PossiblyAccepted;
    case transport::Safety::RejectedBeforeOutput: return RetrySafety::RejectedBeforeOutput;
    case transport::Safety::OutputObserved: return RetrySafety::OutputObserved;
  }
  // Covers values outside the listed enumerators.
  return RetrySafety::PossiblyAccepted;
}

Error http_error(const configuration::RuntimePolicy& policy, std::string_view family, long status,
                 std::string_view body, std::optional<std::int64_t> retry_after,
                 const std::vector<std::string_view>& secrets) {
  const VendorError vendor = parse_vendor_error(body);
  std::optional<configuration::ErrorMapping> mapping;
  // A vendor code the policy maps wins over the status; an unmapped or empty code falls back to
  // the status.
  if (!vendor.code.empty()) mapping = policy.classify_vendor_code(family, vendor.code);
  if (!mapping) mapping = policy.classify_status(static_cast<int>(status));
  // With no mapping at all, the result is RemoteFailure with retry class Unknown.
  ErrorKind kind = ErrorKind::RemoteFailure;
  RetryClass retry_class = RetryClass::Unknown;
  if (mapping) {
    kind = error_kind_from_name(mapping->kind);
    retry_class = retry_class_from_name(mapping->retry_class);
  }
  // The safety is always RejectedBeforeOutput, because a non-2xx response delivered no output.
  Error error = make_error(kind, retry_class, RetrySafety::RejectedBeforeOutput, vendor.message, secrets);
  error.http_status = static_cast<std::int32_t>(status);
  error.vendor_code = scrub_text(utf8_prefix(vendor.code, 128), secrets);
  error.retry_after_ms = retry_after;
  return error;
}

Error vendor_error(const configuration::RuntimePolicy& policy, std::string_view family, const VendorError& vendor,
                   RetrySafety safety, const std::vector<std::string_view>& secrets) {
  std::optional<configuration::ErrorMapping> mapping;
  if (!vendor.code.empty()) mapping = policy.classify_vendor_code(family, vendor.code);
  ErrorKind kind = ErrorKind::RemoteFailure;
  // The default is Transient rather than Unknown, and there is no status lookup, since the
  // response itself succeeded.
  RetryClass retry_class = RetryClass::Transient;
  if (mapping) {
    kind = error_kind_from_name(mapping->kind);
    retry_class = retry_class_from_name(mapping->retry_class);
  }
  Error error = make_error(kind, retry_class, safety, vendor.message, secrets);
  error.vendor_code = scrub_text(utf8_prefix(vendor.code, 128), secrets);
  return error;
}

Error transport_error(const transport::TransportFailure& failure, const std::vector<std::string_view>& secrets) {
  ErrorKind kind = ErrorKind::Transport;
  // Cancelled, ResourceLimit, Unsupported and InvalidRequest keep this Never class; only Transport
  // and DeadlineExceeded become Transient.
  RetryClass retry_class = RetryClass::Never;
  switch (failure.kind()) {
    case transport::FailureKind::Transport: kind = ErrorKind::Transport, retry_class = RetryClass::Transient; break;
    case transport::FailureKind::DeadlineExceeded:
      kind = ErrorKind::DeadlineExceeded, retry_class = RetryClass::Transient;
      break;
    case transport::FailureKind::Cancelled: kind = ErrorKind::Cancelled; break;
    case transport::FailureKind::ResourceLimit: kind = ErrorKind::ResourceLimit; break;
    case transport::FailureKind::Unsupported: kind = ErrorKind::Unsupported; break;
    case transport::FailureKind::InvalidRequest: kind = ErrorKind::InvalidRequest; break;
  }
  // The transport's safety carries over, and failure.what() is scrubbed like vendor text.
  Error error = make_error(kind, retry_class, retry_safety(failure.safety()), failure.what(), secrets);
  error.http_status = static_cast<std::int32_t>(failure.status());
  return error;
}

}  // namespace osk::runtime
