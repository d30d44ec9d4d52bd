// Strict JSON text handling for anything that comes from or goes to the
// outside world (wire bodies, stores, canonical forms).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tarnel/json.hpp"

namespace tarnel::support {

class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct JsonLimits {
  std::size_t max_bytes = 16u << 20;
  std::size_t max_depth = 128;
};

// Parses untrusted text: byte and depth limits, duplicate keys refused.
// Throws JsonError.
json parse_json(std::string_view text, JsonLimits limits = {});

// Compact text for storage and the wire: refuses NaN, infinities and invalid
// UTF-8 (throws JsonError) instead of writing null or replacement text.
std::string dump_strict(const json& value);

// Canonical text: keys sorted by bytes at every level, otherwise as
// dump_strict. Used for digests and cache keys.
std::string dump_canonical(const json& value);

// True when `text` is well-formed UTF-8.
bool valid_utf8(std::string_view text) noexcept;

}  // namespace tarnel::support
