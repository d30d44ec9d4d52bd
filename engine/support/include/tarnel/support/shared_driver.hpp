// Threads that drive the coroutines of many calls at once (the asyncio
// bridge's worker). A synchronous wait there (a database lock, a server's
// answer) would hold every call the thread drives, so a call hands such work
// to a pool of its own and its coroutine resumes once the work is done.
#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <optional>

#include "tarnel/support/worker_pool.hpp"

namespace tarnel::support {

// Marks the calling thread as one that drives many calls (for its life).
void mark_shared_driver() noexcept;
bool on_shared_driver() noexcept;

// Runs `work` on one of `pool`'s threads; the caller resumes on its own
// executor, with the exception `work` threw, if any. The caller's frame
// stays suspended meanwhile, so `work` may use what it holds.
asio::awaitable<void> run_on(WorkerPool& pool, std::function<void()> work);

// As run_on, for work that may wait (on a database) for `key` (the store
// it waits on): handed over with WorkerPool::hand_over, so work of one key
// does not crowd the pool and work that waits never holds up for long work
// of another key. Work kept back goes ahead once `urgent()` is true.
asio::awaitable<void> run_on_own_thread(WorkerPool& pool, const void* key, std::function<bool()> urgent,
                                        std::function<void()> work);

// While the calling thread runs work of run_on_own_thread: when that work
// was handed over, so that a wait it makes can count what it queued before.
// Empty elsewhere.
std::optional<std::chrono::steady_clock::time_point> handed_over_at() noexcept;

}  // namespace tarnel::support
