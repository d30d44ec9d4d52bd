// The blocking forms of the context runtime's awaitable calls: the call runs
// on an io_context of the calling thread, as synchronous graph runs do.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "tarnel/support/shutdown.hpp"

namespace tarnel::context_detail {

template <class T>
T run_blocking(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    if (e)
      failure = e;
    else
      out = std::move(value);
  });
  {
    // Hooks and transports finish on threads that may need the host's lock.
    support::blocking_region unlocked;
    io.run();
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

}  // namespace tarnel::context_detail
