// The dependencies every node of a graph is built with.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnel/json.hpp"
#include "tarnel/tools/tool.hpp"

namespace tarnel {
class Provider;
}

namespace tarnel::graph {

// The tools of a node context: one shared, read-only list of uniquely owned
// tools. Copies share the list; the tools die with the last sharer.
class ToolSet {
 public:
  using Tools = std::vector<std::unique_ptr<Tool>>;

  ToolSet() = default;
  // Takes the tools over, leaving `tools` empty. A null entry throws
  // std::invalid_argument before anything is taken.
  explicit ToolSet(Tools&& tools);

  const Tools& tools() const noexcept;
  bool empty() const noexcept { return !tools_ || tools_->empty(); }
  std::size_t size() const noexcept { return tools_ ? tools_->size() : 0; }

 private:
  std::shared_ptr<const Tools> tools_;
};

// Throws std::invalid_argument when two of the tools a node offers share a
// name, naming it and where each came from: a request offers each name once,
// and tool_dispatch could not tell which one a call means. Reads every
// tool's name (get_name may enter Python).
void check_unique_tool_names(const std::string& node, const ToolSet& tools);

struct NodeContext {
  std::shared_ptr<Provider> provider;  // may be empty
  ToolSet tools;
  std::string model;
  std::string instructions;
  json extra_config;  // node-type-specific settings; null by default
};

}  // namespace tarnel::graph
