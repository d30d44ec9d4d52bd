// Cooperative cancellation shared by runs, provider requests, tools, hooks,
// MCP sessions, programs and artifact providers. Below every area that waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>

namespace tarnel {

// Thrown at a cancellation point once the run's token is cancelled.
class RunCancelled : public std::runtime_error {
 public:
  RunCancelled() : std::runtime_error("run cancelled") {}
};

class CancelToken {
 public:
  using callback_id = std::uint64_t;

  CancelToken() = default;
  CancelToken(const CancelToken&) = delete;
  CancelToken& operator=(const CancelToken&) = delete;

  // Idempotent and thread-safe; runs the registered callbacks once, on the
  // cancelling thread, with no lock held.
  void cancel() noexcept;
  bool is_cancelled() const noexcept { return cancelled_.load(std::memory_order_acquire); }
  // Throws RunCancelled when cancelled; `where` names the check point.
  void throw_if_cancelled(std::string_view where) const;

  // Registers `cb` to run at cancellation; runs it at once (and returns 0)
  // when the token is already cancelled. Callbacks must not throw.
  callback_id on_cancel(std::function<void()> cb);
  void remove_callback(callback_id id) noexcept;

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  callback_id next_id_ = 1;
  std::map<callback_id, std::function<void()>> callbacks_;
};

// The cancel hook of an HTTP exchange (osk::transport::CancelRegistration):
// cancelling `token` aborts the exchange; empty without a token.
std::function<std::function<void()>(std::function<void()> abort)> transport_cancel_registration(
    std::shared_ptr<CancelToken> token);

// What a synchronous call hands its interruptible wait
// (tarnel/support/interruptible_wait.hpp): the host's interrupt cancels the
// call through `token`, as its caller cancelling that token would, and a call
// without a token gets a fresh one in `token` first. Empty, leaving `token`
// as it is, when no interrupt reaches the calling thread.
std::function<void()> cancel_on_interrupt(std::shared_ptr<CancelToken>& token);

}  // namespace tarnel

// The graph runtime's spelling of the same names.
namespace tarnel::graph {
using CancelToken = tarnel::CancelToken;
using RunCancelled = tarnel::RunCancelled;
using tarnel::transport_cancel_registration;
}  // namespace tarnel::graph
