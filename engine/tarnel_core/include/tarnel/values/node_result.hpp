// Values through which graph nodes change a run.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/json.hpp"
#include "tarnel/containers/stable_vector.hpp"

namespace osk {
struct Message;
}

namespace tarnel::graph {

// The virtual entry and exit nodes of every graph.
inline constexpr const char* START_NODE = "__start__";
inline constexpr const char* END_NODE = "__end__";

// The channel messages from outside the graph join: the run input's messages
// there are noted as admitted, `provider_messages` replace it, a resume answer
// joins it as a user turn, and provider_messages_write writes to it.
inline constexpr const char* MESSAGES_CHANNEL = "messages";

struct ChannelWrite {
  enum class Mode : std::int32_t { REDUCE = 0, OVERWRITE = 1 };

  std::string channel;
  json value;
  Mode mode = Mode::REDUCE;
  // The portable messages `value` was projected from, when a provider call
  // produced it; shared, never copied.
  std::shared_ptr<const std::vector<osk::Message>> provider_messages;
};

// A write mode's name in checkpoints and events: "REDUCE" or "OVERWRITE".
inline const char* write_mode_name(ChannelWrite::Mode mode) noexcept {
  return mode == ChannelWrite::Mode::OVERWRITE ? "OVERWRITE" : "REDUCE";
}

struct Send {
  std::string target_node;
  json input;
  std::string task_path;  // engine-internal; empty for sends made by nodes
};

struct Command {
  std::string goto_node;
  stable_vector<ChannelWrite> updates;
};

}  // namespace tarnel::graph

namespace tarnel::graph {

// What a node's run yields: writes applied in order, an optional routing
// override and dynamic fan-out requests.
struct NodeResult {
  stable_vector<ChannelWrite> writes;
  std::optional<Command> command;
  stable_vector<Send> sends;
};

}  // namespace tarnel::graph
