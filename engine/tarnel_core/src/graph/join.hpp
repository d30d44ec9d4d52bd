// Waits for co-spawned coroutines (our when_all): each spawned one calls
// done(), the waiter awaits wait() and resumes on its own executor.
//
// A Join owns no I/O object, so the spawned side may drop the last reference
// on any thread, even after the waiter's io_context is gone (a synchronous
// run's context may go as soon as the run returns). The count and
// the parked waiter are guarded by one mutex, so a final done() racing with
// the waiter's suspension never loses the wake-up.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace tarnel::graph {

class Join {
 public:
  Join(const asio::any_io_executor&, std::size_t n) : remaining_(n) {}

  void done() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      if (remaining_ == 0 || --remaining_ > 0) return;
      resume = std::move(resume_);
    }
    if (resume) resume();
  }

  asio::awaitable<void> wait() {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          // Resumption always goes through the waiter's own executor.
          auto held = std::make_shared<decltype(handler)>(std::move(handler));
          auto resume = [held] {
            auto ex = asio::get_associated_executor(*held);
            asio::post(ex, std::move(*held));
          };
          std::unique_lock lock(mu_);
          if (remaining_ == 0) {
            lock.unlock();
            resume();
            return;
          }
          resume_ = std::move(resume);
        },
        asio::use_awaitable);
  }

 private:
  std::mutex mu_;
  std::size_t remaining_;
  std::function<void()> resume_;  // set while the waiter is parked
};

}  // namespace tarnel::graph
