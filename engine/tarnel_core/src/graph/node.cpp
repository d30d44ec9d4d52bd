/*
 * Base node defaults: no node refuses a lost history for any state, and none is routed by edges.
 */
#include "tarnel/graph/node.hpp"

namespace tarnel::graph {

GraphNode::~GraphNode() = default;

std::optional<std::string> GraphNode::lost_history_refusal(const GraphState&) const { return std::nullopt; }

bool GraphNode::routed_by_edges() const { return false; }

}  // namespace tarnel::graph
