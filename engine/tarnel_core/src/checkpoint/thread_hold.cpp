// Holds of threads (thread_hold.hpp): this process's name, the tickets its
// writers hold, whether a holder is seen gone, and the keeper that renews
// them.

#include "tarnel/checkpoint/thread_hold.hpp"

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

namespace tarnel::graph {

namespace {

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The machine (its boot) and the pid namespace on it, where a pid means one
// process only, as 16 hex digits: every row a holder saves carries it. A
// fixed hash (64-bit FNV-1a), so that every build on the machine names it
// alike. Empty where the system does not say.
std::string machine_id() {
  std::string boot = read_line("/proc/sys/kernel/random/boot_id");
  if (boot.empty()) return {};
  char ns[128];
  const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
  if (n <= 0) return {};
  std::uint64_t h = 14695981039346656037ull;
  for (char c : boot + "/" + std::string(ns, static_cast<std::size_t>(n))) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// When process `pid` started (clock ticks since boot), "" when there is no
// such process or it has exited and waits to be reaped (a zombie runs no
// code any more): with the pid it names one live process.
std::string start_time(long pid) {
  const std::string stat = read_line("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {  // field 3 is the state, 22 the start time
    if (i == 3 && (field == "Z" || field == "X")) return {};
    if (i == 22) return field;
  }
  return {};
}

struct Self {
  long pid = 0;
  std::string machine;
  std::string name;
};

// This process as a hold names it: "<machine>|<pid>|<start time>". A forked
// child is a process of its own.
Self self() {
  static std::mutex mu;
  static Self owner;
  std::lock_guard lock(mu);
  const long pid = static_cast<long>(::getpid());
  if (owner.pid != pid) {
    owner.pid = pid;
    owner.machine = machine_id();
    owner.name = owner.machine + "|" + std::to_string(pid) + "|" + start_time(pid);
  }
  return owner;
}

struct LiveTokens {
  std::mutex mu;
  std::unordered_set<std::string> tokens;
};

LiveTokens& live_tokens() {
  static LiveTokens* live = new LiveTokens;  // holds may end during exit
  return *live;
}

// 64 random bits: tokens meet only on one thread, among its writers.
std::string random_token() {
  thread_local std::mt19937_64 gen{std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
  static const char* hex = "0123456789abcdef";
  std::string out(16, '0');
  std::uint64_t v = gen();
  for (std::size_t i = 0; i < 16; ++i, v >>= 4) out[i] = hex[v & 15];
  return out;
}

}  // namespace

ThreadHold begin_hold(std::string run_id) {
  ThreadHold hold;
  hold.token = random_token();
  hold.holder = self().name;
  hold.run_id = run_id.empty() ? "run-" + random_token() : std::move(run_id);
  LiveTokens& live = live_tokens();
  std::lock_guard lock(live.mu);
  live.tokens.insert(hold.token);
  return hold;
}

void end_hold(const ThreadHold& hold) noexcept {
  LiveTokens& live = live_tokens();
  std::lock_guard lock(live.mu);
  live.tokens.erase(hold.token);
}

std::string take_family_hold(CheckpointStore& store, const std::string& thread_id, const ThreadHold& hold) {
  const auto at = thread_id.find("::");
  if (at == std::string::npos || at == 0) return {};
  std::string first = thread_id.substr(0, at);
  // Only a thread that exists: two threads of a user's own naming ("a::1",
  // "a::2") with no thread "a" are two threads.
  const std::optional<std::string> latest = store.latest_id(first);
  if (latest ? latest->empty() : store.list(first, 1).empty()) return {};
  store.take_hold(first, hold);
  return first;
}

void save_briefly_held(CheckpointStore& store, const Checkpoint& checkpoint, const std::string& expected_latest) {
  ThreadHold hold = begin_hold("");
  std::string family;
  // Ends the ticket; a family hold the store fails to drop lapses.
  const auto let_go = [&]() noexcept {
    try {
      if (!family.empty()) store.drop_hold(family, hold);
    } catch (...) {
    }
    end_hold(hold);
  };
  try {
    family = take_family_hold(store, checkpoint.thread_id, hold);
    hold.release = true;
    store.save_holding(checkpoint, expected_latest, hold);
  } catch (...) {
    let_go();
    throw;
  }
  let_go();
}

bool holder_gone(const HeldBy& held) {
  const std::string& owner = held.holder;
  const auto pid_at = owner.find('|');
  const auto start_at = owner.rfind('|');
  if (pid_at == std::string::npos || start_at == pid_at) return false;
  const Self me = self();
  if (me.machine.empty() || owner.compare(0, pid_at, me.machine) != 0 || pid_at != me.machine.size()) return false;
  if (owner == me.name) {
    LiveTokens& live = live_tokens();
    std::lock_guard lock(live.mu);
    return live.tokens.count(held.token) == 0;
  }
  long pid = 0;
  try {
    pid = std::stol(owner.substr(pid_at + 1, start_at - pid_at - 1));
  } catch (const std::exception&) {
    return false;
  }
  return start_time(pid) != owner.substr(start_at + 1);
}

void throw_thread_held(const std::string& thread_id, const HeldBy& held, std::chrono::milliseconds period,
                       const char* what) {
  const auto seconds = [](std::int64_t ms) {
    std::ostringstream out;
    out << std::ceil(static_cast<double>(std::max<std::int64_t>(ms, 0)) / 100.0) / 10.0;
    return out.str();
  };
  std::string who = "process " + held.holder;
  if (!held.run_id.empty()) who += ", run '" + held.run_id + "'";
  std::string message = "thread '" + thread_id + "' already has a run in progress (held by " + who + "); " + what +
                        ": retry once that run ends";
  if (period.count() > 0)
    message += ". A holder that died lets go within " + seconds(period.count()) +
               " s of its last renewal (this hold lapses in " + seconds(held.remaining_ms) + " s unless renewed)";
  throw ThreadHeld(message);
}

void check_hold(const std::string& thread_id, const std::optional<HeldBy>& current, const ThreadHold& hold,
                std::chrono::milliseconds period) {
  if (!current || current->token == hold.token || current->remaining_ms <= 0) return;
  if (holder_gone(*current)) return;
  throw_thread_held(thread_id, *current, period);
}

void take_over_if_gone(const std::string& thread_id, const HeldBy& held, std::string& lapsed,
                       std::chrono::milliseconds period) {
  if (held.token == lapsed || !holder_gone(held)) throw_thread_held(thread_id, held, period);
  lapsed = held.token;
}

void check_delete(const std::vector<std::pair<std::string, HeldBy>>& holds, std::chrono::milliseconds period) {
  for (const auto& [thread_id, held] : holds)
    if (held.remaining_ms > 0 && !holder_gone(held)) throw_thread_held(thread_id, held, period, "nothing was deleted");
}

std::int64_t hold_clock_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::chrono::milliseconds checked_hold_period(double seconds, const char* who) {
  if (!(seconds >= 0.1 && seconds <= 86400.0))
    throw std::invalid_argument(std::string(who) + ": hold_period must be between 0.1 and 86400 seconds");
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(seconds * 1000.0)));
}

}  // namespace tarnel::graph
