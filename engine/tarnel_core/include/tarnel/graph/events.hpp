// Streamed-run events and the flags that select them.
#pragma once

#include <cstdint>
#include <string>

#include "tarnel/json.hpp"

namespace tarnel::graph {

// Bit flags; any 8-bit value is valid, also one naming no member.
enum class StreamMode : std::uint8_t {
  EVENTS = 1,
  TOKENS = 2,
  VALUES = 4,
  UPDATES = 8,
  DEBUG = 16,
  ALL = 255,
};

constexpr StreamMode operator|(StreamMode a, StreamMode b) noexcept {
  return static_cast<StreamMode>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr StreamMode operator&(StreamMode a, StreamMode b) noexcept {
  return static_cast<StreamMode>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
// True when every bit of `flag` is selected in `mode`.
constexpr bool selects(StreamMode mode, StreamMode flag) noexcept {
  return (static_cast<std::uint8_t>(mode) & static_cast<std::uint8_t>(flag)) == static_cast<std::uint8_t>(flag);
}

struct GraphEvent {
  enum class Type : std::int32_t {
    NODE_START = 0,
    NODE_END = 1,
    LLM_TOKEN = 2,
    CHANNEL_WRITE = 3,
    INTERRUPT = 4,
    ERROR = 5,
  };

  Type type = Type::NODE_START;
  std::string node_name;
  json data;  // read according to `type`
};

}  // namespace tarnel::graph
