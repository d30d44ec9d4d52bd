// Typed reading of untrusted JSON documents with error paths; shared by the
// policy, descriptor and runtime-policy loaders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "osk/descriptor/error.hpp"
#include "tarnel/json.hpp"

namespace osk::descriptor::detail {

// Thrown inside a loader and turned into its ConfigError result.
struct Refusal {
  ConfigError error;
};

[[noreturn]] void refuse(std::string code, std::string path, std::string message);

// Parses with byte and depth limits; refusals name `code` and never quote
// the text.
tarnel::json parse(std::string_view text, std::uint64_t max_bytes, std::uint64_t max_depth, const std::string& code,
                   const char* what);

// Raw SHA-256 of the canonical texts of two documents joined by one NUL byte.
std::string identity(const tarnel::json& first, const tarnel::json& second);

class Reader {
 public:
  Reader(const tarnel::json& value, std::string code, std::string path)
      : v_(value), code_(std::move(code)), path_(std::move(path)) {}

  const tarnel::json& value() const { return v_; }
  const std::string& path() const { return path_; }

  // Object access: `keys` is the complete set the object may have.
  void expect_object(std::initializer_list<std::string_view> keys) const;
  void expect_object() const;
  bool has(const char* key) const { return v_.contains(key); }
  Reader at(const char* key) const;
  Reader at(std::size_t index) const;
  std::size_t array_size() const;

  std::string string() const;
  std::optional<std::string> optional_string() const;
  std::uint64_t unsigned_int() const;
  std::optional<std::uint64_t> optional_unsigned_int() const;
  double number() const;
  std::optional<double> optional_number() const;
  bool boolean() const;
  std::optional<bool> optional_boolean() const;
  std::vector<std::string> strings() const;

  [[noreturn]] void fail(const std::string& message) const { refuse(code_, path_, message); }

 private:
  const tarnel::json& v_;
  std::string code_;
  std::string path_;
};

}  // namespace osk::descriptor::detail
