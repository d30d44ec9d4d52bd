#include "tarnel/checkpoint/hold_keeper.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tarnel/cancel/cancel_scope.hpp"

namespace tarnel::graph {

namespace {

using Clock = std::chrono::steady_clock;

// A release to try again: its next try, and when the hold has lapsed anyway.
struct Dropping {
  std::string thread_id;
  std::string token;
  Clock::time_point next_try;
  Clock::time_point give_up;
};

// The token of the keeper's tries: cancelled, so a try's waits end
// kDropRetry after it starts (WaitCut).
const std::shared_ptr<CancelToken>& cancelled_token() {
  static const std::shared_ptr<CancelToken> token = [] {
    auto t = std::make_shared<CancelToken>();
    t->cancel();
    return t;
  }();
  return token;
}

}  // namespace

struct HoldKeeper::State {
  explicit State(long p) : pid(p) {}
  const long pid;
  std::mutex mu;
  std::condition_variable wake;
  std::map<std::string, std::string> held;  // thread id -> token
  std::vector<Dropping> dropping;
  std::unique_ptr<std::thread> thread;
  bool running = false;
  bool poked = false;  // dropping grew: the loop sets its next wake-up again
  bool stop = false;
};

HoldKeeper::HoldKeeper(std::chrono::milliseconds period, Renew renew, Drop drop)
    : period_(period), renew_(std::move(renew)), drop_(std::move(drop)) {}

HoldKeeper::~HoldKeeper() {
  State* s = state_.load();
  if (!s || s->pid != static_cast<long>(::getpid())) return;  // another process's: left as it is
  {
    std::lock_guard lock(s->mu);
    s->stop = true;
  }
  s->wake.notify_all();
  if (s->thread && s->thread->joinable()) s->thread->join();
  delete s;
}

// This process's state, made on first use.
HoldKeeper::State* HoldKeeper::here() {
  const long pid = static_cast<long>(::getpid());
  State* s = state_.load();
  if (s && s->pid == pid) return s;
  auto fresh = std::make_unique<State>(pid);
  if (state_.compare_exchange_strong(s, fresh.get())) return fresh.release();
  return s;  // another thread of this process made it first
}

void HoldKeeper::note(const std::string& thread_id, const ThreadHold& hold) {
  if (hold.release) {
    forget(thread_id, hold.token);
    return;
  }
  State& s = *here();
  std::lock_guard lock(s.mu);
  s.held[thread_id] = hold.token;
  wake_up(s);
}

void HoldKeeper::drop_later(const std::string& thread_id, const std::string& token) {
  State& s = *here();
  std::lock_guard lock(s.mu);
  const auto now = Clock::now();
  s.dropping.push_back({thread_id, token, now + kDropRetry, now + period_});
  s.poked = true;
  s.wake.notify_all();
  wake_up(s);
}

// Under s.mu: starts the thread unless it runs.
void HoldKeeper::wake_up(State& s) {
  if (s.running) return;
  if (s.thread) s.thread->join();  // it decided to end and no longer needs the lock
  s.running = true;
  s.thread = std::make_unique<std::thread>([this, &s] { loop(s); });
}

void HoldKeeper::forget(const std::string& thread_id, const std::string& token) {
  State& s = *here();
  std::lock_guard lock(s.mu);
  auto it = s.held.find(thread_id);
  if (it != s.held.end() && it->second == token) s.held.erase(it);
}

void HoldKeeper::loop(State& s) {
  std::unique_lock lock(s.mu);
  auto renew_at = Clock::now() + period_ / 3;
  for (;;) {
    auto until = renew_at;
    for (const Dropping& d : s.dropping) until = std::min(until, d.next_try);
    s.wake.wait_until(lock, until, [&] { return s.stop || std::exchange(s.poked, false); });
    if (s.stop) break;
    if (Clock::now() >= renew_at) {
      if (s.held.empty() && s.dropping.empty()) break;
      renew_at = Clock::now() + period_ / 3;
      std::vector<std::pair<std::string, std::string>> due(s.held.begin(), s.held.end());
      lock.unlock();
      try {
        if (!due.empty()) renew_(due);
      } catch (...) {  // tried again at the next tick
      }
      lock.lock();
    }
    retry_drops(lock, s);
  }
  s.running = false;
}

// Tries the releases that are due, without the lock; one that fails again
// is tried kDropRetry later.
void HoldKeeper::retry_drops(std::unique_lock<std::mutex>& lock, State& s) {
  const auto now = Clock::now();
  std::vector<Dropping> due;
  for (auto it = s.dropping.begin(); it != s.dropping.end();) {
    if (it->give_up > now && it->next_try > now) {
      ++it;
      continue;
    }
    if (it->give_up > now) due.push_back(std::move(*it));
    it = s.dropping.erase(it);
  }
  if (due.empty()) return;
  lock.unlock();
  std::vector<Dropping> failed;
  for (Dropping& d : due) {
    try {
      CancelScope bounded(cancelled_token(), kDropRetry);
      drop_(d.thread_id, d.token);
    } catch (...) {
      d.next_try = Clock::now() + kDropRetry;
      failed.push_back(std::move(d));
    }
  }
  lock.lock();
  for (Dropping& d : failed) s.dropping.push_back(std::move(d));
}

}  // namespace tarnel::graph
