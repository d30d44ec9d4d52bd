// Waits for co-spawned coroutines (our when_all): each spawned one calls
// done(), the waiter awaits wait() and resumes on its own executor.
//
// The spawned side may call done() and drop the last reference on any
// thread, even after the waiter's io_context is gone: the waiter parks in a
// support::Rendezvous anchored on its own executor, so the last done() wakes
// it there or, once that executor is gone, reaches nothing. The wait counts
// as pending work on the waiter's io_context until the last done().
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <memory>
#include <mutex>

#include "tarnel/support/anchored_wait.hpp"

namespace tarnel::graph {

class Join {
 public:
  explicit Join(std::size_t n) : remaining_(n) {
    if (n == 0) rendezvous_->wake();
  }

  void done() {
    std::shared_ptr<void> kept;  // released last, once nothing refers to it
    {
      std::lock_guard lock(mu_);
      if (remaining_ == 0 || --remaining_ > 0) return;
      kept = std::move(kept_);
    }
    rendezvous_->wake();
  }

  // Keeps `owner` alive until the last done(): what the spawned coroutines
  // write into, when their waiter is gone before them. Drops it at once
  // when they are all done.
  void keep_until_done(std::shared_ptr<void> owner) {
    std::lock_guard lock(mu_);
    if (remaining_ > 0) kept_ = std::move(owner);
  }

  asio::awaitable<void> wait() { return support::anchored_wait(rendezvous_); }

 private:
  std::mutex mu_;
  std::size_t remaining_;
  std::shared_ptr<void> kept_;
  std::shared_ptr<support::Rendezvous> rendezvous_ = std::make_shared<support::Rendezvous>();
};

}  // namespace tarnel::graph
