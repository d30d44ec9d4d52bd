// A fixed pool of engine threads serving one asio executor: the engine pool,
// the provider and hook workers, the program scheduler, the awaitable runs'
// store threads and, in the bindings, the asyncio worker, the AsyncTool pool
// and the awaitable runs' node threads. Register it with shutdown_registry so it stops at process exit;
// its join there is bounded like every other component's.
//
// A pool outlives a fork: in the child, where its threads do not exist, the
// first executor() starts a new set of threads on a new context (the
// ancestor's context and threads are left untouched, never destroyed), and
// a registered pool is then stopped at the child's exit too.
#pragma once

#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "tarnel/support/shutdown.hpp"

namespace tarnel::support {

// The most threads a pool is built with on request (the engine's worker
// count, the program scheduler): far more than any fan-out uses, far fewer
// than exhaust the process's threads after seconds of trying.
inline constexpr std::size_t kMaxPoolThreads = 1024;

// `threads` when it is at most kMaxPoolThreads; otherwise throws
// std::invalid_argument "<what> must be at most 1024 (got <threads>)".
std::size_t checked_thread_count(std::size_t threads, std::string_view what);

class WorkerPool : public Stoppable {
 public:
  using executor_type = asio::io_context::executor_type;

  // Starts `threads` threads (at least one); each runs `on_start` first.
  // Throws std::system_error when a thread cannot be started, leaving none
  // running.
  explicit WorkerPool(std::size_t threads, std::function<void()> on_start = {});
  // Stops the pool and waits for its threads outside the interpreter lock.
  // Never called on one of the pool's own threads.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  // A pool for the rest of the process: registered with shutdown_registry
  // and never destroyed, so a thread still busy at exit keeps a live pool
  // and no engine destructor runs after the interpreter is gone. Keep the
  // reference in a function-local static: a throwing creation leaves it
  // unset and the next call tries again.
  static WorkerPool& for_process(std::size_t threads, std::function<void()> on_start = {});
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Where work is handed over. In a forked child the first call starts the
  // pool's threads again (std::system_error when it cannot).
  executor_type executor();
  // Work that may wait (on a database, say), keyed by what it waits on (a
  // checkpoint store): `work` runs on a pool thread, after the key's work
  // handed over before it. At most as many items of one key as the pool's
  // size are in the pool at a time; the rest queue in the key's own queue,
  // holding no thread, and each item ending lets the next one in; queued
  // work goes to the pool at once when `urgent()` turns true (checked every
  // few milliseconds). Work in the pool that has queued 10 ms with none
  // starting meanwhile (every thread waits, for other keys say) gets threads
  // of its own, up to kMaxPoolThreads, kept from then on: so a key that
  // waits holds up no other key's work, and one key's work never crowds the
  // pool with more threads than its size. A pool made with one thread never
  // grows. Work that stays in user code counts out of its key's share
  // meanwhile (user_code_region).
  // `urgent` is called under the pool's lock: it must be quick and not call
  // the pool. `work` should not throw.
  void hand_over(const void* key, std::function<void()> work, std::function<bool()> urgent = {});
  // Work handed over after stop() never runs.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  void stop() noexcept override;
  // Waits for the threads until `deadline`; threads still busy then (stuck
  // in a node or a tool), and the calling thread when it is one of the
  // pool's, are detached and left to the process's end, and the answer is
  // false. The pool must then never be destroyed.
  bool join(std::chrono::steady_clock::time_point deadline) noexcept override;

 private:
  class Threads;  // the context and the threads serving it, of one process
  Threads& threads();

  friend class user_code_region;

  const std::size_t count_;
  const std::function<void()> on_start_;
  std::atomic<bool> stopped_{false};
  std::atomic<Threads*> live_;  // owned unless an ancestor made it
};

// RAII: the calling thread runs code the engine calls but does not own (a
// reducer, a condition, an event sink) for as long as this lives. Work
// handed over by key (WorkerPool::hand_over) that the thread runs and that
// stays in such code 10 ms stops counting against its key's share of the
// pool and lets the key's next kept-back work in (the pool grows when its
// threads are all taken, as hand_over says), so such code may block for as
// long as it likes (waiting, say, for what other work of the key does) and
// holds up only its own work, while quick code changes nothing. Once the
// region ends the work counts again, and its key may briefly have more in
// the pool than the pool's size. Nested regions, and threads that run no
// keyed work, change nothing.
class user_code_region {
 public:
  user_code_region() noexcept;
  ~user_code_region();
  user_code_region(const user_code_region&) = delete;
  user_code_region& operator=(const user_code_region&) = delete;

 private:
  void* item_ = nullptr;  // the keyed work stepped out of, when this region did
};

}  // namespace tarnel::support
