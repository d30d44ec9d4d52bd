// One awaited stdio reply. Whoever comes first completes it (the reader with
// the message, the deadline, a cancel, the death of the peer); the waiting
// coroutine is resumed on its own executor, so a call genuinely suspends.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <asio/async_result.hpp>
#include <asio/associated_executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>

#include "tarnel/json.hpp"

namespace tarnel::mcp::detail {

class ReplySlot {
 public:
  // The first completion wins; later ones are ignored. Any thread.
  void complete(std::exception_ptr error, json message = nullptr) {
    std::function<void()> resume;
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
      error_ = std::move(error);
      message_ = std::move(message);
      resume = std::move(resume_);
    }
    if (resume) resume();
  }

  // Completes when the slot does; the outcome is then read with take().
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void()>(
        [this](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          // The tracked executor keeps a synchronous caller's io_context
          // running until the reply is handed over.
          auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
          auto h = std::make_shared<Handler>(std::move(handler));
          std::function<void()> resume = [h, ex] { asio::post(ex, [h] { (*h)(); }); };
          {
            std::lock_guard lock(mu_);
            if (!done_) {
              resume_ = std::move(resume);
              return;
            }
          }
          resume();
        },
        token);
  }

  // The message, or the failure rethrown.
  json take() {
    std::lock_guard lock(mu_);
    if (error_) std::rethrow_exception(error_);
    return std::move(message_);
  }

 private:
  std::mutex mu_;
  bool done_ = false;
  std::exception_ptr error_;
  json message_;
  std::function<void()> resume_;
};

}  // namespace tarnel::mcp::detail
