// The read-only view of graph state that nodes and conditions receive.
//
// An interface, so the executor can hand out the step's state as well as a
// Send task's overlay of it without copying channels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnel/chat/chat.hpp"
#include "tarnel/json.hpp"
#include "tarnel/containers/stable_vector.hpp"

namespace tarnel::graph {

class GraphState {
 public:
  GraphState() = default;
  virtual ~GraphState();
  GraphState(const GraphState&) = delete;
  GraphState& operator=(const GraphState&) = delete;

  // The channel's current value; null for a channel that does not exist.
  virtual json get(const std::string& channel) const = 0;
  // The same value without copying it, for a reader that only looks at it:
  // a reference to the value the state holds (valid while the state is), or
  // to `spare` holding a copy when the state keeps no such value.
  virtual const json& read(const std::string& channel, json& spare) const;
  // The "messages" channel parsed as chat messages.
  virtual stable_vector<ChatMessage> get_messages() const = 0;
  // Every channel and the global version, for debugging.
  virtual json serialize() const = 0;
  virtual std::vector<std::string> channel_names() const = 0;
  virtual std::uint64_t channel_version(const std::string& channel) const = 0;
  virtual std::uint64_t global_version() const = 0;
};

}  // namespace tarnel::graph
