// Reading a built-in node's configuration object: one entry, a text, a flag
// and the generation controls a definition may set on a model node. Errors
// are std::invalid_argument naming the node.
#pragma once

#include <string>

#include "tarnel/json.hpp"
#include "tarnel/provider/provider_options.hpp"

namespace tarnel::graph {

// The entry `key` of an object configuration (a null entry included); null
// when the configuration is no object or has no such entry.
const json* config_entry(const json& config, const char* key);
// The text at `key`; `fallback` when absent or null.
std::string config_string(const std::string& node, const json& config, const char* key, std::string fallback);
// The flag at `key`; `fallback` when absent or null.
bool config_bool(const std::string& node, const json& config, const char* key, bool fallback);
// The generation controls of `value` (null: none set).
ProviderControls controls_from_json(const std::string& node, const json& value);

}  // namespace tarnel::graph
