// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/support/anchored_wait.hpp"

#include <system_error>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace tarnel::support {

namespace detail {

struct RendezvousAccess {
  // Parks the coroutine, or resumes it at once when the wake came first.
  static void park(Rendezvous& r, std::unique_ptr<ParkedHandler> parked) {
    std::lock_guard lock(r.mu_);
    if (r.woken_) {
      parked->resume();
      return;
    }
    r.parked_ = std::move(parked);
  }

  // Destroying the parked coroutine runs its frames' destructors, which may
  // take other locks (a cancel token's): done outside ours.
  static void drop(Rendezvous& r) noexcept {
    std::unique_ptr<ParkedHandler> dropped;
    std::lock_guard lock(r.mu_);
    dropped = std::move(r.parked_);
  }
};

}  // namespace detail

void Rendezvous::wake() {
  std::lock_guard lock(mu_);
  woken_ = true;
  if (!parked_) return;
  parked_->resume();
  parked_.reset();
}

namespace {

template <class Handler>
class ParkedFor final : public detail::ParkedHandler {
 public:
  ParkedFor(Handler handler, bool hooked) : handler_(std::move(handler)), hooked_(hooked) {}
  void resume() override {
    auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [h = std::move(handler_), hooked = hooked_]() mutable {
      if (hooked) asio::get_associated_cancellation_slot(h).clear();
      std::move(h)();
    });
  }

 private:
  Handler handler_;
  bool hooked_;  // a cancel hook sits in the handler's slot
};

// The anchor's completion handler and the rendezvous' owner: an executor
// destroyed with the wait pending destroys this first, and with it the
// parked coroutine.
class AnchorShare {
 public:
  explicit AnchorShare(std::shared_ptr<Rendezvous> r) : r_(std::move(r)) {}
  AnchorShare(AnchorShare&&) noexcept = default;
  AnchorShare& operator=(AnchorShare&&) = delete;
  ~AnchorShare() {
    if (r_) detail::RendezvousAccess::drop(*r_);
  }
  void operator()(const std::error_code&) { r_->wake(); }

 private:
  std::shared_ptr<Rendezvous> r_;
};

}  // namespace

asio::awaitable<void> anchored_wait(std::shared_ptr<Rendezvous> rendezvous, std::chrono::steady_clock::time_point until,
                                    std::function<void()> on_cancel) {
  // Ended with this frame, once the coroutine is back: a woken wait leaves
  // nothing pending.
  asio::steady_timer anchor(co_await asio::this_coro::executor, until);
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [&](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        const bool hooked = on_cancel && slot.is_connected();
        if (hooked) slot.assign([on_cancel](asio::cancellation_type) { on_cancel(); });
        anchor.async_wait(AnchorShare(rendezvous));
        // Last: once parked, the coroutine may run again on another thread.
        detail::RendezvousAccess::park(
            *rendezvous, std::make_unique<ParkedFor<decltype(handler)>>(std::move(handler), hooked));
      },
      asio::use_awaitable);
}

}  // namespace tarnel::support
