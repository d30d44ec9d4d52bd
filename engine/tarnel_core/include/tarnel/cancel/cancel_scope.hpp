// The cancel token of the call a thread is working for, for code that the
// call reaches through an interface that carries no token: a checkpoint
// store's statements, saved and loaded by a run. A run sets it around its
// store calls; a store that waits on a server may then stop the wait when
// the run is cancelled.
#pragma once

#include <memory>

#include "tarnel/cancel/cancel_token.hpp"

namespace tarnel {

// Sets the calling thread's current token for its lifetime, then restores
// the one before. Spans synchronous code only: a coroutine suspended inside
// it would leave the token on a thread that runs other work.
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<CancelToken> token) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // The innermost scope's token on this thread, or null.
  static const std::shared_ptr<CancelToken>& current() noexcept;

 private:
  std::shared_ptr<CancelToken> previous_;
};

}  // namespace tarnel
