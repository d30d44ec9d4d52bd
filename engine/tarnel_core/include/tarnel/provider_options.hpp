// Per-request settings of a provider call: the request mode, the generation
// controls and the limits on stream observation.
#pragma once

#include <cstdint>
#include <optional>

namespace tarnel {

enum class ProviderMode : std::uint8_t { Collect, Stream };

// Bounds on what a stream observer is handed; absent means no bound, and 0
// admits nothing.
struct ProviderObserverLimits {
  std::optional<std::uint64_t> max_events;
  std::optional<std::uint64_t> max_bytes;
};

}  // namespace tarnel
