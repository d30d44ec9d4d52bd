// Runtime policies: the values a runtime options record starts from, and how
// HTTP statuses and vendor error codes map to portable error kinds and retry
// classes. Policies are immutable and shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "osk/descriptor/error.hpp"
#include "osk/transport/options.hpp"

namespace osk::configuration {

// Portable error kind and retry class, by their enumerator names.
struct ErrorMapping {
  std::string kind;
  std::string retry_class;
};

class RuntimePolicy {
 public:
  std::uint64_t workers() const { return workers_; }
  transport::HttpVersion http_version() const { return http_version_; }
  std::chrono::milliseconds default_timeout() const { return default_timeout_; }
  std::chrono::milliseconds slow_callback_threshold() const { return slow_callback_threshold_; }
  std::uint64_t retry_tokens() const { return retry_tokens_; }
  double retry_tokens_per_second() const { return retry_tokens_per_second_; }
  // Raw SHA-256 of both documents in canonical form, joined by one NUL byte.
  const std::string& identity() const { return identity_; }

  // An exact status entry ("429") wins over its class ("4xx").
  std::optional<ErrorMapping> classify_status(int status) const;
  std::optional<ErrorMapping> classify_vendor_code(std::string_view family, std::string_view code) const;

 private:
  friend descriptor::Result<std::shared_ptr<const RuntimePolicy>> load_runtime_policy(std::string_view,
                                                                                     std::string_view);
  std::uint64_t workers_ = 0;
  transport::HttpVersion http_version_ = transport::HttpVersion::Auto;
  std::chrono::milliseconds default_timeout_{0};
  std::chrono::milliseconds slow_callback_threshold_{0};
  std::uint64_t retry_tokens_ = 0;
  double retry_tokens_per_second_ = 0;
  std::map<std::string, ErrorMapping, std::less<>> statuses_;
  std::map<std::string, std::map<std::string, ErrorMapping, std::less<>>, std::less<>> vendor_codes_;
  std::string identity_;
};

std::string_view builtin_runtime_document();
std::string_view builtin_error_document();

// The policy built from the built-in documents; one shared instance.
std::shared_ptr<const RuntimePolicy> builtin_runtime_policy();

descriptor::Result<std::shared_ptr<const RuntimePolicy>> load_runtime_policy(std::string_view runtime_json,
                                                                             std::string_view error_json);

}  // namespace osk::configuration
