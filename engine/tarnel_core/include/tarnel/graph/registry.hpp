// Registries of what a graph definition names by string: node types,
// channel reducers and conditional-edge conditions.
//
// Process-wide singletons hold the built-ins and global registrations; a
// GraphRegistry scopes registrations to the engines compiled with it. Lookups
// return copies, so a caller never holds a registry lock while it runs a
// creator, reducer or condition (which may enter Python).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/graph/node.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

class GraphState;
struct NodeContext;

// Merges a write into a channel: (current value, incoming value) -> new value.
using Reducer = std::function<json(const json& current, const json& incoming)>;
// Picks a conditional edge's route label from the state; `params` holds the
// edge's extra keys (an object, empty when there are none).
using Condition = std::function<std::string(const GraphState& state, const json& params)>;
// Builds one node of a graph. Called on the compiling thread.
using NodeCreator =
    std::function<std::unique_ptr<GraphNode>(const std::string& name, const json& config, const NodeContext& ctx)>;

// Where a node type comes from, as export_schema reports it.
enum class NodeOrigin { Builtin, Python, Scoped };
const char* to_string(NodeOrigin origin) noexcept;

namespace detail {

// A name -> value map safe to use from any thread. Lookups copy the value
// out, and a replaced value is destroyed after the lock is released.
template <class T>
class NamedEntries {
 public:
  explicit NamedEntries(std::map<std::string, T> initial = {}) : entries_(std::move(initial)) {}

  void put(const std::string& name, T value) {
    T old;
    std::lock_guard lock(mu_);
    auto& slot = entries_[name];
    old = std::move(slot);
    slot = std::move(value);
  }
  std::optional<T> find(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, T> snapshot() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& entry : entries_) out.push_back(entry.first);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, T> entries_;
};

}  // namespace detail

// What a run treats specially in the nodes of a type, as the type declares it.
struct NodeTraits {
  // The config key naming the channel that holds the node's conversation, and
  // the channel named when the key is absent; an empty key: no conversation.
  std::string conversation_key;
  std::string conversation_default;
  // The node runs the model's tool calls: an answer to its tool gate stays out
  // of the conversation.
  bool dispatches_tools = false;

  // The channel a node configured with `config` holds its conversation in;
  // empty when the type holds none.
  std::string conversation_channel(const json& config) const;
};

struct NodeType {
  NodeCreator creator;
  NodeOrigin origin = NodeOrigin::Python;
  json config_schema;  // JSON Schema of the node's "config"; {"type": "object"} when null
  json effects = json::object();  // effects the node's runs may have, as declared at registration
  NodeTraits traits = {};
};

// What a condition may answer and which edge parameters it reads, for
// registries that describe executables without running them.
struct ConditionSpec {
  std::vector<std::string> labels;       // empty when any label may come back
  json params_schema = json::object();   // JSON Schema of the edge's extra keys
};

// The process-wide palette of node types; starts with the built-ins.
class NodeFactory {
 public:
  static NodeFactory& instance();

  // Registers or replaces `type`.
  void register_type(const std::string& type, NodeCreator creator);
  void register_type(const std::string& type, NodeType entry);

  std::optional<NodeType> find(const std::string& type) const;
  bool has_type(const std::string& type) const { return find(type).has_value(); }
  // Throws GraphDefinitionError for an unknown type.
  std::unique_ptr<GraphNode> create(const std::string& type, const std::string& name, const json& config,
                                    const NodeContext& ctx) const;
  // {"topology_schema_version": 1, "node_types": {t: {"origin", "config_schema"}}}
  json export_schema() const;
  // The registered entry's schema and effects; throw std::invalid_argument
  // naming an unknown type.
  json config_schema(const std::string& type) const;
  json node_effects(const std::string& type) const;
  std::map<std::string, NodeType> entries() const { return types_.snapshot(); }

 private:
  NodeFactory();
  detail::NamedEntries<NodeType> types_;
};

// Built-in node types ("llm_call", "tool_dispatch", "intent_classifier",
// "subgraph"), reducers ("overwrite", "append") and conditions
// ("has_tool_calls", "route_channel"). Registries in self-contained mode see
// these and their own registrations only.
const std::map<std::string, NodeType>& builtin_node_types();
const std::map<std::string, Reducer>& builtin_reducers();
// True for the built-in "append" reducer (not a registration under its name),
// whose channels the executor grows without copying.
bool is_builtin_append(const Reducer& reducer);
const std::map<std::string, Condition>& builtin_conditions();
// `condition` for an edge leaving a node whose conversation is `channel`:
// the built-in "has_tool_calls" (not a registration under its name) reads
// that channel instead of "messages"; any other condition is kept as is.
Condition conversation_condition(Condition condition, const std::string& channel);

class ReducerRegistry {
 public:
  static ReducerRegistry& instance();
  // Registers or replaces `name`.
  void register_reducer(const std::string& name, Reducer reducer);
  std::optional<Reducer> find(const std::string& name) const;
  // Throws std::invalid_argument naming an unknown reducer.
  Reducer get(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  ReducerRegistry();
  detail::NamedEntries<Reducer> reducers_;
};

class ConditionRegistry {
 public:
  static ConditionRegistry& instance();
  // Registers or replaces `name`.
  void register_condition(const std::string& name, Condition condition);
  std::optional<Condition> find(const std::string& name) const;
  // Throws std::invalid_argument naming an unknown condition.
  Condition get(const std::string& name) const;
  // Known for the built-in conditions; none for other registrations.
  std::optional<ConditionSpec> condition_spec(const std::string& name) const;
  std::vector<std::string> names() const;

 private:
  ConditionRegistry();
  detail::NamedEntries<Condition> conditions_;
};

// Registrations scoped to the engines compiled with this registry. Its own
// entries win; then the built-ins (SelfContained) or every process-wide
// registration (Global). A compiled graph copies what it resolved, so later
// registrations never reach it.
class GraphRegistry {
 public:
  enum class Fallback : int { SelfContained = 0, Global = 1 };

  explicit GraphRegistry(Fallback fallback = Fallback::SelfContained) : fallback_(fallback) {}
  GraphRegistry(const GraphRegistry&) = delete;
  GraphRegistry& operator=(const GraphRegistry&) = delete;

  Fallback fallback() const noexcept { return fallback_; }

  void register_type(const std::string& type, NodeCreator creator);
  void register_type(const std::string& type, NodeType entry);
  void register_reducer(const std::string& name, Reducer reducer);
  void register_condition(const std::string& name, Condition condition);

  std::optional<NodeType> find_type(const std::string& type) const;
  std::optional<Reducer> find_reducer(const std::string& name) const;
  std::optional<Condition> find_condition(const std::string& name) const;

  // The node types this registry resolves, plus "reducers", "conditions"
  // (sorted names) and "fallback" ("self_contained" or "global").
  json export_effective_schema() const;

 private:
  const Fallback fallback_;
  detail::NamedEntries<NodeType> types_;
  detail::NamedEntries<Reducer> reducers_;
  detail::NamedEntries<Condition> conditions_;
};

// Resolves names for one compilation: a GraphRegistry when given, else the
// process-wide registries.
struct RegistryLookup {
  const GraphRegistry* registry = nullptr;

  std::optional<NodeType> type(const std::string& name) const;
  std::optional<Reducer> reducer(const std::string& name) const;
  std::optional<Condition> condition(const std::string& name) const;
};

}  // namespace tarnel::graph
