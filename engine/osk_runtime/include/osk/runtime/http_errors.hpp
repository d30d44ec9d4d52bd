// Turning what a service or the transport reports into portable errors: the
// error kind and retry class of an HTTP status or vendor code, how far the
// request got, the server's retry hint, and a message that is safe to show.
// Pure functions: no I/O, no clock of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "osk/configuration/runtime_policy.hpp"
#include "osk/model.hpp"
#include "osk/transport/http.hpp"

namespace osk::runtime {

// Longest server retry hint honoured; longer hints are cut to it.
inline constexpr std::int64_t kMaxRetryAfterMs = 3600000;
// Longest safe_message, in bytes.
inline constexpr std::size_t kMaxSafeMessageBytes = 512;

// The error code and message a vendor put into an error body or error event:
// {"error": {"code"|"type"|"status", "message"}} (OpenAI, Google) or
// {"type": "error", "error": {"type", "message"}} (Anthropic), also at the
// top level. Empty fields when the body says nothing usable.
struct VendorError {
  std::string code;
  std::string message;
};
VendorError parse_vendor_error(std::string_view body);

// The delay the server asked for: `retry-after-ms` (milliseconds) before
// `retry-after` (seconds or an HTTP date, relative to `now`). Negative values
// become 0, longer ones kMaxRetryAfterMs; unparsable values are ignored.
std::optional<std::int64_t> retry_after_ms(const transport::ResponseHead& head,
                                           std::chrono::system_clock::time_point now);
std::optional<std::int64_t> parse_retry_after(std::optional<std::string_view> retry_after_ms_value,
                                              std::optional<std::string_view> retry_after_value,
                                              std::chrono::system_clock::time_point now);

// Vendor text made presentable: invalid UTF-8 repaired (U+FFFD), control
// characters turned into spaces, every occurrence of a secret and anything
// shaped like a credential replaced by "[redacted]".
std::string scrub_text(std::string_view text, const std::vector<std::string_view>& secrets);

// A sentence for the kind, then ": " and the scrubbed vendor text when there
// is any; at most kMaxSafeMessageBytes, never splitting a UTF-8 sequence.
std::string safe_message(ErrorKind kind, std::string_view vendor_text, const std::vector<std::string_view>& secrets);

// The error of a non-2xx response. The vendor code decides first (quota
// codes, overload), then the status; `body` is the (capped) error body.
Error http_error(const configuration::RuntimePolicy& policy, std::string_view family, long status,
                 std::string_view body, std::optional<std::int64_t> retry_after,
                 const std::vector<std::string_view>& secrets);

// The error a vendor reported inside a 2xx stream or body (an error event, a
// failed response). Nothing was rejected before output here, so the safety is
// the caller's: OutputObserved once output arrived.
Error vendor_error(const configuration::RuntimePolicy& policy, std::string_view family, const VendorError& vendor,
                   RetrySafety safety, const std::vector<std::string_view>& secrets);

// The error of an exchange the transport could not complete.
Error transport_error(const transport::TransportFailure& failure, const std::vector<std::string_view>& secrets);

RetrySafety retry_safety(transport::Safety safety) noexcept;

// The kind and retry class named by a policy mapping; InvalidRequest/Never
// for names the enumerations do not know.
ErrorKind error_kind_from_name(std::string_view name) noexcept;
RetryClass retry_class_from_name(std::string_view name) noexcept;

}  // namespace osk::runtime
