/*
 * Keeps the node types, reducers and conditions a graph can name. Three process-wide registries
 * start from the built-ins, and each GraphRegistry adds its own layer on top. A GraphRegistry
 * searches its own entries first, then either the process-wide registries or only the built-ins,
 * depending on its fallback. RegistryLookup picks a GraphRegistry when one is set and the
 * process-wide registries otherwise, and it binds the built-in subgraph node to that same
 * registry. Schema exports describe each type by its origin and configuration schema, plus the
 * sorted reducer and condition names.
 */
#include "tarnel/graph/registry.hpp"

#include <algorithm>
#include <stdexcept>

#include "tarnel/graph/definition.hpp"
#include "tarnel/graph/node_context.hpp"
#include "tarnel/graph/subgraph.hpp"

namespace tarnel::graph {

namespace {

// A type without a schema is described as taking any object. For example,
// {"origin":"python","config_schema":{"type":"object"}}.
json describe(const NodeType& t) {
  json entry = json::object();
  entry["origin"] = to_string(t.origin);
  if (t.config_schema.is_null()) {
    entry["config_schema"] = json::object();
    entry["config_schema"]["type"] = "object";
  } else {
    entry["config_schema"] = t.config_schema;
  }
  return entry;
}

json sorted_names(std::vector<std::string> names) {
  std::sort(names.begin(), names.end());
  // std::unique drops adjacent repeats after sorting, so a name gathered from several layers
  // appears once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  json out = json::array();
  for (auto& n : names) out.push_back(std::move(n));
  return out;
}

template <class T>
void require(const T& callable, const char* what, const std::string& name) {
  // An empty callable is refused when registered rather than failing at first use.
  if (!callable) throw std::invalid_argument(std::string(what) + " '" + name + "' needs a callable");
}

// Own entries first, then the built-ins or the process-wide registrations.
template <class T, class Global>
std::optional<T> layered_find(const detail::NamedEntries<T>& own, GraphRegistry::Fallback fallback,
                              const std::map<std::string, T>& builtins, const Global& global,
                              const std::string& name) {
  if (auto found = own.find(name)) return found;
  // With the Global fallback, the process-wide registry answers alone; it was constructed from the
  // same built-ins.
  if (fallback == GraphRegistry::Fallback::Global) return global.find(name);
  auto it = builtins.find(name);
  if (it == builtins.end()) return std::nullopt;
  return it->second;
}

}  // namespace

const char* to_string(NodeOrigin origin) noexcept {
  switch (origin) {
    case NodeOrigin::Builtin: return "builtin";
    case NodeOrigin::Python: return "python";
    case NodeOrigin::Scoped: return "scoped";
  }
  // Reached only for a value outside the enum, which reads as python.
  return "python";
}

std::string NodeTraits::conversation_channel(const json& config) const {
  // A type with no conversation_key has no conversation channel and yields an empty string.
  if (conversation_key.empty()) return {};
  // A string at config[conversation_key] wins, and anything else falls back. For example, with key
  // "channel", {"channel":"chat"} gives "chat", while {"channel":5} gives conversation_default.
  if (config.is_object())
    if (auto it = config.find(conversation_key); it != config.end() && it->is_string()) return it->get<std::string>();
  return conversation_default;
}

// ---- process-wide registries ----
// Never destroyed: their entries may hold Python objects, which must not be
// released after the interpreter is gone.

NodeFactory::NodeFactory() : types_(builtin_node_types()) {}

NodeFactory& NodeFactory::instance() {
  // A function-local static is initialised once even under concurrent first calls. The object
  // itself is heap-allocated and never deleted.
  static NodeFactory* factory = new NodeFactory();
  return *factory;
}

void NodeFactory::register_type(const std::string& type, NodeCreator creator) {
  // A bare creator registers with Python origin and a null schema, which describe reports as
  // taking any object.
  register_type(type, NodeType{std::move(creator), NodeOrigin::Python, json()});
}

void NodeFactory::register_type(const std::string& type, NodeType entry) {
  require(entry.creator, "node type", type);
  types_.put(type, std::move(entry));
}

std::optional<NodeType> NodeFactory::find(const std::string& type) const { return types_.find(type); }

std::unique_ptr<GraphNode> NodeFactory::create(const std::string& type, const std::string& name, const json& config,
                                               const NodeContext& ctx) const {
  auto entry = find(type);
  // An unknown type here raises GraphDefinitionError naming both the type and the node, not
  // std::invalid_argument.
  if (!entry) throw GraphDefinitionError("E6", "unknown node type '" + type + "' for node '" + name + "'");
  return entry->creator(name, config, ctx);
}

namespace {

NodeType known_type(const NodeFactory& factory, const std::string& type) {
  auto entry = factory.find(type);
  if (!entry) throw std::invalid_argument("node type '" + type + "' is not registered");
  // The entry is a copy of what find returned, so the schema and effects read from it are detached
  // from the registry.
  return std::move(*entry);
}

}  // namespace

json NodeFactory::config_schema(const std::string& type) const { return known_type(*this, type).config_schema; }
json NodeFactory::node_effects(const std::string& type) const { return known_type(*this, type).effects; }

json NodeFactory::export_schema() const {
  json types = json::object();
  for (const auto& [name, t] : types_.snapshot()) types[name] = describe(t);
  json out = json::object();
  out["topology_schema_version"] = kTopologySchemaVersion;
  out["node_types"] = std::move(types);
  return out;
}

ReducerRegistry::ReducerRegistry() : reducers_(builtin_reducers()) {}

ReducerRegistry& ReducerRegistry::instance() {
  static ReducerRegistry* registry = new ReducerRegistry();
  return *registry;
}

void ReducerRegistry::register_reducer(const std::string& name, Reducer reducer) {
  require(reducer, "reducer", name);
  reducers_.put(name, std::move(reducer));
}

std::optional<Reducer> ReducerRegistry::find(const std::string& name) const { return reducers_.find(name); }
std::vector<std::string> ReducerRegistry::names() const { return reducers_.names(); }

Reducer ReducerRegistry::get(const std::string& name) const {
  auto reducer = find(name);
  if (!reducer) throw std::invalid_argument("reducer '" + name + "' is not registered");
  // get differs from find only in throwing when the name is not registered.
  return std::move(*reducer);
}

ConditionRegistry::ConditionRegistry() : conditions_(builtin_conditions()) {}

ConditionRegistry& ConditionRegistry::instance() {
  static ConditionRegistry* registry = new ConditionRegistry();
  return *registry;
}

void ConditionRegistry::register_condition(const std::string& name, Condition condition) {
  require(condition, "condition", name);
  conditions_.put(name, std::move(condition));
}

std::optional<Condition> ConditionRegistry::find(const std::string& name) const { return conditions_.find(name); }
std::vector<std::string> ConditionRegistry::names() const { return conditions_.names(); }

Condition ConditionRegistry::get(const std::string& name) const {
  auto condition = find(name);
  if (!condition) throw std::invalid_argument("condition '" + name + "' is not registered");
  return std::move(*condition);
}

std::optional<ConditionSpec> ConditionRegistry::condition_spec(const std::string& name) const {
  // Only names in the built-in condition set have a spec, whichever layer registered the callable.
  if (!builtin_conditions().count(name)) return std::nullopt;
  // has_tool_calls gets the two names "true" and "false" and an empty schema. Every other built-in
  // gets no names and a schema with an optional string channel.
  if (name == "has_tool_calls") return ConditionSpec{{"true", "false"}, json::object()};
  return ConditionSpec{{}, json::parse(R"({"type":"object","properties":{"channel":{"type":"string"}}})")};
}

// ---- GraphRegistry ----

void GraphRegistry::register_type(const std::string& type, NodeCreator creator) {
  // Types registered on a graph's own registry take the Scoped origin.
  register_type(type, NodeType{std::move(creator), NodeOrigin::Scoped, json()});
}

void GraphRegistry::register_type(const std::string& type, NodeType entry) {
  require(entry.creator, "node type", type);
  types_.put(type, std::move(entry));
}

void GraphRegistry::register_reducer(const std::string& name, Reducer reducer) {
  require(reducer, "reducer", name);
  reducers_.put(name, std::move(reducer));
}

void GraphRegistry::register_condition(const std::string& name, Condition condition) {
  require(condition, "condition", name);
  conditions_.put(name, std::move(condition));
}

std::optional<NodeType> GraphRegistry::find_type(const std::string& type) const {
  return layered_find(types_, fallback_, builtin_node_types(), NodeFactory::instance(), type);
}

std::optional<Reducer> GraphRegistry::find_reducer(const std::string& name) const {
  return layered_find(reducers_, fallback_, builtin_reducers(), ReducerRegistry::instance(), name);
}

std::optional<Condition> GraphRegistry::find_condition(const std::string& name) const {
  return layered_find(conditions_, fallback_, builtin_conditions(), ConditionRegistry::instance(), name);
}

json GraphRegistry::export_effective_schema() const {
  const bool global = fallback_ == Fallback::Global;
  // Lower layer first; this registry's own entries replace same-named ones.
  std::map<std::string, NodeType> types = global ? NodeFactory::instance().entries() : builtin_node_types();
  // Map assignment lets this registry's types overwrite same-named types from the lower layer.
  for (auto& [name, t] : types_.snapshot()) types[name] = std::move(t);
  std::vector<std::string> reducers = global ? ReducerRegistry::instance().names() : std::vector<std::string>();
  std::vector<std::string> conditions = global ? ConditionRegistry::instance().names() : std::vector<std::string>();
  // A self-contained registry lists the built-in reducers and conditions, never the process-wide
  // registrations.
  if (!global) {
    for (const auto& entry : builtin_reducers()) reducers.push_back(entry.first);
    for (const auto& entry : builtin_conditions()) conditions.push_back(entry.first);
  }
  // Names repeated across layers are collapsed later by sorted_names.
  for (auto& n : reducers_.names()) reducers.push_back(std::move(n));
  for (auto& n : conditions_.names()) conditions.push_back(std::move(n));

  json node_types = json::object();
  for (const auto& [name, t] : types) node_types[name] = describe(t);
  json out = json::object();
  out["topology_schema_version"] = kTopologySchemaVersion;
  out["node_types"] = std::move(node_types);
  out["reducers"] = sorted_names(std::move(reducers));
  out["conditions"] = sorted_names(std::move(conditions));
  out["fallback"] = global ? "global" : "self_contained";
  return out;
}

// ---- RegistryLookup ----

std::optional<NodeType> RegistryLookup::type(const std::string& name) const {
  // Without a graph registry, every lookup goes to the process-wide registries.
  if (!registry) return NodeFactory::instance().find(name);
  // A type named subgraph that this registry registered itself has a non-built-in origin and keeps
  // its own creator.
  auto found = registry->find_type(name);
  // The built-in subgraph compiles its child against this same registry.
  if (found && found->origin == NodeOrigin::Builtin && name == "subgraph")
    found->creator = subgraph_node_creator(registry);
  return found;
}

std::optional<Reducer> RegistryLookup::reducer(const std::string& name) const {
  return registry ? registry->find_reducer(name) : ReducerRegistry::instance().find(name);
}

std::optional<Condition> RegistryLookup::condition(const std::string& name) const {
  return registry ? registry->find_condition(name) : ConditionRegistry::instance().find(name);
}

}  // namespace tarnel::graph
