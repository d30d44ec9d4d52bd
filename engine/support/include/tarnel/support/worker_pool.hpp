// A fixed pool of engine threads that stops at process exit (register it with
// shutdown_registry). Destroying it waits for its threads outside the
// interpreter lock.
#pragma once

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>

#include "tarnel/support/shutdown.hpp"

namespace tarnel::support {

class WorkerPool : public Stoppable {
 public:
  explicit WorkerPool(std::size_t n) : pool_(n) {}
  ~WorkerPool() override {
    pool_.stop();
    blocking_region wait;
    pool_.join();
  }
  asio::thread_pool::executor_type executor() { return pool_.get_executor(); }
  // Work handed over after stop() never runs.
  bool stopped() const noexcept { return stopped_.load(std::memory_order_acquire); }
  void stop() noexcept override {
    stopped_.store(true, std::memory_order_release);
    pool_.stop();
  }
  bool join(std::chrono::steady_clock::time_point) noexcept override {
    // asio offers no timed join; the pool is stopped, so joining is short.
    try {
      pool_.join();
    } catch (...) {
    }
    return true;
  }

 private:
  asio::thread_pool pool_;
  std::atomic<bool> stopped_{false};
};

}  // namespace tarnel::support
