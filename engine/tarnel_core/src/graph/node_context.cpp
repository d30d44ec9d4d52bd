/*
 * Keeps a node's tools as one shared immutable list, rejects a tool list that names two tools
 * alike, and gives GraphState a default read that copies a channel into a caller-supplied spare.
 */
#include "tarnel/graph/node_context.hpp"

#include "tarnel/chat/chat.hpp"
#include "tarnel/graph/state.hpp"

namespace tarnel::graph {

ToolSet::ToolSet(Tools&& tools) {
  // An empty list leaves tools_ null, and tools() then answers with a static empty list.
  if (tools.empty()) return;
  for (const auto& tool : tools) {
    // Null tools are rejected before anything is moved, so a throw leaves the caller's vector
    // untouched.
    if (!tool) throw std::invalid_argument("ToolSet cannot own a null Tool");
  }
  tools_ = std::make_shared<const Tools>(std::move(tools));
  // After the move, clear() leaves the caller's argument in a definite empty state.
  tools.clear();
}

const ToolSet::Tools& ToolSet::tools() const noexcept {
  static const Tools kEmpty;
  return tools_ ? *tools_ : kEmpty;
}

void check_unique_tool_names(const std::string& node, const ToolSet& tools) {
  const ToolSet::Tools& list = tools.tools();
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& tool : list) names.push_back(tool->get_name());
  // repeated_tool_name gives the indices i and j of two tools sharing a name. The message cites
  // both positions and their origins.
  if (const auto twice = repeated_tool_name(names)) {
    const auto [i, j] = *twice;
    throw std::invalid_argument("node '" + node + "': two of its tools are named \"" + names[i] + "\": tools[" +
                                std::to_string(i) + "] (" + list[i]->origin() + ") and tools[" + std::to_string(j) +
                                "] (" + list[j]->origin() +
                                "); each tool needs a name of its own: a request offers each name once, and "
                                "tool_dispatch could not tell which one a call means");
  }
}

GraphState::~GraphState() = default;

const json& GraphState::read(const std::string& channel, json& spare) const {
  // The reference returned points at spare, so it lives only as long as the caller's spare.
  spare = get(channel);
  return spare;
}

}  // namespace tarnel::graph
