/*
 * Builds a JSON description of the JavaScript authoring surface. The module name, profile, engine
 * identity and limits come from the default compiler config. The START and END constants are fixed
 * values. The parameter lists of the functions and builder methods come from the same vocabulary
 * tables that generate the module.
 */
#include "javascript.hpp"
#include "tarnel/program/compiler.hpp"

namespace tarnel::program {

namespace {

// Maps each entry's name to {"params": [...]}, keeping parameter order; a later entry with the
// same name overwrites an earlier one.
json described(const std::vector<detail::VocabularyEntry>& table) {
  json out = json::object();
  for (const auto& e : table) {
    json params = json::array();
    for (const auto* p : e.params) params.push_back(p);
    out[e.name] = {{"params", std::move(params)}};
  }
  return out;
}

}  // namespace

json javascript_authoring_capability_manifest() {
  const auto config = default_compiler_config("");
  json out = json::object();
  out["module"] = "tarnel";
  out["profile"] = config.javascript_profile;
  out["program_schema_version"] = 1;
  out["engine"] = {{"version", config.javascript_engine_version},
                   {"archive_digest", config.javascript_archive_digest},
                   {"build_options", config.javascript_build_options}};
  out["limits"] = {{"memory_bytes", config.max_memory_bytes},
                   {"stack_bytes", config.max_stack_bytes},
                   {"operations", config.max_operations},
                   {"deadline_ms", config.deadline_ms},
                   {"max_text_bytes", config.max_text_bytes}};
  out["constants"] = {{"START", "__start__"}, {"END", "__end__"}};
  out["functions"] = described(detail::vocabulary_functions());
  out["graph_builder"] = described(detail::vocabulary_builder_methods());
  return out;
}

}  // namespace tarnel::program
