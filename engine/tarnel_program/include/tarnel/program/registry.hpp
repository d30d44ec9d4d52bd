// Registry snapshots: which executables (node types, reducers, conditions) a
// program may use, with their manifests and the callables that run them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/graph/registry.hpp"
#include "tarnel/json.hpp"
#include "tarnel/program/enums.hpp"

namespace tarnel::program {

struct ExecutableManifest {
  ExecutableKind kind = ExecutableKind::Node;
  std::string type_name;
  std::string semantic_version;
  std::string implementation_digest;
  std::uint8_t reserved = 0;
  std::string provenance;
  std::vector<std::string> required_capabilities;
  std::vector<std::string> declared_effects;
  std::vector<std::string> dependencies;
  ExecutionGuarantee execution_guarantee = ExecutionGuarantee::Strict;
};

struct ExecutableIdentity {
  ExecutableKind kind = ExecutableKind::Node;
  std::string name;
  std::string semantic_version;
  std::string implementation_digest;
};

// Names the executables a node's configuration reaches beyond its own type.
using IdentityResolver = std::function<std::vector<ExecutableIdentity>(const json& config)>;

struct Executable {
  ExecutableManifest manifest;
  graph::NodeCreator node_creator;  // nodes only
  graph::Reducer reducer;           // reducers only
  graph::Condition condition;       // conditions only
  json config_schema;               // nodes only: an object
  json node_effects;                // nodes only: an object
  std::optional<graph::ConditionSpec> condition_spec;
  IdentityResolver identity_resolver;
};

class RegistrySnapshot {
 public:
  // Sorted by (kind, name), names unique per kind.
  const std::vector<Executable>& executables() const noexcept { return executables_; }
  const Executable* find(ExecutableKind kind, const std::string& name) const noexcept;
  // Every executable's identity, in the snapshot's order.
  std::vector<ExecutableIdentity> identities() const;

  // The canonical record's id. It covers every manifest field, schema, effect
  // and condition spec, not the callables behind them.
  const std::string& fingerprint() const noexcept { return fingerprint_; }
  // {"executables": [...]}: every executable's manifest fields with its
  // config_schema, node_effects and condition_spec.
  const json& manifest() const noexcept { return manifest_; }
  const std::string& serialize_canonical() const noexcept { return canonical_; }

  // A self-contained graph registry holding exactly these executables (plus
  // the built-in reducers and conditions), for compiling a program's cores.
  std::unique_ptr<graph::GraphRegistry> make_graph_registry() const;

 private:
  friend class RegistrySnapshotBuilder;
  std::vector<Executable> executables_;
  std::string fingerprint_;
  json manifest_;
  std::string canonical_;
};

class RegistrySnapshotBuilder {
 public:
  RegistrySnapshotBuilder& add_node(ExecutableManifest manifest, graph::NodeCreator creator, json config_schema,
                                    json node_effects, IdentityResolver identity_resolver);
  RegistrySnapshotBuilder& add_reducer(ExecutableManifest manifest, graph::Reducer reducer);
  RegistrySnapshotBuilder& add_condition(ExecutableManifest manifest, graph::Condition condition,
                                         std::optional<graph::ConditionSpec> spec);
  // Consumes the builder. Throws std::invalid_argument for a duplicate
  // (kind, name) or a value that cannot be written canonically.
  RegistrySnapshot build() &&;

 private:
  std::vector<Executable> executables_;
};

}  // namespace tarnel::program
