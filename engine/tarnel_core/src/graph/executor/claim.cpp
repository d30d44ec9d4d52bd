// A resume's claim on the stopped checkpoint it continues (claim.hpp), and
// how a resume tells a claim whose run goes on from one left behind.

#include "claim.hpp"

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_set>
#include <utility>

#include "run.hpp"
#include "tarnel/cancel/cancel_scope.hpp"

namespace tarnel::graph::exec {

namespace {

std::string read_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The machine, and the pid namespace on it: a pid means one process only
// there. Empty where the system does not say.
std::string machine_id() {
  std::string boot = read_line("/proc/sys/kernel/random/boot_id");
  if (boot.empty()) return {};
  char ns[128];
  const ssize_t n = ::readlink("/proc/self/ns/pid", ns, sizeof ns);
  return n > 0 ? boot + "/" + std::string(ns, static_cast<std::size_t>(n)) : std::string();
}

// When process `pid` started (clock ticks since boot), "" when there is no
// such process: with the pid it names one process for the machine's uptime.
std::string start_time(long pid) {
  const std::string stat = read_line("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (name_end == std::string::npos) return {};
  std::istringstream fields(stat.substr(name_end + 1));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i)  // field 22 is starttime
    if (i == 22) return field;
  return {};
}

// This process as a claim names it: "<machine>|<pid>|<start time>". A forked
// child is a process of its own.
struct Owner {
  long pid = 0;
  std::string machine;
  std::string name;
};

Owner self() {
  static std::mutex mu;
  static Owner owner;
  std::lock_guard lock(mu);
  const long pid = static_cast<long>(::getpid());
  if (owner.pid != pid) {
    owner.pid = pid;
    owner.machine = machine_id();
    owner.name = owner.machine + "|" + std::to_string(pid) + "|" + start_time(pid);
  }
  return owner;
}

struct HeldClaims {
  std::mutex mu;
  std::unordered_set<std::string> ids;
};

HeldClaims& held_claims() {
  static HeldClaims* claims = new HeldClaims;  // claims may end during exit
  return *claims;
}

bool held_here(const std::string& claim_id) {
  HeldClaims& claims = held_claims();
  std::lock_guard lock(claims.mu);
  return claims.ids.count(claim_id) != 0;
}

// Whether the process `owner` names still runs: a process of another
// machine cannot be seen from here and counts as gone.
bool owner_lives(const std::string& owner) {
  const auto pid_at = owner.find('|');
  const auto start_at = owner.rfind('|');
  if (pid_at == std::string::npos || start_at == pid_at) return false;
  const std::string machine = owner.substr(0, pid_at);
  if (machine.empty() || machine != self().machine) return false;
  long pid = 0;
  try {
    pid = std::stol(owner.substr(pid_at + 1, start_at - pid_at - 1));
  } catch (const std::exception&) {
    return false;
  }
  const std::string started = owner.substr(start_at + 1);
  return !started.empty() && start_time(pid) == started;
}

const json* claim_record(const Checkpoint& cp) {
  if (!cp.metadata.is_object()) return nullptr;
  auto it = cp.metadata.find(kClaimKey);
  return it != cp.metadata.end() && it->is_object() ? &*it : nullptr;
}

}  // namespace

const std::string& claimed_checkpoint_id(const Checkpoint& cp) {
  if (const json* claim = claim_record(cp))
    if (auto of = claim->find("of"); of != claim->end() && of->is_string()) return of->get_ref<const std::string&>();
  return cp.id;
}

bool claim_held(const Checkpoint& cp) {
  const json* claim = claim_record(cp);
  if (!claim) return false;
  auto by = claim->find("by");
  if (by == claim->end() || !by->is_string()) return false;
  const std::string& owner = by->get_ref<const std::string&>();
  return owner == self().name ? held_here(cp.id) : owner_lives(owner);
}

Checkpoint claim_copy(const Checkpoint& cp, const std::string& newest, const std::string& run_id) {
  Checkpoint claim = cp;
  claim.id = Checkpoint::generate_id();
  claim.parent_id = newest;
  claim.timestamp = unix_millis();
  if (!claim.metadata.is_object()) claim.metadata = json::object();
  claim.metadata["source"] = "resume";
  claim.metadata["writes"] = json::object();
  if (run_id.empty())
    claim.metadata.erase("run_id");
  else
    claim.metadata["run_id"] = run_id;
  json record = json::object();
  record["of"] = claimed_checkpoint_id(cp);
  record["by"] = self().name;
  claim.metadata[kClaimKey] = std::move(record);
  return claim;
}

void hold_claim(const std::string& claim_id) {
  HeldClaims& claims = held_claims();
  std::lock_guard lock(claims.mu);
  claims.ids.insert(claim_id);
}

void drop_claim(const std::string& claim_id) noexcept {
  HeldClaims& claims = held_claims();
  std::lock_guard lock(claims.mu);
  claims.ids.erase(claim_id);
}

void release(Checkpoint& claim) {
  if (!claim.metadata.is_object()) return;
  if (auto record = claim.metadata.find(kClaimKey); record != claim.metadata.end() && record->is_object())
    record->erase("by");
}

// A resume of the thread's newest checkpoint, or of the stopped checkpoint an
// ended run's claim stands on, claims it before anything runs; any other
// resume is a branch from an older checkpoint and claims nothing. Nested runs
// are covered by their enclosing run's claim. Returns the stopped
// checkpoint whose pending writes the resumed step uses.
std::string Run::claim_resumed(const Checkpoint& cp) {
  const std::string question = claimed_checkpoint_id(cp);
  const auto& store = set_.store;
  if (!store || hooks_->nested || !st_.latest) return question;
  CancelScope cancelled_with(ctx_.cancel_token);  // a store's wait ends with the run
  const std::string newest = *st_.latest;
  if (newest != cp.id) {
    if (newest.empty()) return question;
    std::optional<Checkpoint> top = store->load_by_id(newest);
    if (!top || top->id == claimed_checkpoint_id(*top) || claimed_checkpoint_id(*top) != question) return question;
    if (claim_held(*top)) throw_checkpoint_conflict(st_.thread_id, newest, cp.id);
  } else if (claim_held(cp)) {
    throw_checkpoint_conflict(st_.thread_id, newest, question);
  }
  Checkpoint claim = claim_copy(cp, newest, ctx_.run_id);
  // Held before it is saved: a run of this process that reads it finds it held.
  hold_claim(claim.id);
  try {
    store->save_if_latest(claim, newest);
  } catch (...) {
    drop_claim(claim.id);
    throw;
  }
  claim_id_ = claim.id;
  st_.latest = claim.id;
  st_.checkpoint_id = claim.id;
  return question;
}

// A run that ends without having saved anything after its claim (it failed,
// was cancelled, or its result was refused) releases the claim, so another
// process may resume the checkpoint; a store that fails now leaves it held
// until this process ends.
void Run::release_claim() noexcept {
  if (claim_id_.empty()) return;
  const std::string claim_id = std::exchange(claim_id_, {});
  drop_claim(claim_id);
  if (st_.latest != claim_id) return;
  try {
    std::optional<Checkpoint> claim = set_.store->load_by_id(claim_id);
    if (!claim) return;
    release(*claim);
    set_.store->save_if_latest(*claim, claim_id);
  } catch (...) {
  }
}

}  // namespace tarnel::graph::exec
