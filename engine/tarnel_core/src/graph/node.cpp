#include "tarnel/graph/node.hpp"

namespace tarnel::graph {

GraphNode::~GraphNode() = default;

}  // namespace tarnel::graph
