// A resume's claim on the stopped checkpoint it continues (claim.hpp), and
// the hold every writing run keeps on its thread from its first save until
// it ends (thread_hold.hpp).

#include "claim.hpp"

#include <chrono>
#include <stdexcept>
#include <utility>
#include <vector>

#include "run.hpp"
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
  follow_children(cp, hold);
  if (!hold) return question;
  CancelScope cancelled_with(ctx_.cancel_token);  // a store's wait ends with the run
  const bool branch = branches_from(cp, question);
  // What the run goes on from that it read before holding its thread: a
  // branch's checkpoint; a fork's children, on the threads it was copied
  // from (subgraph.cpp copies them as its steps reach them).
  std::vector<StoredAt> read_before = copied_children();
  if (branch) read_before.push_back({st_.thread_id, cp.id});
  if (!read_before.empty()) hold_found(cp, *hold, read_before);
  if (branch) return question;
  const std::string newest = *st_.latest;
  Checkpoint claim = claim_copy(cp, newest, ctx_.run_id, hold->holder);
  hold->release = false;
  store->save_holding(claim, newest, *hold);
  holding_ = true;
  st_.latest = claim.id;
  st_.checkpoint_id = claim.id;
  return question;
}

// The children the resumed step's tasks record on threads that are not this
// thread's children: a fork's checkpoint (or an edit or claim of one) keeps
// the records of the thread it was copied from.
std::vector<Run::StoredAt> Run::copied_children() const {
  std::vector<StoredAt> out;
  const std::string own = child_thread_prefix(st_.thread_id);
  for (const Task& task : st_.tasks) {
    if (!task.child || !task.child->is_object()) continue;
    auto thread = task.child->find("thread");
    auto at = task.child->find("checkpoint");
    if (thread == task.child->end() || !thread->is_string() || at == task.child->end() || !at->is_string()) continue;
    if (!is_child_thread(thread->get_ref<const std::string&>(), own))
      out.push_back({thread->get<std::string>(), at->get<std::string>()});
  }
  return out;
}

// The run read `cp`, and `needed` with it, before it held its thread: a
// delete_thread that came between took a thread and its checkpoints with
// it. Held now, the run reads each needed checkpoint's metadata once more
// and is refused when one is gone, before anything runs: it writes no child
// thread and does not bring a deleted thread back. A checkpoint is only ever
// removed with its thread, so one found means its thread is there too. A
// fork's children on another family's threads are held as well until the
// run ends, so a delete of that family waits for the copies its steps make.
void Run::hold_found(const Checkpoint& cp, ThreadHold& hold, const std::vector<StoredAt>& needed) {
  hold.release = false;
  if (!holding_) set_.store->take_hold(st_.thread_id, hold);
  holding_ = true;
  for (const StoredAt& at : needed) {
    if (at.thread != st_.thread_id) {
      set_.store->take_hold(at.thread, hold);
      sources_.push_back(at.thread);
    }
    if (set_.store->load_metadata(at.checkpoint)) continue;
    const std::string gone = "was deleted (delete_thread) before this run held the thread: nothing was run or saved";
    if (at.checkpoint == cp.id)
      throw std::runtime_error("checkpoint '" + cp.id + "' of thread '" + cp.thread_id + "' " + gone +
                               ", and the thread stays deleted");
    throw std::runtime_error("checkpoint '" + cp.id + "' of thread '" + cp.thread_id + "' goes on from checkpoint '" +
                             at.checkpoint + "' of thread '" + at.thread + "', which " + gone);
  }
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
  for (const std::string& source : std::exchange(sources_, {})) drop(source);
  end_hold(*hold_);
  hold_.reset();
}

}  // namespace tarnel::graph::exec
