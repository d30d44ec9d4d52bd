#include "tarnel/support/worker_pool.hpp"

#include <asio/executor_work_guard.hpp>
#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnel::support {

namespace {

// As asio's own thread pool does: the scheduler skips waking other threads
// when there is only one.
int concurrency_hint(std::size_t threads) { return threads == 1 ? 1 : 0; }

}  // namespace

std::size_t checked_thread_count(std::size_t threads, std::string_view what) {
  if (threads > kMaxPoolThreads)
    throw std::invalid_argument(std::string(what) + " must be at most " + std::to_string(kMaxPoolThreads) + " (got " +
                                std::to_string(threads) + ")");
  return threads;
}

class WorkerPool::Threads {
 public:
  Threads(std::size_t threads, const std::function<void()>& on_start)
      : io_(concurrency_hint(threads)), work_(asio::make_work_guard(io_)), on_start_(on_start) {
    threads_.reserve(threads);
    try {
      for (std::size_t i = 0; i < threads; ++i) {
        {
          std::lock_guard lock(mu_);
          ++running_;
        }
        try {
          threads_.emplace_back([this] { serve(); });
        } catch (...) {
          std::lock_guard lock(mu_);
          --running_;
          throw;
        }
      }
    } catch (...) {
      // A half-made pool must not outlive its failed creation.
      stop();
      for (auto& t : threads_) t.join();
      throw;
    }
  }

  ~Threads() {
    stop();
    blocking_region wait;
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    if (watch_.joinable()) watch_.join();
  }

  const ProcessStamp made;
  executor_type executor() noexcept { return io_.get_executor(); }

  void stop() noexcept {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stalled_cv_.notify_all();
    work_.reset();
    io_.stop();
  }

  // Claimed work handed over and started (WorkerPool::claim_thread). The
  // first claim starts the watch; a watch that cannot be started leaves the
  // pool as it is.
  void claim() {
    std::lock_guard lock(mu_);
    if (queued_++ == 0) {
      progress_ = std::chrono::steady_clock::now();
      stalled_cv_.notify_all();
    }
    if (watch_.joinable() || threads_.size() == 1 || stopping_) return;
    try {
      watch_ = std::thread([this] { watch(); });
    } catch (...) {
    }
  }

  void started() noexcept {
    std::lock_guard lock(mu_);
    --queued_;
    progress_ = std::chrono::steady_clock::now();
  }

  bool join(std::chrono::steady_clock::time_point deadline) noexcept {
    const auto self = std::this_thread::get_id();
    if (watch_.joinable()) watch_.join();  // stopped: it ends at once
    bool on_own_thread = false;
    for (auto& t : threads_) on_own_thread = on_own_thread || t.get_id() == self;
    bool idle = false;
    {
      blocking_region wait;
      std::unique_lock lock(mu_);
      // The calling thread cannot leave serve() while it waits here.
      const std::size_t left = on_own_thread ? 1 : 0;
      idle = idle_cv_.wait_until(lock, deadline, [&] { return running_ <= left; });
    }
    for (auto& t : threads_) {
      if (!t.joinable()) continue;
      if (idle && t.get_id() != self)
        t.join();
      else
        t.detach();
    }
    return idle && !on_own_thread;
  }

 private:
  // Claimed work that has queued kStall with no claimed work starting
  // meanwhile waits behind work that waits: as many threads as it has items
  // start at once. Work that flows keeps the pool at its size.
  void watch() {
    static constexpr auto kStall = std::chrono::milliseconds(10);
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queued_ == 0) {
        stalled_cv_.wait(lock);
        continue;
      }
      stalled_cv_.wait_for(lock, kStall / 2);
      if (stopping_ || queued_ == 0 || std::chrono::steady_clock::now() - progress_ < kStall) continue;
      for (std::size_t n = queued_; n > 0 && threads_.size() < kMaxPoolThreads; --n) {
        ++running_;
        try {
          threads_.emplace_back([this] { serve(); });
        } catch (...) {
          --running_;
          break;
        }
      }
      progress_ = std::chrono::steady_clock::now();
    }
  }

  void serve() {
    // Counts the thread out on every way out.
    struct Leaving {
      Threads& pool;
      ~Leaving() {
        std::lock_guard lock(pool.mu_);
        --pool.running_;
        pool.idle_cv_.notify_all();
      }
    } leaving{*this};
    if (on_start_) on_start_();
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler that throws must not take every other task of the pool
        // down with the process; keep serving. (A thread the host's exiting
        // interpreter ends never unwinds to here: the bindings park it
        // inside its call into Python.)
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<executor_type> work_;
  const std::function<void()>& on_start_;  // the pool's, which outlives this
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::size_t running_ = 0;  // threads not yet out of serve(); guarded by mu_
  std::condition_variable stalled_cv_;
  std::size_t queued_ = 0;                        // claimed work not started yet; guarded by mu_
  std::chrono::steady_clock::time_point progress_;  // the last claimed start; guarded by mu_
  bool stopping_ = false;                         // guarded by mu_; no thread is added from then on
  std::vector<std::thread> threads_;              // grows under mu_ until stop()
  std::thread watch_;                             // made by the first claim
};

WorkerPool::WorkerPool(std::size_t threads, std::function<void()> on_start)
    : count_(std::max<std::size_t>(threads, 1)), on_start_(std::move(on_start)) {
  live_.store(new Threads(count_, on_start_), std::memory_order_release);
}

WorkerPool::~WorkerPool() {
  Threads* t = live_.load(std::memory_order_acquire);
  if (t->made.here()) delete t;  // an ancestor's threads are left as they are
}

WorkerPool& WorkerPool::for_process(std::size_t threads, std::function<void()> on_start) {
  auto owned = std::make_shared<WorkerPool>(threads, std::move(on_start));
  shutdown_registry::add(owned);
  return **new std::shared_ptr<WorkerPool>(std::move(owned));  // leaked on purpose
}

WorkerPool::Threads& WorkerPool::threads() {
  Threads* t = live_.load(std::memory_order_acquire);
  if (stopped()) return *t;  // work handed over after stop() never runs
  return this_process(live_, [this] {
    auto* fresh = new Threads(count_, on_start_);
    shutdown_registry::adopt(this);
    return fresh;
  });
}

WorkerPool::executor_type WorkerPool::executor() { return threads().executor(); }

void WorkerPool::claim_thread() { threads().claim(); }

void WorkerPool::claimed_work_started() noexcept { live_.load(std::memory_order_acquire)->started(); }

void WorkerPool::stop() noexcept {
  stopped_.store(true, std::memory_order_release);
  Threads* t = live_.load(std::memory_order_acquire);
  if (t->made.here()) t->stop();
}

bool WorkerPool::join(std::chrono::steady_clock::time_point deadline) noexcept {
  Threads* t = live_.load(std::memory_order_acquire);
  return t->made.here() ? t->join(deadline) : true;
}

}  // namespace tarnel::support
