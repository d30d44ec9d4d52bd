// Renews the holds a store object's writers have (thread_hold.hpp), every
// third of the hold period, from a thread of its own, so a run whose node
// takes longer than the period keeps its thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/checkpoint/thread_hold.hpp"

namespace tarnel::graph {

// `renew` gets (thread id, token) pairs and updates their expiry; a failure
// is tried again at the next tick (a hold that lapsed meanwhile fails its
// run's next save). The thread runs while there is something to renew and
// ends at the first tick that finds nothing, so an idle store keeps none.
// What it keeps belongs to one process: a forked child starts afresh, and
// never touches the lock, condition or thread of the process it was forked
// from, which it does not run.
class HoldKeeper {
 public:
  using Renew = std::function<void(const std::vector<std::pair<std::string, std::string>>&)>;
  HoldKeeper(std::chrono::milliseconds period, Renew renew);
  ~HoldKeeper();
  HoldKeeper(const HoldKeeper&) = delete;
  HoldKeeper& operator=(const HoldKeeper&) = delete;

  std::chrono::milliseconds period() const { return period_; }
  // After a save of `hold`'s writer: kept, or forgotten with its last save.
  void note(const std::string& thread_id, const ThreadHold& hold);
  void forget(const std::string& thread_id, const std::string& token);

 private:
  struct State;
  State* here();
  void loop(State& s);

  const std::chrono::milliseconds period_;
  const Renew renew_;
  std::atomic<State*> state_{nullptr};
};

}  // namespace tarnel::graph
