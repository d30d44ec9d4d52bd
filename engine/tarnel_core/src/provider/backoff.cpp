// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/provider/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <system_error>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "tarnel/support/bounded_wait.hpp"

namespace tarnel {

std::chrono::milliseconds backoff_delay(const Backoff& backoff, std::uint32_t retry) {
  double d = static_cast<double>(backoff.initial.count()) *
             std::pow(backoff.multiplier, static_cast<double>(retry) - 1.0);
  d = std::min(d, static_cast<double>(backoff.max.count()));
  thread_local std::mt19937_64 rng{std::random_device{}()};
  switch (backoff.jitter) {
    case Backoff::Jitter::None: break;
    case Backoff::Jitter::Proportional: {
      if (backoff.spread_pct <= 0) break;
      std::uniform_real_distribution<double> u(-1.0, 1.0);
      d *= 1.0 + u(rng) * backoff.spread_pct / 100.0;
      break;
    }
    case Backoff::Jitter::Full: {
      const auto top = d > 0 ? static_cast<std::int64_t>(d) : std::int64_t{0};
      return std::chrono::milliseconds(std::uniform_int_distribution<std::int64_t>(0, top)(rng));
    }
  }
  return std::chrono::milliseconds(d < 0 ? 0 : static_cast<std::int64_t>(d));
}

namespace {

// The suspended waiter, whatever its handler's type.
class Waiter {
 public:
  virtual ~Waiter() = default;
  // Resumes the waiter later, on its own executor.
  virtual void resume() = 0;
};

template <class Handler>
class WaiterFor final : public Waiter {
 public:
  explicit WaiterFor(Handler handler) : handler_(std::move(handler)) {}
  void resume() override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, std::move(handler_));
  }

 private:
  Handler handler_;
};

// What the timer's wait and the token's callback share: the waiter, until
// one of them takes it. Whoever resumes it does so under the lock, and the
// timer's wait drops it under the lock when its executor goes away, so a
// cancel never reaches an executor that is gone.
struct Sleep {
  std::mutex mu;
  std::unique_ptr<Waiter> waiter;  // present while the coroutine is suspended

  void wake() {
    std::lock_guard lock(mu);
    if (!waiter) return;
    waiter->resume();
    waiter.reset();
  }

  // Destroying the waiter destroys the suspended coroutine, whose cancel hook
  // takes the token's lock: done outside ours.
  void drop() noexcept {
    std::unique_ptr<Waiter> dropped;
    std::lock_guard lock(mu);
    dropped = std::move(waiter);
  }
};

// The timer's completion handler and the sleep's owner: an executor that is
// destroyed with the wait pending destroys this first.
class TimerShare {
 public:
  explicit TimerShare(std::shared_ptr<Sleep> sleep) : sleep_(std::move(sleep)) {}
  TimerShare(TimerShare&&) noexcept = default;
  TimerShare& operator=(TimerShare&&) = delete;
  ~TimerShare() {
    if (sleep_) sleep_->drop();
  }
  void operator()(const std::error_code&) { sleep_->wake(); }

 private:
  std::shared_ptr<Sleep> sleep_;
};

// Unhooks the wait from the token on every way out of it, a destroyed
// coroutine included. The callback holds the sleep weakly: only the timer's
// wait keeps it.
class CancelHook {
 public:
  CancelHook(std::shared_ptr<CancelToken> token, const std::shared_ptr<Sleep>& sleep)
      : token_(std::move(token)) {
    id_ = token_->on_cancel([weak = std::weak_ptr<Sleep>(sleep)] {
      if (auto s = weak.lock()) s->wake();
    });
  }
  ~CancelHook() { token_->remove_callback(id_); }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  std::shared_ptr<CancelToken> token_;
  CancelToken::callback_id id_ = 0;
};

}  // namespace

asio::awaitable<void> wait_unless_cancelled(std::chrono::milliseconds delay,
                                            std::shared_ptr<CancelToken> token) {
  if (delay <= std::chrono::milliseconds::zero()) co_return;
  if (token && token->is_cancelled()) co_return;
  delay = support::bounded_wait_ms(delay.count());
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  if (!token) {
    std::error_code ended;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
    co_return;
  }
  auto sleep = std::make_shared<Sleep>();
  CancelHook hook(token, sleep);
  co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [&timer, &sleep, &token](auto handler) {
        // Neither the timer nor a cancel resumes the coroutine before the
        // wait is fully set up.
        std::lock_guard lock(sleep->mu);
        if (token->is_cancelled()) {
          // The cancel came after the hook was in place but found no waiter.
          auto executor = asio::get_associated_executor(handler);
          asio::post(executor, std::move(handler));
          return;
        }
        sleep->waiter = std::make_unique<WaiterFor<decltype(handler)>>(std::move(handler));
        timer.async_wait(TimerShare(sleep));
      },
      asio::use_awaitable);
}

}  // namespace tarnel
