// A compiled graph: names resolved, nodes instantiated. Immutable once built
// and shared by every run of an engine (std::shared_ptr<const Topology>).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnel/graph/definition.hpp"
#include "tarnel/graph/node.hpp"
#include "tarnel/graph/node_context.hpp"
#include "tarnel/graph/registry.hpp"
#include "tarnel/graph/retry.hpp"
#include "tarnel/graph/validation.hpp"
#include "tarnel/graph/values.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

struct CompiledChannel {
  std::string name;
  std::string reducer_name;
  Reducer reducer;
  json default_value;
  bool appends = false;  // the built-in append reducer
};

struct CompiledNode {
  std::string name;
  std::string type;
  json config;  // always an object
  std::optional<RetryPolicy> retry_policy;
  // Shared so a run can call it through the const topology; never null.
  std::shared_ptr<GraphNode> node;
  // From the type's traits: the channel holding the node's conversation
  // (empty: none) and whether it runs the model's tool calls.
  std::string conversation_channel = {};
  bool dispatches_tools = false;
};

struct StaticEdge {
  std::string from;  // a node or START_NODE
  std::string to;    // a node or END_NODE
};

// `target` fires once every source has completed since it last fired.
struct BarrierEdge {
  std::vector<std::string> sources;  // two or more distinct nodes
  std::string target;                // a node or END_NODE
  std::string key;                   // stable identity for the barrier state
};

struct ConditionalEdge {
  std::string from;
  std::string condition_name;
  Condition condition;
  json params;                                              // an object
  std::vector<std::pair<std::string, std::string>> routes;  // label -> node or END_NODE

  // The target routed to by `label`, or null when the label is unrouted.
  const std::string* route(std::string_view label) const noexcept;
};

struct Topology {
  std::string name;
  // Hex SHA-256 of the canonical upgraded definition.
  std::string identity;
  json definition;  // the upgraded definition
  NodeContext context;

  std::vector<CompiledChannel> channels;        // definition order
  std::vector<CompiledNode> nodes;              // definition order
  std::vector<StaticEdge> edges;                // definition order, START_NODE edges included
  std::vector<BarrierEdge> barriers;            // definition order
  std::vector<ConditionalEdge> conditional_edges;  // definition order
  std::vector<std::string> interrupt_before;
  std::vector<std::string> interrupt_after;
  std::optional<RetryPolicy> retry_policy;      // the definition's top-level default
  // The channel whose typed history a run archives and returns: the one
  // declared channel the nodes hold their conversation in, else (none or
  // several) "messages" when declared; empty when there is none.
  std::string conversation_channel = {};
  // The declared channel outside messages join (MESSAGES_CHANNEL), or null.
  const CompiledChannel* messages_channel() const noexcept { return channel(MESSAGES_CHANNEL); }

  const CompiledChannel* channel(std::string_view name) const noexcept;
  const CompiledNode* node(std::string_view name) const noexcept;
  bool has_channel(std::string_view name) const noexcept { return channel(name) != nullptr; }

  // Edges leaving `from` (a node or START_NODE), in definition order.
  std::vector<const StaticEdge*> static_edges_from(std::string_view from) const;
  std::vector<const ConditionalEdge*> conditional_edges_from(std::string_view from) const;
  // Barriers that list `source` among their sources.
  std::vector<const BarrierEdge*> barriers_with_source(std::string_view source) const;

  bool interrupts_before(std::string_view node) const noexcept;
  bool interrupts_after(std::string_view node) const noexcept;

  // Fills the name indexes and the conversation channel; the compiler calls
  // it once all vectors are set.
  void build_indexes();

 private:
  std::unordered_map<std::string, std::size_t> channel_index_;
  std::unordered_map<std::string, std::size_t> node_index_;
};

// Compiles `definition` against `registry` (the process-wide registries when
// null). Same as GraphCompiler::compile.
std::shared_ptr<const Topology> compile_topology(const json& definition, const NodeContext& ctx,
                                                 const GraphRegistry* registry = nullptr);

}  // namespace tarnel::graph
