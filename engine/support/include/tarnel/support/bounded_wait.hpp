// The one bound on waits that users give in milliseconds (poll intervals,
// retry pauses, hook and lock timeouts, time budgets). A steady clock counts
// nanoseconds in 64 bits, so `now + wait` overflows for waits past about
// 292 years (2^63 ns) and a timer set so fires at once. Every timer or
// deadline built from a user's milliseconds goes through `bounded_wait_ms`
// first: ten years stands in for every longer wait.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <utility>

namespace tarnel::support {

inline constexpr std::chrono::milliseconds kLongestWait{std::chrono::hours(24 * 365 * 10)};

// `ms` milliseconds, at most kLongestWait; zero and negative values pass
// through (they mean "no wait" to the callers).
template <std::integral Int>
constexpr std::chrono::milliseconds bounded_wait_ms(Int ms) noexcept {
  if (std::cmp_greater(ms, kLongestWait.count())) return kLongestWait;
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace tarnel::support
