// A coroutine waiting for something that other threads finish: a cancel, a
// transfer's next chunk, a reply read off a pipe. Those threads hold nothing
// of the coroutine or of its executor. The coroutine parks in a
// `Rendezvous`, which a pending wait on the coroutine's own executor (the
// anchor) keeps; waking it posts the coroutine back to that executor under
// the rendezvous' lock, and an executor destroyed with the wait pending
// drops the parked coroutine under the same lock. So a wake never reaches
// an executor that is gone, and the coroutine's handler is never destroyed
// on the waking thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

namespace tarnel::support {

namespace detail {

// The parked coroutine, whatever its handler's type.
class ParkedHandler {
 public:
  virtual ~ParkedHandler() = default;
  // Resumes it later, on its own executor.
  virtual void resume() = 0;
};

struct RendezvousAccess;

}  // namespace detail

// Where other threads resume one wait of one coroutine. Waking is sticky: a
// wake before the coroutine parks resumes it as soon as it does.
class Rendezvous {
 public:
  Rendezvous() = default;
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;

  // Any thread, any number of times: resumes the parked coroutine once, on
  // its own executor; does nothing once the executor is gone.
  void wake();

 private:
  friend struct detail::RendezvousAccess;
  std::mutex mu_;
  bool woken_ = false;
  std::unique_ptr<detail::ParkedHandler> parked_;  // present while the coroutine is suspended
};

// Suspends the calling coroutine until `rendezvous` is woken or `until`
// passes, whichever comes first. A cancellation signalled on the
// coroutine's cancellation slot calls `on_cancel` (on the signalling
// thread), which should lead to a wake. Any executor will do, one that runs
// handlers on many threads included.
asio::awaitable<void> anchored_wait(std::shared_ptr<Rendezvous> rendezvous,
                                    std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max(),
                                    std::function<void()> on_cancel = {});

// A value, or a failure, that another thread hands to a waiting coroutine.
// The first delivery counts, later ones are ignored. Both sides hold it; the
// delivering side may keep it long after the waiter and its executor are
// gone.
template <class T>
class Handoff {
 public:
  // Any thread.
  void deliver(std::exception_ptr error, T value = T{}) {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      error_ = std::move(error);
      value_.emplace(std::move(value));
    }
    rendezvous_->wake();
  }

  // Waits for the delivery (see anchored_wait for `on_cancel`); returns its
  // value or rethrows its failure. Once per handoff; the waiting coroutine
  // keeps its share of the handoff while it waits.
  asio::awaitable<T> wait(std::function<void()> on_cancel = {}) {
    // Built before it is awaited: g++ 12 may destroy the temporaries of a
    // full-expression holding co_await twice.
    auto parked = anchored_wait(rendezvous_, std::chrono::steady_clock::time_point::max(), std::move(on_cancel));
    co_await std::move(parked);
    co_return take();
  }

 private:
  T take() {
    std::lock_guard lock(mu_);
    if (error_) std::rethrow_exception(error_);
    return std::move(*value_);
  }

  std::shared_ptr<Rendezvous> rendezvous_ = std::make_shared<Rendezvous>();
  std::mutex mu_;
  bool done_ = false;
  std::exception_ptr error_;
  std::optional<T> value_;
};

}  // namespace tarnel::support
