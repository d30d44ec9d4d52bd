// Threads that drive the coroutines of many calls at once (the asyncio
// bridge's worker). A synchronous wait there (a database lock, a server's
// answer) would hold every call the thread drives, so a call hands such work
// to a pool of its own and its coroutine resumes once the work is done.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>

#include "tarnel/support/worker_pool.hpp"

namespace tarnel::support {

// Marks the calling thread as one that drives many calls (for its life).
void mark_shared_driver() noexcept;
bool on_shared_driver() noexcept;

// Runs `work` on one of `pool`'s threads; the caller resumes on its own
// executor, with the exception `work` threw, if any. The caller's frame
// stays suspended meanwhile, so `work` may use what it holds.
asio::awaitable<void> run_on(WorkerPool& pool, std::function<void()> work);

// As run_on, for work that may wait (on a database): `pool` grows rather
// than let it queue behind such waits for more than a few milliseconds
// (WorkerPool::claim_thread), so work that waits never holds up for long
// other work that would not.
asio::awaitable<void> run_on_own_thread(WorkerPool& pool, std::function<void()> work);

}  // namespace tarnel::support
