// Synchronous calls that drive a coroutine on the calling thread: calls in a
// row, a call nested in another's work, failures and work left suspended,
// each leaving the thread's next call working.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <asio/async_result.hpp>
#include <asio/post.hpp>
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

// Completes from another thread after a while, with nothing else pending on
// the caller's context meanwhile: the call must keep running its context.
asio::awaitable<std::string> completed_elsewhere(std::size_t length) {
  auto ex = co_await asio::this_coro::executor;
  std::string got = co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::string)>(
      [ex, length](auto handler) {
        std::thread([ex, length, h = std::move(handler)]() mutable {
          std::this_thread::sleep_for(20ms);
          asio::post(ex, [length, h = std::move(h)]() mutable { std::move(h)(std::string(length, 'x')); });
        }).detach();
      },
      asio::use_awaitable);
  co_return got;
}

asio::awaitable<void> fails_without_a_value() {
  co_await waits_then_returns(0);
  throw std::invalid_argument("no value");
}

TEST(RunToCompletion, WorkFinishedByAnotherThreadReturnsItsValueWhole) {
  // Long enough to live on the heap, so a lost or doubled move shows.
  EXPECT_EQ(support::run_to_completion(completed_elsewhere(1000)), std::string(1000, 'x'));
  EXPECT_EQ(support::run_to_completion(completed_elsewhere(3)), "xxx");
}

TEST(RunToCompletion, WorkWithoutAValueEndsOrFailsLikeWorkWithOne) {
  bool ran = false;
  support::run_to_completion([](bool& flag) -> asio::awaitable<void> {
    co_await waits_then_returns(0);
    flag = true;
  }(ran));
  EXPECT_TRUE(ran);
  EXPECT_THROW(support::run_to_completion(fails_without_a_value()), std::invalid_argument);
  EXPECT_EQ(support::run_to_completion(waits_then_returns(5)), 5);
}

// A thread's spare context goes with the thread; calls on new threads and
// on this one keep working.
TEST(RunToCompletion, ThreadsThatEndTakeTheirSpareContextWithThem) {
  for (int i = 0; i < 3; ++i) {
    int seen = -1;
    std::thread([&seen, i] { seen = support::run_to_completion(nests(i)); }).join();
    EXPECT_EQ(seen, i + 1);
  }
  EXPECT_EQ(support::run_to_completion(nests(1)), 2);
}

}  // namespace
}  // namespace tarnel
