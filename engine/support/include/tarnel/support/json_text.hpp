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

// The deepest nesting of a JSON value (the outermost container is level 1).
// Python values nested deeper are refused when they are converted.
inline constexpr std::size_t kMaxJsonDepth = 512;
// The deepest document the engine keeps: a value plus the few levels the
// engine wraps around it (pending writes, send lists, metadata). Checkpoint
// stores refuse to write a deeper document and read back every document up
// to this depth, so what a store accepts it can always read.
inline constexpr std::size_t kMaxStoredJsonDepth = kMaxJsonDepth + 8;

// Container nesting of `value` (0 for a scalar), counted no further than
// limit + 1, so a value of any depth costs at most `limit` levels of stack.
std::size_t json_depth(const json& value, std::size_t limit);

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
