// The cancel token of the call a thread is working for, for code that the
// call reaches through an interface that carries no token: a checkpoint
// store's statements, saved and loaded by a run. A run sets it around its
// store calls; a store that waits on a server may then stop the wait when
// the run is cancelled.
#pragma once

#include <chrono>
#include <memory>

#include "tarnel/cancel/cancel_token.hpp"

namespace tarnel {

// How long the store waits of a save of work done (a step whose tasks
// completed) may go on once the run is cancelled, from the save's start:
// such a save waits as any save does, within this bound (a store's own
// bound may end it sooner: SQLite's 5 s busy timeout).
inline constexpr std::chrono::milliseconds kCancelledWaitGrace{5000};
// The grace of any other call of a run (a load, a save that records no
// work done): a cancel ends its wait at once, and a call made once the run
// is cancelled does what it can without waiting on another connection (a
// server's round trip included), and no more.
inline constexpr std::chrono::milliseconds kCancelledWaitBrief{50};

// Sets the calling thread's current token for its lifetime, then restores
// the one before. Spans synchronous code only: a coroutine suspended inside
// it would leave the token on a thread that runs other work. A cancel of
// `token` ends the store waits in it no sooner than `grace` after the
// scope's start (WaitCut).
class CancelScope {
 public:
  explicit CancelScope(std::shared_ptr<CancelToken> token,
                       std::chrono::milliseconds grace = kCancelledWaitBrief) noexcept;
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

  // The innermost scope's token on this thread, or null.
  static const std::shared_ptr<CancelToken>& current() noexcept;

 private:
  std::shared_ptr<CancelToken> previous_;
  std::chrono::steady_clock::time_point previous_grace_end_;
};

// When a store's wait (for a lock, a connection, a server's answer) ends for
// the cancel of the call the thread works for (CancelScope at the wait's
// start): once the token is cancelled and the scope's grace has run out,
// whichever comes last. So a call in a scope of the default grace ends at
// the cancel (within kCancelledWaitBrief of the scope's start), and a save
// of work done waits on after it, up to kCancelledWaitGrace from its start.
// A wait with no token around it never ends this way.
class WaitCut {
 public:
  WaitCut() noexcept;
  // The wait has a token to watch.
  bool watched() const noexcept { return static_cast<bool>(token_); }
  // The wait is to end now.
  bool due() const noexcept;

 private:
  std::shared_ptr<CancelToken> token_;
  std::chrono::steady_clock::time_point grace_end_;
};

}  // namespace tarnel
