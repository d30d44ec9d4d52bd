// Cooperative cancellation shared by runs, provider requests, tools, hooks,
// MCP sessions, programs and artifact providers. Below every area that waits.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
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

// `cb` registered on `token` for as long as this lives (see on_cancel): taken
// off on every way out of its scope, a destroyed coroutine frame included.
class CancelSubscription {
 public:
  CancelSubscription(std::shared_ptr<CancelToken> token, std::function<void()> cb)
      : token_(std::move(token)), id_(token_->on_cancel(std::move(cb))) {}
  ~CancelSubscription() {
    if (id_) token_->remove_callback(id_);
  }
  CancelSubscription(const CancelSubscription&) = delete;
  CancelSubscription& operator=(const CancelSubscription&) = delete;

 private:
  std::shared_ptr<CancelToken> token_;
  CancelToken::callback_id id_;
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

// The same cancel for the host's interrupt raised inside a callback of the
// call (support::HostInterrupt, tarnel/support/interruptible_wait.hpp): when
// `error` is one, cancels `token` (if any) so the rest of the call stops,
// and returns true. Every layer that would otherwise retry, report or wrap
// a callback's failure asks this first and lets the interrupt through.
bool cancel_on_host_interrupt(const std::exception_ptr& error, const std::shared_ptr<CancelToken>& token) noexcept;

}  // namespace tarnel

// The graph runtime's spelling of the same names.
namespace tarnel::graph {
using CancelToken = tarnel::CancelToken;
using RunCancelled = tarnel::RunCancelled;
using tarnel::transport_cancel_registration;
}  // namespace tarnel::graph
