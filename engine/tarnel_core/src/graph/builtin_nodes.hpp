// Creators of the built-in node types.
#pragma once

#include <memory>
#include <string>

#include "tarnel/graph/node.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

struct NodeContext;

std::unique_ptr<GraphNode> make_tool_dispatch_node(const std::string& name, const json& config, const NodeContext& ctx);

}  // namespace tarnel::graph
