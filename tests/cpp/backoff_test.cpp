// Pauses between retries: the backoff's growth and jitter, and the wait a
// cancel cuts short, including cancels that race the wait's end and the
// end of the executor it ran on.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include "tarnel/provider/backoff.hpp"
#include "tarnel/support/run_to_completion.hpp"
#include "tarnel/support/worker_pool.hpp"

namespace tarnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Jitter = Backoff::Jitter;

Backoff backoff(std::int64_t initial, double multiplier, std::int64_t max, Jitter jitter = Jitter::None,
                double spread = 0) {
  Backoff b;
  b.initial = std::chrono::milliseconds(initial);
  b.multiplier = multiplier;
  b.max = std::chrono::milliseconds(max);
  b.jitter = jitter;
  b.spread_pct = spread;
  return b;
}

TEST(Backoff, GrowsPerRetryUpToItsBound) {
  struct Case {
    Backoff b;
    std::uint32_t retry;
    std::int64_t ms;
  };
  const Case cases[] = {
      {backoff(100, 2, 5000), 1, 100},   {backoff(100, 2, 5000), 2, 200},  {backoff(100, 2, 5000), 4, 800},
      {backoff(100, 2, 5000), 7, 5000},  {backoff(100, 2, 5000), 60, 5000}, {backoff(100, 1.5, 5000), 3, 225},
      {backoff(100, 0, 5000), 2, 0},     {backoff(0, 2, 5000), 3, 0},       {backoff(100, 2, 0), 1, 0},
      {backoff(250, 1, 100), 5, 100},
  };
  for (const Case& c : cases) EXPECT_EQ(backoff_delay(c.b, c.retry).count(), c.ms) << "retry " << c.retry;
}

TEST(Backoff, JitterStaysInItsRangeAndVaries) {
  struct Case {
    Backoff b;
    std::int64_t low, high;
  };
  const Case cases[] = {
      {backoff(1000, 2, 5000, Jitter::Proportional, 10), 900, 1100},
      {backoff(1000, 2, 5000, Jitter::Proportional, 0), 1000, 1000},
      {backoff(1000, 2, 5000, Jitter::Full), 0, 1000},
      {backoff(0, 2, 5000, Jitter::Full), 0, 0},
      {backoff(9000, 2, 5000, Jitter::Full), 0, 5000},
  };
  for (const Case& c : cases) {
    std::int64_t seen_low = c.high, seen_high = c.low;
    for (int i = 0; i < 2000; ++i) {
      const std::int64_t ms = backoff_delay(c.b, 1).count();
      ASSERT_GE(ms, c.low);
      ASSERT_LE(ms, c.high);
      seen_low = std::min(seen_low, ms);
      seen_high = std::max(seen_high, ms);
    }
    // The draws cover the range rather than sticking to one value.
    EXPECT_LE(seen_low, c.low + (c.high - c.low) / 4);
    EXPECT_GE(seen_high, c.high - (c.high - c.low) / 4);
  }
}

asio::awaitable<void> wait_then_flag(std::chrono::milliseconds delay, std::shared_ptr<graph::CancelToken> token,
                                     std::shared_ptr<std::atomic<bool>> woke) {
  co_await wait_unless_cancelled(delay, std::move(token));
  woke->store(true);
}

TEST(CancellableWait, ACancelCutsTheWaitShortFromAnyThread) {
  // A cancel before the wait, during it, and none at all with a short delay.
  auto early = std::make_shared<graph::CancelToken>();
  early->cancel();
  support::run_to_completion(wait_unless_cancelled(10min, early));

  auto token = std::make_shared<graph::CancelToken>();
  std::thread canceller([token] {
    std::this_thread::sleep_for(20ms);
    token->cancel();
  });
  support::run_to_completion(wait_unless_cancelled(10min, token));
  canceller.join();

  const auto started = Clock::now();
  support::run_to_completion(wait_unless_cancelled(30ms, std::make_shared<graph::CancelToken>()));
  support::run_to_completion(wait_unless_cancelled(30ms, nullptr));
  EXPECT_GE(Clock::now() - started, 60ms);
}

// Cancels land just before, at and after the wait's end, and after the
// run-local context that ran it is gone; any of them reaching a destroyed
// context is caught by the sanitizers.
TEST(CancellableWait, CancelsRacingTheEndOfAWaitOnAPrivateContext) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> offset_us(0, 3000);
  for (int i = 0; i < 300; ++i) {
    auto token = std::make_shared<graph::CancelToken>();
    const auto at = std::chrono::microseconds(offset_us(rng));
    std::thread canceller([token, at] {
      std::this_thread::sleep_for(at);
      token->cancel();
    });
    support::run_to_completion(wait_unless_cancelled(1ms, token));
    canceller.join();
  }
}

// The same on an executor with several threads, where the timer's end, the
// cancel and the resumed coroutine may each be on a thread of their own.
TEST(CancellableWait, CancelsRacingTheEndOfAWaitOnAThreadPool) {
  support::WorkerPool pool(4);
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> offset_us(0, 2000);
  for (int i = 0; i < 300; ++i) {
    auto token = std::make_shared<graph::CancelToken>();
    std::promise<void> done;
    asio::co_spawn(pool.executor(), wait_unless_cancelled(1ms, token), [&done](std::exception_ptr) { done.set_value(); });
    std::this_thread::sleep_for(std::chrono::microseconds(offset_us(rng)));
    token->cancel();
    done.get_future().wait();
  }
}

// A context destroyed with the wait still pending, while another thread
// cancels: the cancel either resumes the coroutine before the context's
// shutdown destroys it, or finds nothing to resume.
TEST(CancellableWait, CancelsRacingTheDestructionOfTheContext) {
  std::mt19937 rng(13);
  std::uniform_int_distribution<int> offset_us(0, 200);
  for (int i = 0; i < 300; ++i) {
    auto token = std::make_shared<graph::CancelToken>();
    auto woke = std::make_shared<std::atomic<bool>>(false);
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(*io, wait_then_flag(10min, token, woke), asio::detached);
    io->poll();  // the wait is now pending
    const auto at = std::chrono::microseconds(offset_us(rng));
    std::thread canceller([token, at] {
      std::this_thread::sleep_for(at);
      token->cancel();
    });
    std::this_thread::sleep_for(std::chrono::microseconds(offset_us(rng)));
    io.reset();
    canceller.join();
    EXPECT_FALSE(woke->load());  // never resumed: nothing ran the context afterwards
  }
}

}  // namespace
}  // namespace tarnel
