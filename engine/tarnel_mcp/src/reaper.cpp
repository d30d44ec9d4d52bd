#include "reaper.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "tarnel/support/shutdown.hpp"

namespace tarnel::mcp::detail {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kGrace{2000};
constexpr std::chrono::milliseconds kPoll{20};

struct Child {
  pid_t pid;
  Clock::time_point since;  // when the current stage began
  std::function<void()> on_reaped;
  int stage = 0;  // 0: stdin closed, 1: SIGTERM sent, 2: SIGKILL sent
};

class Reaper final : public support::Stoppable {
 public:
  void track(pid_t pid) {
    std::lock_guard lock(mu_);
    live_.insert(pid);
  }

  void add(pid_t pid, std::function<void()> on_reaped) {
    std::lock_guard lock(mu_);
    if (live_.erase(pid) == 0) return;
    children_.push_back({pid, Clock::now(), std::move(on_reaped)});
    start_thread();
    cv_.notify_all();
  }

  void stop() noexcept override {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Children of sessions still alive end with the process too.
    for (pid_t pid : live_) children_.push_back({pid, Clock::now(), nullptr});
    live_.clear();
    try {
      if (!children_.empty()) start_thread();
    } catch (...) {
      // No thread: the children get EOF on stdin when the process ends.
    }
    cv_.notify_all();
  }

  bool join(Clock::time_point deadline) noexcept override {
    std::unique_lock lock(mu_);
    done_cv_.wait_until(lock, deadline, [this] { return children_.empty(); });
    return children_.empty();
  }

 private:
  // Called with mu_ held.
  void start_thread() {
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
  }

  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [this] { return !children_.empty(); });
      for (auto it = children_.begin(); it != children_.end();) {
        if (!advance(*it)) {
          ++it;
          continue;
        }
        if (it->on_reaped) it->on_reaped();
        it = children_.erase(it);
      }
      if (children_.empty()) {
        done_cv_.notify_all();
        continue;
      }
      cv_.wait_for(lock, kPoll);
    }
  }

  // True once the child is reaped.
  bool advance(Child& c) {
    siginfo_t info{};
    const int r = ::waitid(P_PID, static_cast<id_t>(c.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (r < 0 && errno != EINTR) return true;  // not ours to wait for (any more)
    if (r == 0 && info.si_pid == c.pid) {
      // Exited, not yet reaped: its pid, and so its group id, cannot have
      // been reused, so the group signal reaches only what it left behind.
      ::kill(-c.pid, SIGKILL);
      ::waitpid(c.pid, nullptr, 0);  // it has exited: no wait
      return true;
    }
    const bool overdue = stopping_ || Clock::now() - c.since >= kGrace;
    if (!overdue || c.stage == 2) return false;
    ++c.stage;
    c.since = Clock::now();
    ::kill(-c.pid, c.stage == 1 && !stopping_ ? SIGTERM : SIGKILL);
    if (stopping_) c.stage = 2;
    return false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Child> children_;
  std::set<pid_t> live_;  // running children whose sessions are alive
  bool stopping_ = false;
  std::thread thread_;  // runs for the life of the process
};

// The process's reaper. A forked child has its own: the children tracked
// before the fork are the parent's, to end and reap.
Reaper& reaper() { return support::process_component<Reaper>(); }

}  // namespace

void track_child(pid_t pid) noexcept {
  try {
    reaper().track(pid);
  } catch (...) {
  }
}

void reap_child(pid_t pid, std::function<void()> on_reaped) noexcept {
  try {
    reaper().add(pid, on_reaped);
  } catch (...) {
    // No thread to hand it to: escalate at once rather than leave it running.
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (on_reaped) on_reaped();
  }
}

}  // namespace tarnel::mcp::detail
