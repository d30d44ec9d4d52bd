// The numbers the engine writes into a checkpoint (its metadata, its channel
// versions), read back from whatever a store hands back.
#pragma once

#include <cstdint>
#include <optional>

#include "tarnel/json.hpp"

namespace tarnel::graph {

// A count or index as a store hands it back: an unsigned or a non-negative
// signed integer, or a float of integral value, all read alike (a store
// written in Python that keeps its metadata as JSON gives signed integers, a
// document database may give floats). Nothing for any other value.
std::optional<std::uint64_t> stored_count(const json& value);
// The count `object[key]` holds, else `otherwise`.
std::uint64_t stored_count(const json& object, const char* key, std::uint64_t otherwise);

}  // namespace tarnel::graph
