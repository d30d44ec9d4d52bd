#include "tarnel/artifacts/cancellable_wait.hpp"

#include <mutex>
#include <system_error>
#include <utility>

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnel {

namespace {

// What the token's callback shares with a wait. Never the timer itself: the
// callback may be destroyed on the cancelling thread after the waiter's
// executor is gone, and a timer must not outlive its executor.
struct WaitLink {
  std::mutex mu;
  asio::steady_timer* timer = nullptr;  // set only while the wait is pending
};

void wake(const std::shared_ptr<WaitLink>& link) {
  std::lock_guard lock(link->mu);
  if (!link->timer) return;
  // Timers are not thread-safe: the cancel itself runs on the waiter's
  // executor, which is alive while the wait is pending.
  asio::post(link->timer->get_executor(), [link] {
    std::lock_guard inner(link->mu);
    if (link->timer) link->timer->cancel();
  });
}

// Unhooks the wait on every way out of it, a destroyed coroutine included.
class WaitHook {
 public:
  WaitHook(std::shared_ptr<graph::CancelToken> token, asio::steady_timer& timer)
      : token_(std::move(token)), link_(std::make_shared<WaitLink>()) {
    link_->timer = &timer;
    id_ = token_->on_cancel([link = link_] { wake(link); });
  }
  ~WaitHook() {
    {
      std::lock_guard lock(link_->mu);
      link_->timer = nullptr;
    }
    token_->remove_callback(id_);
  }
  WaitHook(const WaitHook&) = delete;
  WaitHook& operator=(const WaitHook&) = delete;

 private:
  std::shared_ptr<graph::CancelToken> token_;
  std::shared_ptr<WaitLink> link_;
  graph::CancelToken::callback_id id_ = 0;
};

}  // namespace

asio::awaitable<void> wait_unless_cancelled(std::chrono::milliseconds delay,
                                            std::shared_ptr<graph::CancelToken> token) {
  if (delay <= std::chrono::milliseconds::zero()) co_return;
  if (token && token->is_cancelled()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  std::error_code cut_short;
  if (!token) {
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cut_short));
    co_return;
  }
  WaitHook hook(token, timer);
  // Cancelled before the hook was in place: nothing to wait for.
  if (token->is_cancelled()) co_return;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, cut_short));
}

}  // namespace tarnel
