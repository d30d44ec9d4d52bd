// Driving a coroutine from a synchronous entry point.
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "tarnel/support/shutdown.hpp"

namespace tarnel::support {

namespace detail {

// The calling thread waits anyway, so it runs the work itself (callbacks of
// the work run there too), inside a blocking region because the work may
// wait for threads that need the interpreter lock.
inline void drive(asio::io_context& io) {
  blocking_region unlocked;
  io.run();
}

[[noreturn]] inline void suspended_forever(const char* what) {
  throw std::logic_error(std::string(what) + " suspended with no work pending");
}

}  // namespace detail

// Runs `op` to its end on a private io_context driven by the calling thread
// and returns its value, or rethrows its exception unchanged. Work that
// leaves `op` suspended with nothing pending throws std::logic_error
// "<what> suspended with no work pending".
template <class T>
T run_to_completion(asio::awaitable<T> op, const char* what = "coroutine") {
  // A context per call: concurrent callers share nothing, and nothing of a
  // call outlives it.
  asio::io_context io;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e)
      failure = e;
    else
      result.emplace(std::move(value));
  });
  detail::drive(io);
  if (failure) std::rethrow_exception(failure);
  if (!result) detail::suspended_forever(what);
  return std::move(*result);
}

inline void run_to_completion(asio::awaitable<void> op, const char* what = "coroutine") {
  asio::io_context io;
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  detail::drive(io);
  if (failure) std::rethrow_exception(failure);
  if (!ended) detail::suspended_forever(what);
}

}  // namespace tarnel::support
