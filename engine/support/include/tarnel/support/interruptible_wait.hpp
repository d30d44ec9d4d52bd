// A synchronous call that waits for engine threads, interrupted by its host.
//
// A Python program's Ctrl-C reaches its interpreter's main thread only as a
// flag that the thread acts on once it runs Python again. A synchronous call
// waiting without the interpreter lock would leave it pending until the call
// returns, minutes later perhaps. So every such wait that the host may
// interrupt looks for a pending interrupt a few times a second; at the first
// it cancels its work (as the work's cancel token would), waits until the
// work has stopped, and then raises the interrupt in place of the work's
// outcome, as the interpreter's own blocking calls do.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <utility>

#include "tarnel/support/shutdown.hpp"

namespace tarnel::support {

// The host's interrupt raised inside the host's own code that the work
// called (in Python: an exception that is not an Exception, such as
// KeyboardInterrupt or SystemExit, raised by a node, a tool or a callback).
// It is no failure of that code: nothing retries it, reports it or wraps it.
// The layer that meets it first cancels the work through its cancel token,
// as an interrupt taken between wait slices does, and the call throws
// `raised` once the work has stopped. Deliberately no std::exception, so
// handlers of ordinary failures let it through.
class HostInterrupt {
 public:
  explicit HostInterrupt(std::exception_ptr raised) noexcept : raised_(std::move(raised)) {}
  const std::exception_ptr& raised() const noexcept { return raised_; }

 private:
  std::exception_ptr raised_;
};

// True when `error` holds a HostInterrupt.
bool is_host_interrupt(const std::exception_ptr& error) noexcept;

// How long an interrupt may stay pending during an interruptible wait.
inline constexpr std::chrono::milliseconds kInterruptPoll{50};

// True when the host's interrupts reach waits of the calling thread.
bool host_may_interrupt() noexcept;
// The host's pending interrupt, taken from it, or null.
std::exception_ptr take_host_interrupt();

// Waits until work done elsewhere is done. `wait()` waits for it without
// end; `wait_for(slice)` waits at most `slice` and returns true once it is
// done. When the host may interrupt this thread, the wait goes in slices and
// looks for an interrupt between them: at the first one it calls
// `on_interrupt` (which should make the work stop soon: it cancels it), goes
// on until the work is done and then throws the interrupt.
template <class Wait, class WaitFor>
void wait_interruptibly(Wait&& wait, WaitFor&& wait_for, const std::function<void()>& on_interrupt) {
  if (!host_may_interrupt()) {
    wait();
    return;
  }
  std::exception_ptr interrupt;
  while (!wait_for(kInterruptPoll)) {
    if (interrupt) continue;
    interrupt = take_host_interrupt();
    if (interrupt && on_interrupt) on_interrupt();
  }
  if (interrupt) std::rethrow_exception(interrupt);
}

}  // namespace tarnel::support
