// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "bindings/common/node_threads.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "tarnel/support/shared_driver.hpp"
#include "tarnel/support/shutdown.hpp"
#include "tarnel/support/worker_pool.hpp"

namespace tarnel::pybind {

namespace {

// Set only while a node body runs on a pool thread, so inside_awaitable_run tells that thread
// apart from an idle pool thread.
thread_local bool t_in_node_body = false;

// The pool is made on the first call and sized then, so later changes to the variable do not
// resize it.
tarnel::support::WorkerPool& node_pool() {
  // Stopped at interpreter exit with the bridge worker; a node still running
  // then keeps its thread until the process ends.
  static tarnel::support::WorkerPool& pool = tarnel::support::WorkerPool::for_process(node_thread_count());
  return pool;
}

}  // namespace

void mark_awaitable_driver() noexcept { tarnel::support::mark_shared_driver(); }

bool on_awaitable_driver() noexcept { return tarnel::support::on_shared_driver(); }

bool inside_awaitable_run() noexcept { return on_awaitable_driver() || t_in_node_body; }

std::size_t node_thread_count() {
  if (const char* v = std::getenv("TARNEL_ASYNC_NODE_THREADS")) {
    char* end = nullptr;
    const long n = std::strtol(v, &end, 10);
    // For example "8" gives 8 and "5000" gives 1024; "8x", zero or a negative value fall through
    // to the CPU-based default.
    if (end != v && *end == '\0' && n > 0) return static_cast<std::size_t>(std::min(n, 1024L));
  }
  // hardware_concurrency may report 0, so the floor of 1 keeps the pool non-empty: 8 CPUs give 12
  // threads, and 64 give 32.
  const std::size_t cpus = std::max(1u, std::thread::hardware_concurrency());
  return std::min<std::size_t>(32, cpus + 4);
}

asio::awaitable<void> on_node_thread(std::function<void()> body,
                                     std::shared_ptr<tarnel::CancelToken> token) {
  // body and token are captured by reference; they live in this coroutine's frame, which stays
  // suspended until run_on resumes it.
  co_await tarnel::support::run_on(node_pool(), [&body, &token] {
    // Checked on the pool thread, so the check happens after any wait for a free thread.
    if (token) token->throw_if_cancelled("before node body");
    t_in_node_body = true;
    // The flag is cleared on both the normal and the throwing path, so a pool thread never keeps
    // it once the body ends.
    try {
      body();
    } catch (...) {
      t_in_node_body = false;
      throw;
    }
    t_in_node_body = false;
  });
}

}  // namespace tarnel::pybind
