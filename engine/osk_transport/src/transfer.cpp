/*
 * Implements the reader side of a transfer and its removal from the loop. A reader installs one
 * head callback and one chunk callback; wake, called after any change, takes ready results out
 * under mu_ and runs the callbacks after releasing it. fail_locked records only the first failure
 * in error_. remove_on_loop then takes the handle out once, guarded by in_multi_. When reading
 * drains the queue below its bounds, wake posts resume_on_loop to unpause curl.
 */
#include "transfer.hpp"

#include <asio/post.hpp>
#include <cstring>

#include "loop.hpp"

namespace osk::transport::detail {

// ---- Transfer: reader side ----

Transfer::~Transfer() {
  release_cancel();
  free_handle();
}

void Transfer::free_handle() noexcept {
  if (easy_) curl_easy_cleanup(easy_);
  easy_ = nullptr;
  if (header_list_) {
    // The list holds copies of credential header lines.
    for (auto* n = header_list_; n; n = n->next)
      if (n->data) tarnel::support::wipe(n->data, std::strlen(n->data));
    curl_slist_free_all(header_list_);
    header_list_ = nullptr;
  }
  if (resolve_list_) curl_slist_free_all(resolve_list_);
  resolve_list_ = nullptr;
}

void Transfer::set_cancel_unregister(std::function<void()> f) {
  std::unique_lock lk(mu_);
  // An exchange that already ended runs the hook at once. It runs after unlocking, so a hook that
  // takes mu_ again cannot deadlock.
  if (eof_ || error_) {
    lk.unlock();
    if (f) f();
    return;
  }
  cancel_unregister_ = std::move(f);
}

void Transfer::release_cancel() {
  std::function<void()> f;
  {
    std::lock_guard lk(mu_);
    // Swapping the hook out under the lock runs it at most once across abort, remove_on_loop and
    // the destructor.
    f.swap(cancel_unregister_);
  }
  if (f) f();
}

Safety Transfer::safety_locked() const {
  // A non-2xx head means rejected, and a 2xx head with body bytes means output was seen. Any other
  // sent state, such as a 2xx head with no body yet, may have been accepted.
  if (!sent_) return Safety::NotSent;
  if (head_ready_) {
    if (head_.status < 200 || head_.status >= 300) return Safety::RejectedBeforeOutput;
    if (body_bytes_ > 0) return Safety::OutputObserved;
  }
  return Safety::PossiblyAccepted;
}

bool Transfer::fail_locked(FailureKind kind, const std::string& message) {
  // The first failure wins, and a clean end is never turned into an error.
  if (error_ || eof_) return false;
  error_ = std::make_exception_ptr(
      TransportFailure(kind, safety_locked(), message, head_ready_ ? head_.status : 0));
  return true;
}

void Transfer::abort(FailureKind kind, const std::string& message) noexcept {
  try {
    {
      std::lock_guard lk(mu_);
      if (!fail_locked(kind, message)) return;
      // drop_queue_ also makes wake report the error instead of a head that arrived before the
      // abort.
      drop_queue_ = true;
      queue_.clear();
      queued_bytes_ = 0;
    }
    release_cancel();
    wake();
    // shared_from_this can throw; the catch keeps abort noexcept. Removal is posted because the
    // loop thread owns the curl handle.
    auto self = shared_from_this();
    asio::post(loop_->io(), [self] { self->remove_on_loop(); });
  } catch (...) {
  }
}

void Transfer::async_head(HeadCallback cb) {
  {
    std::lock_guard lk(mu_);
    head_waiter_ = std::move(cb);
  }
  wake();
}

void Transfer::async_chunk(ChunkCallback cb) {
  {
    std::lock_guard lk(mu_);
    // Only one read may be outstanding. Checking under mu_ stops two threads from both installing
    // a waiter.
    if (chunk_waiter_) throw std::logic_error("concurrent reads of one response body");
    chunk_waiter_ = std::move(cb);
  }
  wake();
}

void Transfer::wake() {
  HeadCallback head_cb;
  ChunkCallback chunk_cb;
  std::exception_ptr head_err, chunk_err;
  ResponseHead head;
  std::optional<std::string> chunk;
  bool resume = false;
  {
    std::lock_guard lk(mu_);
    // Callbacks run only after the lock is released, so a callback may call async_chunk again.
    if (head_waiter_ && (head_ready_ || error_)) {
      head_cb.swap(head_waiter_);
      if (head_ready_ && !drop_queue_) {
        head = head_;
      } else {
        head_err = error_;
      }
    }
    if (chunk_waiter_ && (!queue_.empty() || eof_ || error_)) {
      chunk_cb.swap(chunk_waiter_);
      if (!queue_.empty()) {
        chunk = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= chunk->size();
        // Resumes once the queue is below both bounds. With queued_body_chunks at 4, a transfer
        // paused at 4 chunks resumes when this pop leaves 3, provided the byte bound also holds.
        if (paused_ && queue_.size() < opts_.queued_body_chunks && queued_bytes_ < opts_.queued_body_bytes) {
          paused_ = false;
          resume = true;
        }
      } else if (error_) {
        // With no chunk and no error, eof_ holds, and the empty optional tells the reader the body
        // ended.
        chunk_err = error_;
      }
    }
  }
  if (resume) {
    auto self = shared_from_this();
    asio::post(loop_->io(), [self] { self->resume_on_loop(); });
  }
  if (head_cb) head_cb(head_err, std::move(head));
  if (chunk_cb) chunk_cb(chunk_err, std::move(chunk));
}

TransferStats Transfer::stats() {
  std::lock_guard lk(mu_);
  return TransferStats{head_bytes_, body_bytes_};
}

bool Transfer::ended() {
  std::lock_guard lk(mu_);
  return eof_ || error_;
}

// ---- Transfer: loop side ----

void Transfer::arm_timer() {
  if (!timer_ || !in_multi_) return;
  auto next = last_activity_ + opts_.inactivity_timeout;
  // The timer fires at whichever comes first: the request deadline, or inactivity_timeout after
  // the last activity.
  if (req_.deadline && *req_.deadline < next) next = *req_.deadline;
  timer_->expires_at(next);
  auto weak = weak_from_this();
  // The weak pointer lets the transfer die while the wait is pending. A cancelled wait reports an
  // error and is ignored.
  timer_->async_wait([weak](const asio::error_code& ec) {
    if (ec) return;
    if (auto t = weak.lock()) t->on_timer();
  });
}

void Transfer::on_timer() {
  if (!in_multi_) return;
  auto now = Clock::now();
  if (req_.deadline && now >= *req_.deadline) {
    fail(FailureKind::DeadlineExceeded, "deadline exceeded");
    return;
  }
  bool paused;
  {
    std::lock_guard lk(mu_);
    paused = paused_;
  }
  // A paused transfer waits for our reader, not for the server.
  if (paused) last_activity_ = now;
  // With a 30000 ms timeout and 31 s of silence, the transfer fails. Otherwise the timer is
  // re-armed.
  if (now - last_activity_ >= opts_.inactivity_timeout) {
    fail(FailureKind::DeadlineExceeded,
         "no data for " + std::to_string(opts_.inactivity_timeout.count()) + " ms");
    return;
  }
  arm_timer();
}

void Transfer::fail(FailureKind kind, const std::string& message) {
  bool changed;
  {
    std::lock_guard lk(mu_);
    changed = fail_locked(kind, message);
  }
  if (changed) wake();
  // Runs even when an earlier failure won, so the handle is still taken out.
  remove_on_loop();
}

void Transfer::finish_on_loop(CURLcode rc) {
  {
    std::lock_guard lk(mu_);
    if (!error_ && !eof_) {
      // A clean curl result counts as the end only after a head was seen.
      if (rc == CURLE_OK && head_ready_) {
        eof_ = true;
      } else {
        FailureKind kind = FailureKind::Transport;
        if (rc == CURLE_OPERATION_TIMEDOUT) kind = FailureKind::DeadlineExceeded;
        if (rc == CURLE_UNSUPPORTED_PROTOCOL || rc == CURLE_URL_MALFORMAT) kind = FailureKind::InvalidRequest;
        std::string msg = rc == CURLE_OK ? "response ended without a head" : curl_easy_strerror(rc);
        if (errbuf_[0]) msg += std::string(": ") + errbuf_;
        fail_locked(kind, msg);
      }
    }
  }
  // Also when a callback recorded the failure: it could not wake the reader.
  wake();
  remove_on_loop();
}

void Transfer::remove_on_loop() {
  // Cleared first, so any later call returns at once.
  if (!in_multi_) return;
  in_multi_ = false;
  if (timer_) timer_->cancel();
  // keep holds this object alive through loop_->remove, which may drop the loop's own reference.
  auto keep = shared_from_this();
  loop_->remove(*this);
  // Freed here, on the loop thread, rather than wherever the last reference goes.
  free_handle();
  release_cancel();
}

}  // namespace osk::transport::detail
