// Synchronous calls that drive a coroutine on the calling thread: calls in a
// row, a call nested in another's work, failures and work left suspended,
// each leaving the thread's next call working.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include <asio/async_result.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnel/support/run_to_completion.hpp"

namespace tarnel {
namespace {

using namespace std::chrono_literals;

asio::awaitable<int> waits_then_returns(int value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

asio::awaitable<int> throws_after_a_wait() {
  co_await waits_then_returns(0);
  throw std::runtime_error("boom");
}

// Starts a call of its own from inside its work, on the same thread, as a
// node starting a nested run does.
asio::awaitable<int> nests(int depth) {
  const int inner = depth == 0 ? 0 : support::run_to_completion(nests(depth - 1));
  co_return inner + co_await waits_then_returns(1);
}

// Parks on an operation that drops its handler: nothing will ever resume it.
asio::awaitable<int> parks_forever() {
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>([](auto) {}, asio::use_awaitable);
  co_return 0;
}

TEST(RunToCompletion, CallsInARowNestedFailedAndSuspendedEachLeaveTheNextWorking) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(support::run_to_completion(waits_then_returns(i)), i);
  EXPECT_EQ(support::run_to_completion(nests(3)), 4);
  EXPECT_THROW(support::run_to_completion(throws_after_a_wait()), std::runtime_error);
  EXPECT_EQ(support::run_to_completion(waits_then_returns(7)), 7);
  try {
    support::run_to_completion(parks_forever(), "parker");
    ADD_FAILURE() << "a parked call returned";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "parker suspended with no work pending");
  }
  EXPECT_EQ(support::run_to_completion(nests(2)), 3);
}

}  // namespace
}  // namespace tarnel
