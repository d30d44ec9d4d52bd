// Where the Python node bodies of awaitable runs execute.
//
// Every awaitable run is driven by the one bridge worker thread; a node body
// that blocks there (a synchronous HTTP call, time.sleep) would hold every
// other awaitable run of the process. So node bodies of those runs go to a
// pool of engine threads and the driving coroutine waits for them without
// holding its thread.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <functional>
#include <memory>

#include "tarnel/cancel/cancel_token.hpp"

namespace tarnel::pybind {

// Marks the calling thread as the bridge worker (for the thread's life).
void mark_awaitable_driver() noexcept;
// True on the bridge worker.
bool on_awaitable_driver() noexcept;
// True on the bridge worker and on a node thread running a node body: an
// awaitable run started there could wait for itself.
bool inside_awaitable_run() noexcept;

// The pool's size: TARNEL_ASYNC_NODE_THREADS when set to a positive number,
// else asyncio's default executor size, min(32, CPUs + 4).
std::size_t node_thread_count();

// Runs `body` on a node thread; the caller resumes on its own executor, with
// the body's exception when it threw. When `token` (the run's) is cancelled
// while the body waits for a thread, the body never starts: the caller gets
// the cancellation error instead, and the thread goes to the next body.
asio::awaitable<void> on_node_thread(std::function<void()> body,
                                     std::shared_ptr<tarnel::CancelToken> token);

}  // namespace tarnel::pybind
