// JSONPath-like locations used in graph definition diagnostics.
#pragma once

#include <string>

namespace tarnel::graph::detail {

// base.key, or base["key"] when the key is not a plain identifier.
std::string path_member(const std::string& base, const std::string& key);
std::string path_index(const std::string& base, std::size_t i);

}  // namespace tarnel::graph::detail
