/*
 * Reads typed entries from a node's configuration JSON. A missing or null entry gives the caller's
 * fallback, and any other wrong type throws std::invalid_argument naming the node and key.
 * controls_from_json walks every key of a controls object, checks its type and sets the matching
 * ProviderControls field; an unknown key is an error rather than being skipped.
 */
#include "node_config.hpp"

#include <cstdint>
#include <stdexcept>

namespace tarnel::graph {

const json* config_entry(const json& config, const char* key) {
  // A configuration that is null, an array or a scalar has no entries rather than being an error.
  if (!config.is_object()) return nullptr;
  auto it = config.find(key);
  // The pointer refers into config and is valid only while that JSON is alive and unchanged.
  return it == config.end() ? nullptr : &*it;
}

std::string config_string(const std::string& node, const json& config, const char* key, std::string fallback) {
  const json* v = config_entry(config, key);
  // A null entry counts as absent, so {"key": null} yields the fallback.
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) throw std::invalid_argument("node '" + node + "': '" + key + "' must be a string");
  return v->get<std::string>();
}

bool config_bool(const std::string& node, const json& config, const char* key, bool fallback) {
  const json* v = config_entry(config, key);
  if (!v || v->is_null()) return fallback;
  if (!v->is_boolean()) throw std::invalid_argument("node '" + node + "': '" + key + "' must be a boolean");
  return v->get<bool>();
}

ProviderControls controls_from_json(const std::string& node, const json& value) {
  ProviderControls c;
  // Null means no controls at all: every field keeps its default.
  if (value.is_null()) return c;
  if (!value.is_object()) throw std::invalid_argument("node '" + node + "': 'controls' must be an object");
  auto bad = [&](const std::string& key, const char* what) {
    return std::invalid_argument("node '" + node + "': controls." + key + " must be " + what);
  };
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    auto count = [&]() -> std::uint64_t {
      // Accepts unsigned integers and signed integers of zero or more. For example, 5 passes,
      // while -1 and 2.5 throw.
      if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
        throw bad(key, "a non-negative integer");
      return v.get<std::uint64_t>();
    };
    auto number = [&]() -> double {
      // Any JSON number is accepted, integers included, and read as a double.
      if (!v.is_number()) throw bad(key, "a number");
      return v.get<double>();
    };
    auto text = [&]() -> std::string {
      if (!v.is_string()) throw bad(key, "a string");
      return v.get<std::string>();
    };
    auto flag = [&]() -> bool {
      if (!v.is_boolean()) throw bad(key, "a boolean");
      return v.get<bool>();
    };
    // Each key is checked against the known control names in turn. A misspelled or unsupported
    // control fails the node's definition instead of being ignored.
    if (key == "max_output_tokens") c.max_output_tokens = count();
    else if (key == "max_tool_calls") c.max_tool_calls = count();
    else if (key == "temperature") c.temperature = number();
    else if (key == "top_p") c.top_p = number();
    else if (key == "reasoning_effort") c.reasoning_effort = text();
    else if (key == "reasoning_summary") c.reasoning_summary = text();
    else if (key == "thinking_budget") c.thinking_budget = count();
    else if (key == "service_tier") c.service_tier = text();
    else if (key == "required_tool") c.required_tool = text();
    else if (key == "parallel_tool_calls") c.parallel_tool_calls = flag();
    else if (key == "store") c.store = flag();
    else throw std::invalid_argument("node '" + node + "': unknown control '" + key + "'");
  }
  return c;
}

}  // namespace tarnel::graph
