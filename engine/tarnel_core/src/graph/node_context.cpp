#include "tarnel/graph/node_context.hpp"

#include "tarnel/graph/state.hpp"

namespace tarnel::graph {

ToolSet::ToolSet(Tools&& tools) {
  if (tools.empty()) return;
  for (const auto& tool : tools) {
    if (!tool) throw std::invalid_argument("ToolSet cannot own a null Tool");
  }
  tools_ = std::make_shared<const Tools>(std::move(tools));
  tools.clear();
}

const ToolSet::Tools& ToolSet::tools() const noexcept {
  static const Tools kEmpty;
  return tools_ ? *tools_ : kEmpty;
}

GraphState::~GraphState() = default;

const json& GraphState::read(const std::string& channel, json& spare) const {
  spare = get(channel);
  return spare;
}

}  // namespace tarnel::graph
