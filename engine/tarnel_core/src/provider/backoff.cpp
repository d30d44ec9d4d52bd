// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/provider/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <random>
#include <utility>

#include "tarnel/support/anchored_wait.hpp"
#include "tarnel/support/bounded_wait.hpp"

namespace tarnel {

// Delay for a 1-based retry: initial × multiplier^(retry−1), capped at max before jitter. For
// example, initial 100 ms, multiplier 2 and retry 3 give 400 ms, or 300 ms when max is 300.
std::chrono::milliseconds backoff_delay(const Backoff& backoff, std::uint32_t retry) {
  double d = static_cast<double>(backoff.initial.count()) *
             std::pow(backoff.multiplier, static_cast<double>(retry) - 1.0);
  d = std::min(d, static_cast<double>(backoff.max.count()));
  // One generator per thread, seeded once, so concurrent callers share no state and need no lock.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  switch (backoff.jitter) {
    case Backoff::Jitter::None: break;
    case Backoff::Jitter::Proportional: {
      if (backoff.spread_pct <= 0) break;
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      // Scales by a factor in [1−spread/100, 1+spread/100]. With spread 20 a 300 ms delay becomes
      // 240–360 ms, so this jitter, applied after the cap, can go above max.
      d *= 1.0 + u(rng) * backoff.spread_pct / 100.0;
      break;
    }
    case Backoff::Jitter::Full: {
      // Full jitter draws uniformly from 0 to the truncated delay, inclusive; a non-positive delay
      // yields 0.
      const auto top = d > 0 ? static_cast<std::int64_t>(d) : std::int64_t{0};
      return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, top)(rng));
    }
  }
  // A spread above 100 can make the factor negative; such delays clamp to 0.
  return std::chrono::milliseconds(d < 0 ? 0 : static_cast<std::int64_t>(d));
}

// Returns nullopt to give up: when the server asks for more than kMaxServerPause, or when waiting
// would reach or pass the deadline. Otherwise it waits the longer of its own delay and the
// server's, e.g. own 200 ms and server 1500 ms give 1500 ms, passed through bounded_wait_ms.
std::optional<std::chrono::milliseconds> server_paced_delay(
    std::chrono::milliseconds own, std::optional<std::int64_t> server_ms,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::int64_t delay_ms = own.count();
  if (server_ms) {
    if (*server_ms > kMaxServerPause.count()) return std::nullopt;
    delay_ms = std::max(delay_ms, *server_ms);
  }
  const auto delay = support::bounded_wait_ms(delay_ms);
  if (deadline && std::chrono::steady_clock::now() + delay >= *deadline) return std::nullopt;
  return delay;
}

asio::awaitable<void> wait_unless_cancelled(std::chrono::milliseconds delay,
                                            std::shared_ptr<CancelToken> token) {
  // A non-positive delay or an already-cancelled token returns without suspending.
  if (delay <= std::chrono::milliseconds::zero()) co_return;
  if (token && token->is_cancelled()) co_return;
  const auto until = std::chrono::steady_clock::now() + support::bounded_wait_ms(delay.count());
  auto rendezvous = std::make_shared<support::Rendezvous>();
  // The callback holds the rendezvous weakly: a cancel may come long after
  // the wait.
  std::optional<CancelSubscription> hook;
  if (token) {
    // hook lives in the coroutine frame, so the subscription stays in place until the wait
    // completes.
    hook.emplace(token, [weak = std::weak_ptr<support::Rendezvous>(rendezvous)] {
      if (auto r = weak.lock()) r->wake();
    });
    // A cancel before the hook was in place found nothing to wake.
    if (token->is_cancelled()) co_return;
  }
  auto parked = support::anchored_wait(std::move(rendezvous), until);
  co_await std::move(parked);
}

}  // namespace tarnel
