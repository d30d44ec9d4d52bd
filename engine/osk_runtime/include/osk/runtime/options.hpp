// Runtime options of the portable provider runtime: credentials, threads,
// timeouts, the retry budget, transport settings and resource limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "osk/configuration/runtime_policy.hpp"
#include "osk/descriptor/error.hpp"
#include "osk/options.hpp"
#include "osk/retry_policy.hpp"
#include "osk/transport/options.hpp"
#include "tarnel/support/secret.hpp"

namespace osk::runtime {

// The policy as the dispatcher applies it: negative delays become 0, the base
// delay is at most the maximum, and 0 attempts means 1.
RetryPolicy normalized(RetryPolicy policy);

struct Limits {
  std::uint64_t max_operations = 256;
  std::uint64_t queued_body_chunks = 16;
  std::uint64_t queued_body_bytes = 262144;
  std::uint64_t max_response_bytes = 16777216;
  std::uint64_t max_error_bytes = 65536;
  SemanticLimits semantic;
  transport::SseLimits sse;
};

struct Options {
  // Starts from the policy's values; throws std::invalid_argument for null.
  explicit Options(std::shared_ptr<const configuration::RuntimePolicy> policy);

  std::shared_ptr<const configuration::RuntimePolicy> policy;
  std::uint64_t workers = 0;
  transport::TransportOptions transport;
  transport::HttpVersion http_version = transport::HttpVersion::Auto;
  std::string ca_file;
  // Sent only in the family's credential header; empty: no such header.
  tarnel::support::SecretString api_key;
  std::chrono::milliseconds default_timeout{0};
  std::chrono::milliseconds slow_callback_threshold{0};
  std::uint64_t retry_tokens = 0;
  double retry_tokens_per_second = 0;
  Limits limits;
};

// Why `options` cannot configure a runtime, or nullopt. Checked when a
// provider is built from them, so a bad value fails before any request.
std::optional<descriptor::ConfigError> validate(const Options& options);

}  // namespace osk::runtime
