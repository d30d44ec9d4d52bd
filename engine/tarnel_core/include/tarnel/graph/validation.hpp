// Parsing, upgrading and validating graph definitions.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/graph/definition.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

class GraphRegistry;
struct NodeContext;
struct Topology;

struct Diagnostic {
  std::string code;      // "E3" ... "E11"
  std::string severity;  // "error" or "warning"
  std::string path;      // JSONPath-like, e.g. "$.edges[1].to"
  std::string message;
  json witness;          // the offending value
  std::string hint;      // how to fix it, may be empty
};

struct ValidationReport {
  std::vector<Diagnostic> diagnostics;

  bool has_errors() const noexcept;
  std::vector<std::reference_wrapper<const Diagnostic>> errors() const;
  std::vector<std::reference_wrapper<const Diagnostic>> warnings() const;
  // One line per diagnostic: "<severity> <code> <path>: <message>".
  std::string summary() const;
};

class GraphCompiler {
 public:
  // A legacy definition (schema_version absent or 0) in the strict schema;
  // a current one unchanged. Throws GraphDefinitionError (E1) for a version
  // above the current one.
  static json upgrade_to_latest(const json& definition);
  // Upgrades and checks the shape; throws GraphDefinitionError (E1, E2).
  static GraphDefinition parse(const json& definition);
  // Parses, validates against `registry` (process-wide registries when
  // null), and instantiates every node on the calling thread. Throws
  // GraphDefinitionError carrying the report's summary on any error.
  static std::shared_ptr<const Topology> compile(const json& definition, const NodeContext& ctx,
                                                 const GraphRegistry* registry = nullptr);
};

class GraphValidator {
 public:
  // Never instantiates nodes.
  static ValidationReport validate(const GraphDefinition& definition, const GraphRegistry* registry = nullptr);
};

}  // namespace tarnel::graph
