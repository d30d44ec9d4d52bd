// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/support/shared_driver.hpp"

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <exception>
#include <memory>
#include <asio/use_awaitable.hpp>

namespace tarnel::support {

namespace {
// Set by mark_shared_driver and never cleared on that thread.
thread_local bool t_shared_driver = false;
// Holds the hand-over time only while run_on_own_thread's work runs on this thread, for
// handed_over_at().
thread_local std::optional<std::chrono::steady_clock::time_point> t_handed_over;
}  // namespace

void mark_shared_driver() noexcept { t_shared_driver = true; }

bool on_shared_driver() noexcept { return t_shared_driver; }

std::optional<std::chrono::steady_clock::time_point> handed_over_at() noexcept { return t_handed_over; }

asio::awaitable<void> run_on(WorkerPool& pool, std::function<void()> work) {
  // The spawned coroutine captures work by reference; the awaiting frame holds it and stays alive
  // until the spawned coroutine completes.
  co_await asio::co_spawn(
      pool.executor(),
      [&work]() -> asio::awaitable<void> {
        work();
        co_return;
      },
      asio::use_awaitable);
}

// The coroutine parks until its work has run; the work's end posts it back
// to its own executor, which counts it as pending work meanwhile.
asio::awaitable<void> run_on_own_thread(WorkerPool& pool, const void* key, std::function<bool()> urgent,
                                        std::function<void()> work) {
  std::exception_ptr failure;
  const auto handed_over = std::chrono::steady_clock::now();
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        // The resumption executor is marked as having tracked work, so it does not run out of work
        // while the coroutine waits on the pool.
        auto back = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        // std::function needs a copyable callable, so the handler goes into a shared block and is
        // invoked once from there.
        auto parked = std::make_shared<decltype(handler)>(std::move(handler));
        pool.hand_over(
            key,
            [&work, &failure, handed_over, back, parked] {
              t_handed_over = handed_over;
              try {
                work();
              } catch (...) {
                // Exceptions are caught on the pool thread and rethrown below, on the coroutine's
                // side.
                failure = std::current_exception();
              }
              t_handed_over.reset();
              asio::post(back, [parked] { std::move (*parked)(); });
            },
            std::move(urgent));
      },
      asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tarnel::support
