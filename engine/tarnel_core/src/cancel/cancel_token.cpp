/*
 * Implements cancellation tokens and a per-thread cancel scope. A token fires its callbacks once,
 * on the thread that first cancels it and outside its lock; a callback registered after the cancel
 * runs at once. cancel_on_interrupt supplies a token for host interrupts, marked by its deleter so
 * made_for_interrupt can recognise it. CancelScope installs a token and grace end per thread, and
 * WaitCut snapshots them.
 */
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/cancel/cancel_scope.hpp"
#include "tarnel/cancel/interrupt_token.hpp"

#include <utility>
#include <vector>

#include "tarnel/support/interruptible_wait.hpp"

namespace tarnel {

// The exchange lets only the first cancel fire callbacks. They are moved out under the lock and
// called after it is released, so a callback may call on_cancel or remove_callback without
// deadlocking. Each callback's exception is swallowed so the rest still run and cancel stays
// noexcept.
void CancelToken::cancel() noexcept {
  std::map<callback_id, std::function<void()>> fire;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
    fire.swap(callbacks_);
  }
  for (auto& [id, cb] : fire) {
    try {
      cb();
    } catch (...) {
    }
  }
}

void CancelToken::throw_if_cancelled(std::string_view) const {
  if (is_cancelled()) throw RunCancelled();
}

// On a token that is already cancelled, `cb` runs at once outside the lock and the result is 0,
// meaning nothing was registered.
CancelToken::callback_id CancelToken::on_cancel(std::function<void()> cb) {
  {
    std::lock_guard lock(mu_);
    if (!cancelled_.load(std::memory_order_acquire)) {
      callback_id id = next_id_++;
      callbacks_.emplace(id, std::move(cb));
      return id;
    }
  }
  cb();
  return 0;
}

void CancelToken::remove_callback(callback_id id) noexcept {
  std::lock_guard lock(mu_);
  callbacks_.erase(id);
}

// Gives a transport a hook: given an abort function, it ties abort to the token and returns an
// unhook. An id of 0 means abort already ran, so there is nothing to remove. Without a token the
// result is empty.
std::function<std::function<void()>(std::function<void()> abort)> transport_cancel_registration(
    std::shared_ptr<CancelToken> token) {
  if (!token) return {};
  return [token](std::function<void()> abort) -> std::function<void()> {
    const auto id = token->on_cancel(std::move(abort));
    return [token, id] {
      if (id) token->remove_callback(id);
    };
  };
}

namespace {

// Marks the tokens cancel_on_interrupt makes (std::get_deleter finds it).
struct interrupt_token_deleter {
  void operator()(CancelToken* token) const noexcept { delete token; }
};

}  // namespace

// Acts only when the host may interrupt. A missing token is created and written back through the
// reference, so the returned function cancels the same token the run watches; otherwise the result
// is empty.
std::function<void()> cancel_on_interrupt(std::shared_ptr<CancelToken>& token) {
  if (!support::host_may_interrupt()) return {};
  if (!token) token = std::shared_ptr<CancelToken>(new CancelToken, interrupt_token_deleter{});
  return [token] { token->cancel(); };
}

bool cancel_on_host_interrupt(const std::exception_ptr& error, const std::shared_ptr<CancelToken>& token) noexcept {
  if (!support::is_host_interrupt(error)) return false;
  if (token) token->cancel();
  return true;
}

// True only for tokens created by cancel_on_interrupt, identified by their deleter type.
bool made_for_interrupt(const std::shared_ptr<CancelToken>& token) noexcept {
  return std::get_deleter<interrupt_token_deleter>(token) != nullptr;
}

namespace {

std::shared_ptr<CancelToken>& scope_token() noexcept {
  thread_local std::shared_ptr<CancelToken> token;
  return token;
}

// The innermost scope's start and grace: its waits end at a cancel only
// from then on (WaitCut).
std::chrono::steady_clock::time_point& scope_grace_end() noexcept {
  thread_local std::chrono::steady_clock::time_point end;
  return end;
}

}  // namespace

// Saves the thread's previous token and grace end; the destructor restores them, so scopes on one
// thread nest last-in, first-out.
CancelScope::CancelScope(std::shared_ptr<CancelToken> token, std::chrono::milliseconds grace) noexcept
    : previous_(std::exchange(scope_token(), std::move(token))),
      previous_grace_end_(std::exchange(scope_grace_end(), std::chrono::steady_clock::now() + grace)) {}

CancelScope::~CancelScope() {
  scope_token() = std::move(previous_);
  scope_grace_end() = previous_grace_end_;
}

const std::shared_ptr<CancelToken>& CancelScope::current() noexcept { return scope_token(); }

WaitCut::WaitCut() noexcept : token_(scope_token()), grace_end_(scope_grace_end()) {}

// A cancel counts only once the grace period has passed; a cancel during the grace period leaves
// the wait running.
bool WaitCut::due() const noexcept {
  return token_ && token_->is_cancelled() && std::chrono::steady_clock::now() >= grace_end_;
}

}  // namespace tarnel
