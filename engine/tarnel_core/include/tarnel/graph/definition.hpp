// Graph definition language v1: the parsed form of a definition, before any
// name is resolved or node instantiated.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/graph/retry.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

inline constexpr int kTopologySchemaVersion = 1;

// A definition that cannot be compiled. `code` is the catalog code of the
// first problem ("E1", "E2", ... ; see docs/graph-definition.md).
class GraphDefinitionError : public std::runtime_error {
 public:
  GraphDefinitionError(std::string code, const std::string& message)
      : std::runtime_error(message), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

struct ChannelDef {
  std::string name;
  std::string reducer = "overwrite";
  json default_value;  // null unless declared
  std::string path;    // "$.channels.<name>"
};

struct NodeDef {
  std::string name;
  std::string type;
  json config = json::object();
  std::optional<RetryPolicy> retry_policy;
  std::string path;
};

// `from` has one name (a node or "__start__") or, for a barrier, two or more
// nodes.
struct EdgeDef {
  std::vector<std::string> from;
  std::string to;
  bool barrier = false;
  std::string path;  // "$.edges[i]"
};

struct ConditionalEdgeDef {
  std::string from;
  std::string condition;
  std::vector<std::pair<std::string, std::string>> routes;  // label -> target, definition order
  json params = json::object();                             // the entry's other keys
  std::string path;
};

// An unknown key or reserved name found while parsing; the validator reports
// these as E11.
struct NameProblem {
  std::string path;
  std::string message;
  json witness;
};

struct GraphDefinition {
  json source;  // the upgraded (strict-schema) definition
  std::string name;
  std::vector<ChannelDef> channels;
  std::vector<NodeDef> nodes;
  std::vector<EdgeDef> edges;
  std::vector<ConditionalEdgeDef> conditional_edges;
  std::vector<std::string> interrupt_before;
  std::vector<std::string> interrupt_after;
  std::optional<RetryPolicy> retry_policy;
  std::vector<NameProblem> name_problems;
};

}  // namespace tarnel::graph
