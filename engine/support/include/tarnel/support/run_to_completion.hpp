// Driving a coroutine from a synchronous entry point.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <pthread.h>

#include "tarnel/support/coroutine_launch.hpp"
#include "tarnel/support/interruptible_wait.hpp"
#include "tarnel/support/shutdown.hpp"

namespace tarnel::support {

namespace detail {

// Runs `io` for at most `slice`; true once its work is done. Ready handlers
// run in a batch as run() runs them, and the clock is read only after a wait
// for the next one: run_for would read it and wait with a timeout around
// every handler of the call.
inline bool run_slice(asio::io_context& io, std::chrono::milliseconds slice) {
  const auto until = std::chrono::steady_clock::now() + slice;
  do {
    io.poll();
    if (io.stopped()) return true;
    io.run_one_until(until);
  } while (!io.stopped() && std::chrono::steady_clock::now() < until);
  return io.stopped();
}

// The calling thread waits anyway, so it runs the work itself (callbacks of
// the work run there too), inside a blocking region because the work may
// wait for threads that need the interpreter lock.
inline void drive(asio::io_context& io, const std::function<void()>& on_interrupt) {
  blocking_region unlocked;
  wait_interruptibly([&io] { io.run(); }, [&io](std::chrono::milliseconds slice) { return run_slice(io, slice); },
                     on_interrupt);
}

[[noreturn]] inline void suspended_forever(const char* what) {
  throw std::logic_error(std::string(what) + " suspended with no work pending");
}

// A context lent to one synchronous call. Each thread keeps one spare, so
// back-to-back calls skip building a context; a call made while the spare is
// out (a node starting a nested run on the same thread) builds its own. The
// spare goes back only after a call whose work ran to its end, when nothing
// is left queued on it; after a failure inside the context, or work left
// suspended, the context goes with the call, as it always did.
class context_lease {
 public:
  context_lease() : io_(take()) {}
  context_lease(const context_lease&) = delete;
  context_lease& operator=(const context_lease&) = delete;
  ~context_lease() {
    if (!ended_) return;
    io_->restart();
    auto& s = spare();
    if (!s.io) s.io = std::move(io_);
  }

  asio::io_context& get() { return *io_; }
  // The work ran to its end: the context may serve the thread's next call.
  void ended() { ended_ = true; }

 private:
  struct slot {
    std::unique_ptr<asio::io_context> io;
    bool forked = false;  // a forked child's copy of the forking thread's spare
  };
  static slot& spare() {
    thread_local slot s;
    return s;
  }
  static std::unique_ptr<asio::io_context> take() {
    [[maybe_unused]] static const int watched = ::pthread_atfork(nullptr, nullptr, [] { spare().forked = true; });
    auto& s = spare();
    if (s.forked) {
      s.forked = false;
      if (s.io) s.io->notify_fork(asio::execution_context::fork_child);
    }
    if (s.io) return std::move(s.io);
    return std::make_unique<asio::io_context>();
  }

  std::unique_ptr<asio::io_context> io_;
  bool ended_ = false;
};

}  // namespace detail

// Runs `op` to its end on a private io_context driven by the calling thread
// and returns its value, or rethrows its exception unchanged. Work that
// leaves `op` suspended with nothing pending throws std::logic_error
// "<what> suspended with no work pending". The wait is interruptible
// (wait_interruptibly): `on_interrupt` cancels `op`, and the host's interrupt
// is thrown once `op` has ended.
template <class T>
T run_to_completion(asio::awaitable<T> op, const char* what = "coroutine",
                    const std::function<void()>& on_interrupt = {}) {
  // Concurrent callers share nothing: a context serves one call at a time.
  detail::context_lease lease;
  coroutine_outcome<T> out;
  launch_coroutine(lease.get(), std::move(op), out);
  detail::drive(lease.get(), on_interrupt);
  if (!out.ended) detail::suspended_forever(what);
  lease.ended();
  if (out.failure) std::rethrow_exception(out.failure);
  if constexpr (!std::is_void_v<T>) return std::move(*out.value);
}

}  // namespace tarnel::support
