// Holds of threads (thread_hold.hpp): this process's name, the tickets its
// writers hold, whether a holder is seen gone, and the keeper that renews
// them.

#include "tarnel/checkpoint/thread_hold.hpp"

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <vector>

#include "tarnel/support/json_text.hpp"

namespace tarnel::graph {

namespace {

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// What /proc/self/ns/<kind> links to ("pid:[4026531836]"), "" where the
// system does not say.
std::string namespace_of(const char* kind) {
  char link[128];
  const ssize_t n = ::readlink((std::string("/proc/self/ns/") + kind).c_str(), link, sizeof link);
  return n > 0 ? std::string(link, static_cast<std::size_t>(n)) : std::string();
}

// The machine (its boot) and the pid namespace on it, where a pid means one
// process only, as 16 hex digits: every row a holder saves carries it. A
// fixed hash (64-bit FNV-1a), so that every build on the machine names it
// alike. Empty where the system does not say.
std::string machine_id() {
  const std::string boot = read_line("/proc/sys/kernel/random/boot_id");
  const std::string pid_ns = namespace_of("pid");
  if (boot.empty() || pid_ns.empty()) return {};
  std::uint64_t h = 14695981039346656037ull;
  for (char c : boot + "/" + pid_ns) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

// The time namespace whose boot clock this process reads start times in
// (/proc shows them shifted by the reader's boot-time offset): its number in
// hex, "" where the system does not say.
std::string clock_id() {
  const std::string ns = namespace_of("time");
  const auto open = ns.find('['), close = ns.find(']');
  if (open == std::string::npos || close == std::string::npos || close <= open + 1) return {};
  try {
    std::ostringstream out;
    out << std::hex << std::stoull(ns.substr(open + 1, close - open - 1));
    return out.str();
  } catch (const std::exception&) {
    return {};
  }
}

// What /proc/<pid>/stat tells of a process: whether it could be read, its
// start time (clock ticks since boot, in the reader's boot clock), and
// whether it has exited and waits to be reaped (a zombie runs no code any
// more; a process whose first thread ended while others run shows as one
// too, so it counts only without other threads).
struct ProcStat {
  bool read = false;
  bool exited = false;
  std::string start;
};

ProcStat proc_stat(const std::string& pid) {
  const std::string stat = read_line("/proc/" + pid + "/stat");
  const auto name_end = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field, state, threads;
  ProcStat out;
  for (int i = 3; i <= 22 && fields >> field; ++i) {  // 3 is the state, 20 the threads, 22 the start time
    if (i == 3) state = field;
    if (i == 20) threads = field;
    if (i == 22) out.start = field;
  }
  if (out.start.empty()) return {};
  out.read = true;
  out.exited = (state == "Z" || state == "X") && (threads == "1" || threads == "0");
  return out;
}

struct Self {
  long pid = 0;
  std::string machine;
  std::string clock;
  bool own_proc = false;  // /proc shows this pid namespace, so /proc/<pid> is the pid this process means
  std::string name;
};

// This process as a hold names it: "<machine>|<pid>|<start time>|<clock>".
// Each part means the same whichever process reads it. A forked child is a
// process of its own.
Self self() {
  static std::mutex mu;
  static Self owner;
  std::lock_guard lock(mu);
  const long pid = static_cast<long>(::getpid());
  if (owner.pid != pid) {
    owner.pid = pid;
    owner.machine = machine_id();
    owner.clock = clock_id();
    char link[32];
    const ssize_t n = ::readlink("/proc/self", link, sizeof link);
    owner.own_proc = n > 0 && std::string(link, static_cast<std::size_t>(n)) == std::to_string(pid);
    owner.name = owner.machine + "|" + std::to_string(pid) + "|" + proc_stat("self").start + "|" + owner.clock;
  }
  return owner;
}

// A holder's name taken apart; nullopt for one this build does not name so.
struct Holder {
  std::string machine;
  long pid = 0;
  std::string start, clock;
};

std::optional<Holder> parse_holder(const std::string& name) {
  std::vector<std::string> parts(1);
  for (char c : name) {
    if (c == '|')
      parts.emplace_back();
    else
      parts.back() += c;
  }
  if (parts.size() != 4) return std::nullopt;
  Holder h{parts[0], 0, parts[2], parts[3]};
  const std::string& pid = parts[1];
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  h.pid = std::stol(pid);
  if (h.pid <= 0) return std::nullopt;
  return h;
}

bool is_count(const std::string& text) {
  return !text.empty() && text.size() <= 19 && text.find_first_not_of("0123456789") == std::string::npos;
}

// Whether the process `h` names, in this process's pid namespace, is seen to
// have ended: no process has its pid any more, the one that has it has
// exited, or it is a process started after it (in the same clock). Anything
// this process cannot see (a /proc that hides other users' processes or
// shows another pid namespace, another clock) tells nothing.
bool process_ended(const Holder& h, const Self& me) {
  if (::kill(static_cast<pid_t>(h.pid), 0) != 0 && errno == ESRCH) return true;
  if (!me.own_proc) return false;
  const ProcStat now = proc_stat(std::to_string(h.pid));
  if (!now.read) return false;
  if (now.exited) return true;  // the holder, or a process that had its pid after it
  if (h.clock.empty() || h.clock != me.clock || !is_count(h.start) || !is_count(now.start)) return false;
  return std::stoull(now.start) > std::stoull(h.start);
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

std::string take_family_hold(CheckpointStore& store, const std::string& family, const ThreadHold& hold) {
  if (family.empty()) return {};
  // Only a thread that exists: a family deleted since holds nothing.
  const std::optional<std::string> latest = store.latest_id(family);
  if (latest ? latest->empty() : store.list(family, 1).empty()) return {};
  store.take_hold(family, hold);
  return family;
}

namespace {

// Runs `step` with a ticket of its own, holding the family's first thread of
// `checkpoint`'s thread (take_family_hold) meanwhile; lets go of both as it
// ends. A family hold the store fails to drop lapses.
template <class Step>
void with_family_held(CheckpointStore& store, const Checkpoint& checkpoint, Step step) {
  ThreadHold hold = begin_hold("");
  std::string family;
  const auto let_go = [&]() noexcept {
    try {
      if (!family.empty()) store.drop_hold(family, hold);
    } catch (...) {
    }
    end_hold(hold);
  };
  try {
    family = take_family_hold(store, subgraph_family(checkpoint.thread_id, checkpoint.metadata), hold);
    step(hold);
  } catch (...) {
    let_go();
    throw;
  }
  let_go();
}

}  // namespace

void save_briefly_held(CheckpointStore& store, const Checkpoint& checkpoint, const std::string& expected_latest,
                       const std::function<void()>& then) {
  with_family_held(store, checkpoint, [&](ThreadHold& hold) {
    hold.release = !then;
    store.save_holding(checkpoint, expected_latest, hold);
    if (!then) return;
    const auto let_go = [&]() noexcept {
      try {
        store.drop_hold(checkpoint.thread_id, hold);
      } catch (...) {  // its ticket ends with with_family_held: the hold is then seen gone
      }
    };
    try {
      then();
    } catch (...) {
      let_go();
      throw;
    }
    let_go();
  });
}

void refuse_while_held(CheckpointStore& store, const Checkpoint& newest) {
  with_family_held(store, newest, [&](ThreadHold& hold) {
    store.take_hold(newest.thread_id, hold);
    try {
      store.drop_hold(newest.thread_id, hold);
    } catch (...) {  // its ticket has ended: this process takes it for gone, the keeper drops it
    }
  });
}

bool holder_gone(const HeldBy& held) {
  const Self me = self();
  if (held.holder == me.name) {
    LiveTokens& live = live_tokens();
    std::lock_guard lock(live.mu);
    return live.tokens.count(held.token) == 0;
  }
  const std::optional<Holder> holder = parse_holder(held.holder);
  if (!holder || me.machine.empty() || holder->machine != me.machine) return false;
  return process_ended(*holder, me);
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

std::vector<std::string> threads_to_delete(const std::string& thread_id, const std::vector<FoundThread>& found,
                                           std::chrono::milliseconds period) {
  std::vector<std::string> doomed{thread_id};
  std::vector<std::pair<std::string, HeldBy>> holds;
  // Unreadable metadata records no family: a thread of its own.
  const auto metadata_of = [](const std::string& text) {
    try {
      return support::parse_json(text, {std::size_t{1} << 30, support::kMaxStoredJsonDepth});
    } catch (const std::exception&) {
      return json();
    }
  };
  for (const FoundThread& t : found) {
    if (t.thread_id != thread_id && !deleted_with(thread_id, t.thread_id, metadata_of(t.metadata))) continue;
    if (t.thread_id != thread_id) doomed.push_back(t.thread_id);
    if (!t.held.token.empty()) holds.emplace_back(t.thread_id, t.held);
  }
  check_delete(holds, period);
  return doomed;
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
