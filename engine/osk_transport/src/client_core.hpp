// The shared state behind an HttpClient: its I/O loops and resolver threads,
// the live transfers (for stop) and the pinned-address cache. Registered for
// process shutdown, so its threads are stopped and joined with a bound.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// asio after the standard headers: asio 1.22 picks its allocator from the
// standard library's settings, which every translation unit must share.
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "osk/transport/http.hpp"
#include "request_rules.hpp"
#include "tarnel/support/shutdown.hpp"

namespace osk::transport::detail {

class Loop;
class Transfer;

class ClientCore : public tarnel::support::Stoppable, public std::enable_shared_from_this<ClientCore> {
 public:
  explicit ClientCore(ClientOptions opts) : opts_(std::make_shared<const ClientOptions>(std::move(opts))) {}

  const ClientOptions& options() const { return *opts_; }
  const tarnel::support::ProcessStamp made;

  void stop() noexcept override;
  bool join(Clock::time_point deadline) noexcept override;

  // Picks the loop, resolves if needed and hands the transfer over.
  std::shared_ptr<Transfer> launch(Request req);

 private:
  void ensure_started();  // under mu_
  void resolve_and_start(std::shared_ptr<Transfer> t);
  std::optional<std::string> cached_pin(const std::string& key);

  std::shared_ptr<const ClientOptions> opts_;
  std::mutex mu_;
  bool started_ = false, stopped_ = false;
  std::vector<std::shared_ptr<Loop>> loops_;
  std::shared_ptr<asio::io_context> resolver_io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> resolver_work_;
  std::vector<std::weak_ptr<Transfer>> live_;
  std::size_t live_prune_at_ = 64;

  struct Threads {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<Threads> threads_state_ = std::make_shared<Threads>();
  std::vector<std::thread> threads_;

  struct Pin {
    std::string entry;
    Clock::time_point expires;
  };
  std::mutex cache_mu_;
  std::map<std::string, Pin> cache_;
};

}  // namespace osk::transport::detail
