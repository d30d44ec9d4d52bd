// Pauses between retries, for node retries, provider dispatches and
// artifact adapters alike: how long to pause, and a pause that a cancel token
// cuts short.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "tarnel/cancel/cancel_token.hpp"

namespace tarnel {

// How the pause before a retry grows with each retry, and how it is jittered.
struct Backoff {
  enum class Jitter {
    None,
    Proportional,  // moved by up to ±spread_pct percent of itself
    Full,          // a uniform pick between zero and itself, both included
  };
  std::chrono::milliseconds initial{0};  // before the first retry
  double multiplier = 2.0;               // growth per further retry
  std::chrono::milliseconds max{0};      // bound of the grown pause, applied before the jitter
  Jitter jitter = Jitter::None;
  double spread_pct = 0.0;
};

// The pause before retry number `retry` (1 for the first): `initial` times
// `multiplier` to the power `retry - 1`, at most `max`, then jittered; never
// negative. Jitter draws from a generator of the calling thread's own.
std::chrono::milliseconds backoff_delay(const Backoff& backoff, std::uint32_t retry);

// The longest pause a server may ask for (`Retry-After`) that a retry waits
// out; a longer one ends the call rather than blocking it for that long.
inline constexpr std::chrono::milliseconds kMaxServerPause{60000};

// The pause before a retry that a server may have paced: `own` (the caller's
// backoff), or the server's `server_ms` when that is longer, even past the
// bound of the caller's backoff, which only shapes its own guesses. None when
// the retry must not be made: the server asks more than kMaxServerPause, or
// the pause would end at or after `deadline`.
std::optional<std::chrono::milliseconds> server_paced_delay(
    std::chrono::milliseconds own, std::optional<std::int64_t> server_ms,
    std::optional<std::chrono::steady_clock::time_point> deadline);

// Waits `delay` on the calling coroutine's executor, or less when `token` is
// cancelled, from any thread, before or during the wait. Returns at once for
// a delay of zero or less, or a token that is already cancelled; an empty
// token never cuts the wait short. Any executor will do, one that runs
// handlers on many threads included.
//
// The token may be cancelled while the wait ends, or long after the
// executor is gone: the token's callback owns neither the timer nor the
// waiting coroutine, and reaches the executor only while the timer's wait
// still holds it alive.
asio::awaitable<void> wait_unless_cancelled(std::chrono::milliseconds delay,
                                            std::shared_ptr<CancelToken> token);

}  // namespace tarnel
