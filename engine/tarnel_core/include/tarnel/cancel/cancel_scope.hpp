// The cancel token of the call a thread is working for, for code that the
// call reaches through an interface that carries no token: a checkpoint
// store's statements, saved and loaded by a run. A run sets it around its
// store calls; a store that waits on a server may then stop the wait when
// the run is cancelled.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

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

// How long a store wait of a call that is already cancelled when the wait
// starts (a cancelled run saving what it did) may last before it ends too.
inline constexpr std::chrono::milliseconds kCancelledWaitGrace{50};

// When a store's wait (for a lock, a connection, a server's answer) ends for
// the cancel of the call the thread works for (CancelScope at the wait's
// start). A wait that starts for a call not cancelled yet ends at its
// cancel; one that starts for a cancelled call ends kCancelledWaitGrace
// later. A wait with no token around it never ends this way. Either way a
// cancelled call frees its thread within tens of milliseconds.
class WaitCut {
 public:
  WaitCut() noexcept;
  // The wait has a token to watch.
  bool watched() const noexcept { return live_ || grace_end_; }
  // The wait is to end now.
  bool due() const noexcept;
  // The wait's token, when it was not cancelled yet at the wait's start:
  // one whose cancel ends the wait at once (null otherwise).
  const std::shared_ptr<CancelToken>& live_token() const noexcept { return live_; }
  // The end of the grace of a wait that started cancelled, if it did.
  std::optional<std::chrono::steady_clock::time_point> grace_end() const noexcept { return grace_end_; }

 private:
  std::shared_ptr<CancelToken> live_;
  std::optional<std::chrono::steady_clock::time_point> grace_end_;
};

}  // namespace tarnel
