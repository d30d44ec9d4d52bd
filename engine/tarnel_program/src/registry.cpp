/*
 * Holds an immutable, sorted list of nodes, reducers and conditions built by
 * RegistrySnapshotBuilder. The add methods append entries with their kind forced. build() sorts by
 * kind and name, rejects duplicates, and describes each entry. It then seals those descriptions as
 * a program_registry record whose id becomes the fingerprint. A finished snapshot answers lookups,
 * lists identities, and creates a new graph registry on each request.
 */
#include "tarnel/program/registry.hpp"

#include <algorithm>
#include <stdexcept>
#include <tuple>

#include "tarnel/program/records.hpp"

namespace tarnel::program {

namespace {

// Only declared metadata goes in: config_schema and node_effects for nodes, condition_spec (null
// when absent) for conditions. Creators, reducers, conditions and identity resolvers are left out,
// so the fingerprint reflects manifests and schemas only.
json describe(const Executable& e) {
  const auto& m = e.manifest;
  json out = json::object();
  out["kind"] = to_text(m.kind);
  out["name"] = m.type_name;
  out["semantic_version"] = m.semantic_version;
  out["implementation_digest"] = m.implementation_digest;
  out["provenance"] = m.provenance;
  out["required_capabilities"] = string_array(m.required_capabilities);
  out["declared_effects"] = string_array(m.declared_effects);
  out["dependencies"] = string_array(m.dependencies);
  out["execution_guarantee"] = to_text(m.execution_guarantee);
  if (m.kind == ExecutableKind::Node) {
    out["config_schema"] = e.config_schema;
    out["node_effects"] = e.node_effects;
  }
  if (m.kind == ExecutableKind::Condition) {
    if (!e.condition_spec) {
      out["condition_spec"] = nullptr;
    } else {
      out["condition_spec"] = {{"labels", string_array(e.condition_spec->labels)},
                               {"params_schema", e.condition_spec->params_schema}};
    }
  }
  return out;
}

// A tuple of references, so comparing keys copies nothing; kinds order by their enum values, then
// names order as strings.
auto order_key(const Executable& e) { return std::tie(e.manifest.kind, e.manifest.type_name); }

}  // namespace

// Linear scan; the pointer stays valid while the snapshot lives.
const Executable* RegistrySnapshot::find(ExecutableKind kind, const std::string& name) const noexcept {
  for (const auto& e : executables_)
    if (e.manifest.kind == kind && e.manifest.type_name == name) return &e;
  return nullptr;
}

std::vector<ExecutableIdentity> RegistrySnapshot::identities() const {
  std::vector<ExecutableIdentity> out;
  out.reserve(executables_.size());
  for (const auto& e : executables_)
    out.push_back({e.manifest.kind, e.manifest.type_name, e.manifest.semantic_version,
                   e.manifest.implementation_digest});
  return out;
}

std::unique_ptr<graph::GraphRegistry> RegistrySnapshot::make_graph_registry() const {
  // Builds a new registry on each call; every executable is registered according to its kind.
  auto registry = std::make_unique<graph::GraphRegistry>(graph::GraphRegistry::Fallback::SelfContained);
  for (const auto& e : executables_) {
    const auto& name = e.manifest.type_name;
    switch (e.manifest.kind) {
      case ExecutableKind::Node:
        registry->register_type(name, graph::NodeType{e.node_creator, graph::NodeOrigin::Scoped, e.config_schema,
                                                      e.node_effects});
        break;
      case ExecutableKind::Reducer:
        registry->register_reducer(name, e.reducer);
        break;
      case ExecutableKind::Condition:
        registry->register_condition(name, e.condition);
        break;
    }
  }
  return registry;
}

RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_node(ExecutableManifest manifest, graph::NodeCreator creator,
                                                           json config_schema, json node_effects,
                                                           IdentityResolver identity_resolver) {
  // The kind is overwritten whatever the caller set, so a manifest cannot be filed under the wrong
  // kind.
  manifest.kind = ExecutableKind::Node;
  Executable e;
  e.manifest = std::move(manifest);
  e.node_creator = std::move(creator);
  e.config_schema = std::move(config_schema);
  e.node_effects = std::move(node_effects);
  e.identity_resolver = std::move(identity_resolver);
  executables_.push_back(std::move(e));
  return *this;
}

RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_reducer(ExecutableManifest manifest, graph::Reducer reducer) {
  manifest.kind = ExecutableKind::Reducer;
  Executable e;
  e.manifest = std::move(manifest);
  e.reducer = std::move(reducer);
  executables_.push_back(std::move(e));
  return *this;
}

RegistrySnapshotBuilder& RegistrySnapshotBuilder::add_condition(ExecutableManifest manifest,
                                                                graph::Condition condition,
                                                                std::optional<graph::ConditionSpec> spec) {
  manifest.kind = ExecutableKind::Condition;
  Executable e;
  e.manifest = std::move(manifest);
  e.condition = std::move(condition);
  e.condition_spec = std::move(spec);
  executables_.push_back(std::move(e));
  return *this;
}

// Callable only on an rvalue builder, since executables_ is moved out.
RegistrySnapshot RegistrySnapshotBuilder::build() && {
  RegistrySnapshot out;
  out.executables_ = std::move(executables_);
  auto& list = out.executables_;
  // Sorting places equal keys side by side, so checking each neighbour finds every duplicate. The
  // same name under two different kinds is allowed.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return order_key(a) < order_key(b); });
  json described = json::array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0 && order_key(list[i]) == order_key(list[i - 1]))
      throw std::invalid_argument("registry lists " + to_text(list[i].manifest.kind) + " '" +
                                  list[i].manifest.type_name + "' twice");
    described.push_back(describe(list[i]));
  }
  out.manifest_ = json::object();
  // manifest_ and the sealed text hold the same executables array; canonical_ also carries type, v
  // and id.
  out.manifest_["executables"] = described;
  auto sealed = seal_record("program_registry", json{{"executables", std::move(described)}});
  out.fingerprint_ = std::move(sealed.id);
  out.canonical_ = std::move(sealed.text);
  return out;
}

}  // namespace tarnel::program
