// Waits for co-spawned coroutines on the waiting coroutine's own executor
// (our when_all): each spawned one calls done(), the waiter awaits wait().
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>

namespace tarnel::graph {

class Join : public std::enable_shared_from_this<Join> {
 public:
  Join(const asio::any_io_executor& ex, std::size_t n)
      : timer_(ex, asio::steady_timer::time_point::max()), remaining_(n) {}
  void done() {
    if (remaining_.fetch_sub(1) == 1)
      asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }
  asio::awaitable<void> wait() {
    while (remaining_.load() > 0) {
      asio::error_code ec;
      co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
  }

 private:
  asio::steady_timer timer_;
  std::atomic<std::size_t> remaining_;
};

}  // namespace tarnel::graph
