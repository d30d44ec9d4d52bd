// Creators of the built-in node types that call the node context's provider:
// llm_call and intent_classifier.
#pragma once

#include <memory>
#include <string>

#include "tarnel/graph/node.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

struct NodeContext;

std::unique_ptr<GraphNode> make_llm_call_node(const std::string& name, const json& config, const NodeContext& ctx);
std::unique_ptr<GraphNode> make_intent_classifier_node(const std::string& name, const json& config,
                                                       const NodeContext& ctx);

}  // namespace tarnel::graph
