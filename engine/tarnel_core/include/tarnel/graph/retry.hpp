// Retry policy of graph nodes: declared in a definition (per node or for the
// whole graph) and installable at run time.
#pragma once

#include <cstdint>

namespace tarnel::graph {

struct RetryPolicy {
  std::int32_t max_retries = 0;
  std::int32_t initial_delay_ms = 100;
  float backoff_multiplier = 2.0f;
  std::int32_t max_delay_ms = 5000;
  float jitter_pct = 0.0f;

  friend bool operator==(const RetryPolicy&, const RetryPolicy&) = default;
};

}  // namespace tarnel::graph
