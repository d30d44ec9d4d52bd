// The retry budget of one provider request. A plain record, so the provider
// interface can carry it without linking the runtime that applies it.
#pragma once

#include <chrono>
#include <cstdint>

namespace osk::runtime {

struct RetryPolicy {
  bool enabled = false;
  // Retry even when the vendor may already have accepted (and billed) the
  // request; never after output was observed.
  bool allow_duplicate_billing_risk = false;
  std::uint32_t max_attempts = 3;
  std::chrono::milliseconds base_delay{100};
  std::chrono::milliseconds max_delay{5000};
};

}  // namespace osk::runtime
