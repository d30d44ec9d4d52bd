// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/support/shared_driver.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnel::support {

namespace {
thread_local bool t_shared_driver = false;
}  // namespace

void mark_shared_driver() noexcept { t_shared_driver = true; }

bool on_shared_driver() noexcept { return t_shared_driver; }

asio::awaitable<void> run_on(WorkerPool& pool, std::function<void()> work) {
  co_await asio::co_spawn(
      pool.executor(),
      [&work]() -> asio::awaitable<void> {
        work();
        co_return;
      },
      asio::use_awaitable);
}

asio::awaitable<void> run_on_own_thread(WorkerPool& pool, std::function<void()> work) {
  pool.claim_thread();
  co_await run_on(pool, [&pool, &work] {
    pool.claimed_work_started();
    work();
  });
}

}  // namespace tarnel::support
