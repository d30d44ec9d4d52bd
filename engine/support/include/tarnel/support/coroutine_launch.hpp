// Starting a coroutine on an io_context that the caller then runs itself,
// with one posted handler and no completion handler.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/version.hpp>

// The launch builds the coroutine's thread of execution the way co_spawn
// does (an entry frame driven by asio's awaitable_handler), so it is tied to
// the asio it was checked against.
static_assert(ASIO_VERSION == 102201, "check launch_coroutine against this asio's co_spawn");

namespace tarnel::support {

// How a launched coroutine ended: its value or its exception, once `ended`.
template <class T>
struct coroutine_outcome {
  std::optional<T> value;
  std::exception_ptr failure;
  bool ended = false;
};

template <>
struct coroutine_outcome<void> {
  std::exception_ptr failure;
  bool ended = false;
};

namespace detail {

using io_work = asio::executor_work_guard<asio::io_context::executor_type>;

// The bottom frame of the launched work. It records how `op` ended and
// holds work on the context until then, so the context's run() does not
// return while `op` waits for another thread.
template <class T>
asio::awaitable<asio::detail::awaitable_thread_entry_point> record_outcome(asio::awaitable<T> op,
                                                                           coroutine_outcome<T>& out, io_work) {
  try {
    if constexpr (std::is_void_v<T>)
      co_await std::move(op);
    else
      out.value.emplace(co_await std::move(op));
  } catch (...) {
    out.failure = std::current_exception();
  }
  out.ended = true;
}

}  // namespace detail

// Starts `op` on `io`: it begins once the caller runs `io`, and `out` says
// how it ended after that run() returns. co_spawn would post twice (to start
// and to complete) and carry a value through its own frame and handler; this
// posts once and moves the value once, from `op` into `out`.
template <class T>
void launch_coroutine(asio::io_context& io, asio::awaitable<T> op, coroutine_outcome<T>& out) {
  asio::post(io, [&io, &out, op = std::move(op)]() mutable {
    using thread = asio::detail::awaitable_handler<asio::any_io_executor>;
    auto entry = detail::record_outcome(std::move(op), out, detail::io_work(io.get_executor()));
    thread(std::move(entry), io.get_executor(), {}, {}).launch();
  });
}

}  // namespace tarnel::support
