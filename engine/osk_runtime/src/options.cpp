/*
 * Turns a shared runtime policy into runtime options a caller can edit, and checks those options.
 * The constructor copies the policy's defaults into the option fields, and the caller may then
 * override them. validate checks the fields in a fixed order and returns only the first problem,
 * as a ConfigError. normalized is separate: it clamps a retry policy into a usable shape instead
 * of rejecting it.
 */
#include "osk/runtime/options.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace osk::runtime {

// Negative delays become zero, and the base delay is capped by the maximum: a base of 500 ms with
// a maximum of 200 ms leaves a base of 200 ms. Zero attempts becomes one.
RetryPolicy normalized(RetryPolicy p) {
  using std::chrono::milliseconds;
  p.base_delay = std::max(p.base_delay, milliseconds(0));
  p.max_delay = std::max(p.max_delay, milliseconds(0));
  p.base_delay = std::min(p.base_delay, p.max_delay);
  p.max_attempts = std::max<std::uint32_t>(p.max_attempts, 1);
  return p;
}

// A null policy is refused here because every default below is read from it.
Options::Options(std::shared_ptr<const configuration::RuntimePolicy> p) : policy(std::move(p)) {
  if (!policy) throw std::invalid_argument("runtime options need a runtime policy");
  workers = policy->workers();
  http_version = policy->http_version();
  default_timeout = policy->default_timeout();
  slow_callback_threshold = policy->slow_callback_threshold();
  retry_tokens = policy->retry_tokens();
  retry_tokens_per_second = policy->retry_tokens_per_second();
}

namespace {

// error("workers", m) yields "runtime.workers" and "$.workers" followed by the message.
descriptor::ConfigError error(std::string field, std::string message) {
  return {"runtime." + field, "$." + field, std::move(message)};
}

bool any_zero(const Limits& l) {
  const std::uint64_t values[] = {l.max_operations,
                                  l.queued_body_chunks,
                                  l.queued_body_bytes,
                                  l.max_response_bytes,
                                  l.max_error_bytes,
                                  l.semantic.max_parts,
                                  l.semantic.max_content_bytes,
                                  l.semantic.max_tool_bytes,
                                  l.semantic.max_json_depth};
  return std::find(std::begin(values), std::end(values), 0u) != std::end(values);
}

}  // namespace

std::optional<descriptor::ConfigError> validate(const Options& o) {
  if (!o.policy) return error("policy", "a runtime policy is required");
  if (o.workers > 1024) return error("workers", "must be at most 1024");
  // HttpVersion runs from Auto at 0 to Http3Only at 4, so any larger value was cast in from
  // outside the enum.
  if (static_cast<unsigned>(o.http_version) > static_cast<unsigned>(transport::HttpVersion::Http3Only))
    return error("http_version", "is not a known HTTP version");
  if (auto why = transport::invalid_reason(o.transport)) return error("transport", *why);
  // The key travels in a header; a line break would let it add headers.
  for (char c : o.api_key.reveal()) {
    auto u = static_cast<unsigned char>(c);
    // Tab and DEL are refused along with CR and LF.
    if (u < 0x20 || u == 0x7F) return error("api_key", "must not contain control characters");
  }
  if (o.ca_file.find('\0') != std::string::npos) return error("ca_file", "must not contain NUL");
  if (o.slow_callback_threshold.count() < 0) return error("slow_callback_threshold_ms", "must not be negative");
  // isfinite rejects NaN and infinity. NaN < 0 is false, so the sign check alone would let NaN
  // through.
  if (!std::isfinite(o.retry_tokens_per_second) || o.retry_tokens_per_second < 0)
    return error("retry_tokens_per_second", "must be a finite number of at least 0");
  if (any_zero(o.limits)) return error("limits", "limits must be at least 1");
  if (auto why = transport::invalid_reason(o.limits.sse)) return error("limits.sse", *why);
  return std::nullopt;
}

}  // namespace osk::runtime
