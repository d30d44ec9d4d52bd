// The engine's JSON value. Objects keep their insertion order, so a Python
// dict crosses the boundary and comes back with its keys in the same order.
#pragma once

#include <nlohmann/json.hpp>

namespace tarnel {
using json = nlohmann::ordered_json;
}  // namespace tarnel
