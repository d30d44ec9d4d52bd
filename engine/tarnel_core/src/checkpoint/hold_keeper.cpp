#include "tarnel/checkpoint/hold_keeper.hpp"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace tarnel::graph {

struct HoldKeeper::State {
  explicit State(long p) : pid(p) {}
  const long pid;
  std::mutex mu;
  std::condition_variable wake;
  std::map<std::string, std::string> held;  // thread id -> token
  std::unique_ptr<std::thread> thread;
  bool running = false;
  bool stop = false;
};

HoldKeeper::HoldKeeper(std::chrono::milliseconds period, Renew renew) : period_(period), renew_(std::move(renew)) {}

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
  for (;;) {
    s.wake.wait_for(lock, period_ / 3, [&] { return s.stop; });
    if (s.stop || s.held.empty()) break;
    std::vector<std::pair<std::string, std::string>> due(s.held.begin(), s.held.end());
    lock.unlock();
    try {
      renew_(due);
    } catch (...) {  // tried again at the next tick
    }
    lock.lock();
  }
  s.running = false;
}

}  // namespace tarnel::graph
