// Renews the holds a store object's writers have (thread_hold.hpp), every
// third of the hold period, from a thread of its own, so a run whose node
// takes longer than the period keeps its thread; and lets go of the holds
// whose writers could not (their release met a lock held elsewhere).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/checkpoint/thread_hold.hpp"

namespace tarnel::graph {

// `renew` gets (thread id, token) pairs and updates their expiry; a failure
// is tried again at the next tick (a hold that lapsed meanwhile fails its
// run's next save). The thread runs while there is something to renew and
// ends at the first tick that finds nothing, so an idle store keeps none.
// `drop` lets go of one (thread id, token); a release handed over with
// drop_later is tried every kDropRetry (each try waits at most as long),
// until it succeeds or the hold period has passed: the hold has lapsed by
// then anyway.
// What it keeps belongs to one process: a forked child starts afresh, and
// never touches the lock, condition or thread of the process it was forked
// from, which it does not run.
class HoldKeeper {
 public:
  using Renew = std::function<void(const std::vector<std::pair<std::string, std::string>>&)>;
  using Drop = std::function<void(const std::string& thread_id, const std::string& token)>;
  static constexpr std::chrono::milliseconds kDropRetry{1000};
  HoldKeeper(std::chrono::milliseconds period, Renew renew, Drop drop);
  ~HoldKeeper();
  HoldKeeper(const HoldKeeper&) = delete;
  HoldKeeper& operator=(const HoldKeeper&) = delete;

  std::chrono::milliseconds period() const { return period_; }
  // After a save of `hold`'s writer: kept, or forgotten with its last save.
  void note(const std::string& thread_id, const ThreadHold& hold);
  void forget(const std::string& thread_id, const std::string& token);
  // A release that failed: tried again from the keeper's thread.
  void drop_later(const std::string& thread_id, const std::string& token);

 private:
  struct State;
  State* here();
  void wake_up(State& s);
  void loop(State& s);
  void retry_drops(std::unique_lock<std::mutex>& lock, State& s);

  const std::chrono::milliseconds period_;
  const Renew renew_;
  const Drop drop_;
  std::atomic<State*> state_{nullptr};
};

}  // namespace tarnel::graph
