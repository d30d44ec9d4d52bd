// A resume's claim on the stopped checkpoint it continues (claim.hpp), and
// the hold every writing run keeps on its thread from its first save until
// it ends (thread_hold.hpp).

#include "claim.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "fork_children.hpp"
#include "run.hpp"
#include "tarnel/checkpoint/stored_count.hpp"
#include "tarnel/cancel/cancel_scope.hpp"

namespace tarnel::graph::exec {

namespace {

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

Checkpoint claim_copy(const Checkpoint& cp, const std::string& newest, const std::string& run_id,
                      const std::string& holder) {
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
  record["by"] = holder;
  claim.metadata[kClaimKey] = std::move(record);
  return claim;
}

bool asks_question(const Checkpoint& cp) {
  if (cp.interrupt_phase != CheckpointPhase::Completed) return true;  // an interrupt, or an edit made over a stop
  return cp.metadata.is_object() && cp.metadata.contains(kPausedKey);
}

// The run's ticket on its thread: only a run that saves, and not a nested
// one (its enclosing run holds the parent thread, whose children its
// threads are). A run of a subgraph's child thread itself holds its
// family's first thread as well, from before its first save.
ThreadHold* Run::writer_hold() {
  if (!set_.store || hooks_->nested) return nullptr;
  if (!hold_) {
    ThreadHold hold = begin_hold(ctx_.run_id);
    try {
      family_ = take_family_hold(*set_.store, ctx_.subgraph_of, hold);
    } catch (...) {
      end_hold(hold);
      throw;
    }
    hold_ = std::move(hold);
  }
  return &*hold_;
}

// Only the checkpoints of a thread a subgraph run wrote record a family, so
// an id with "::" that a user or a node chose ("acme::a", a helper run's
// "<t>::helper") is a thread of its own. The record is read from the
// thread's newest checkpoint's metadata alone, and only for an id with
// "::", as every child's has. A nested run was told its family by the
// enclosing run.
void Run::find_family(const Checkpoint* known) {
  const auto& store = set_.store;
  if (!store || hooks_->nested || st_.thread_id.find("::") == std::string::npos) return;
  if (known && st_.latest && known->id == *st_.latest) {
    ctx_.subgraph_of = subgraph_family(st_.thread_id, known->metadata);
    return;
  }
  if (st_.latest && st_.latest->empty()) return;
  std::optional<json> metadata;
  if (st_.latest)
    metadata = store->load_metadata(*st_.latest);
  else if (std::optional<Checkpoint> newest = store->load_latest(st_.thread_id))
    metadata = std::move(newest->metadata);  // a store that cannot name its newest checkpoint
  if (metadata) ctx_.subgraph_of = subgraph_family(st_.thread_id, *metadata);
}

// Whether resuming `cp` branches from it: it is neither the thread's newest
// checkpoint nor the stopped checkpoint `question` an ended run's claim on
// top stands on. A store written in Python cannot say which is the newest:
// every resume_from there counts as a branch.
bool Run::branches_from(const Checkpoint& cp, const std::string& question) {
  if (!st_.latest) return true;
  const std::string& newest = *st_.latest;
  if (newest == cp.id) return false;
  std::optional<Checkpoint> top = newest.empty() ? std::nullopt : set_.store->load_by_id(newest);
  return !top || top->id == claimed_checkpoint_id(*top) || claimed_checkpoint_id(*top) != question;
}

// A resume of the thread's newest checkpoint, or of the stopped checkpoint an
// ended run's claim stands on, claims it before anything runs; any other
// resume is a branch from an older checkpoint, which claims nothing but
// holds the thread before its first step all the same. Returns the stopped
// checkpoint whose pending writes the resumed step uses.
std::string Run::claim_resumed(const Checkpoint& cp) {
  const std::string question = claimed_checkpoint_id(cp);
  const auto& store = set_.store;
  ThreadHold* hold = writer_hold();
  if (store && records_other_threads(cp)) adopt_children(cp, hold);
  follow_children(cp, hold);
  if (!hold) return question;
  CancelScope cancelled_with(ctx_.cancel_token);  // a store's wait ends with the run
  if (branches_from(cp, question)) {
    hold_found(cp, *hold);
    return question;
  }
  const std::string newest = *st_.latest;
  Checkpoint claim = claim_copy(cp, newest, ctx_.run_id, hold->holder);
  if (adopted_) claim.metadata[kChildrenKey] = std::move(*adopted_);
  adopted_.reset();
  hold->release = false;
  store->save_holding(claim, newest, *hold);
  holding_ = true;
  st_.latest = claim.id;
  st_.checkpoint_id = claim.id;
  return question;
}

// Holds the run's thread from here on, before its first save.
void Run::hold_thread(ThreadHold& hold) {
  hold.release = false;
  if (!holding_) set_.store->take_hold(st_.thread_id, hold);
  holding_ = true;
}

// A fork made by an earlier release records its children where its source's
// threads had them: held first, the run copies them into its own thread's
// children (fork_children.hpp) before anything runs, or goes on where an
// earlier resume of the fork copied them, and reads nothing of the source
// after. A claim it saves records the copies, so a recovery needs no source.
void Run::adopt_children(const Checkpoint& cp, ThreadHold* hold) {
  CancelScope cancelled_with(ctx_.cancel_token);  // a store's wait ends with the run
  if (hold) hold_thread(*hold);
  Checkpoint own = cp;
  const std::string who = "checkpoint '" + cp.id + "' of thread '" + cp.thread_id + "'";
  const std::vector<ChildCopy> copies = copy_children(
      *set_.store, own, ctx_.subgraph_of.empty() ? st_.thread_id : ctx_.subgraph_of, who,
      "this fork's subgraph child cannot go on, and nothing was run or saved; complete the stopped step by hand "
      "(update_state with as_node) or delete the fork (delete_thread)",
      true);
  save_copies(*set_.store, copies);
  json& records = own.metadata[kChildrenKey];
  for (const json& record : records)
    if (const auto i = stored_count(record, "index", st_.tasks.size()); i < st_.tasks.size()) st_.tasks[i].child = record;
  adopted_ = std::move(records);
}

// A branch read `cp` before it held its thread: a delete_thread that came
// between took the thread and its checkpoints with it, and any other writer
// may have saved and let go meanwhile. Held now, the branch reads the
// checkpoint's metadata once more and is refused when it is gone, before
// anything runs: it writes no child thread and does not bring a deleted
// thread back. A checkpoint is only ever removed with its thread, so one
// found means its thread is there too, and the branch reads the thread's
// newest again: its first save goes on top of what stands now.
void Run::hold_found(const Checkpoint& cp, ThreadHold& hold) {
  hold_thread(hold);
  if (!set_.store->load_metadata(cp.id))
    throw std::runtime_error("checkpoint '" + cp.id + "' of thread '" + cp.thread_id +
                             "' was deleted (delete_thread) before this run held the thread: nothing was run or "
                             "saved, and the thread stays deleted");
  if (st_.latest)
    if (auto now = set_.store->latest_id(st_.thread_id)) st_.latest = std::move(*now);
}

// A run lets go of its thread as it ends, unless its last save already did.
// A cancelled run tries it briefly, so that its end is not held up by a lock
// held elsewhere; a release that fails is tried again by the store's hold
// keeper (drop_hold), and until then this process takes the hold for gone.
void Run::release_hold() noexcept {
  if (!hold_) return;
  static constexpr std::chrono::milliseconds kCancelledRelease{200};
  CancelScope brief(cancelled() ? ctx_.cancel_token : nullptr, kCancelledRelease);
  const auto drop = [this](const std::string& thread_id) noexcept {
    try {
      set_.store->drop_hold(thread_id, *hold_);
    } catch (...) {
    }
  };
  if (holding_) {
    holding_ = false;
    drop(st_.thread_id);
  }
  if (!family_.empty()) drop(std::exchange(family_, std::string()));
  end_hold(*hold_);
  hold_.reset();
}

}  // namespace tarnel::graph::exec
