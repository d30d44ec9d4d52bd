// A subgraph's child thread can go on without its parent: an engine of the
// child graph answers the child's question on the child's thread itself.
// The parent's interrupt checkpoint still records each child where it
// stood. A resume of that checkpoint as its thread's newest (not a branch
// from it) goes on from where each child's thread stands now, so the child's
// steps that ran there never run again. An edit of a child's question
// (update_state) leaves the question waiting, so an answer runs from the
// edit; an answer to a question a child's thread went past meanwhile (an
// answer there, a run that went on, an edit made as a node), at any depth,
// is refused before anything runs. A branch from an older checkpoint
// continues each child where the checkpoint recorded it, as a second answer
// on purpose does.

#include <cstdint>
#include <limits>
#include <optional>

#include "claim.hpp"
#include "impl.hpp"
#include "run.hpp"
#include "tarnel/cancel/cancel_scope.hpp"
#include "tarnel/checkpoint/stored_count.hpp"

namespace tarnel::graph::exec {

namespace {

constexpr std::uint64_t kNoIndex = std::numeric_limits<std::uint64_t>::max();

// The id of the thread's newest checkpoint, "" when it has none.
std::string newest_of(CheckpointStore& store, const std::string& thread) {
  if (auto id = store.latest_id(thread)) return *id;
  const auto cp = store.load_latest(thread);
  return cp ? cp->id : std::string();
}

// A record of `cp`'s children that names a thread of `parent`'s children
// (not a copy a fork read from another family), or null.
const json* own_child(const json& record, const std::string& parent) {
  if (!record.is_object()) return nullptr;
  auto thread = record.find("thread");
  auto at = record.find("checkpoint");
  if (thread == record.end() || !thread->is_string() || at == record.end() || !at->is_string()) return nullptr;
  return is_child_thread(thread->get_ref<const std::string&>(), child_thread_prefix(parent)) ? &record : nullptr;
}

// The record of the child whose question `cp` reports, or null.
const json* asking_child(const Checkpoint& cp) {
  if (!cp.metadata.is_object()) return nullptr;
  auto question = cp.metadata.find(kQuestionKey);
  auto children = cp.metadata.find(kChildrenKey);
  if (question == cp.metadata.end() || children == cp.metadata.end() || !children->is_array()) return nullptr;
  const std::uint64_t index = stored_count(*question, "index", kNoIndex);
  for (const json& c : *children)
    if (stored_count(c, "index", kNoIndex - 1) == index) return own_child(c, cp.thread_id);
  return nullptr;
}

// Where a recorded child stands against the question its record names,
// read once from the store.
struct ChildStand {
  enum class Verdict {
    StillAsks,  // the same question waits: at the record, or at an edit of it
    WentPast,   // a run went on from it (an answer), or an edit made as a node
    Finished,   // nothing is left to run
    Failed,     // a run went on from it and ended without finishing or asking
  };
  Verdict verdict = Verdict::StillAsks;
  bool by_edit = false;          // only edits (update_state) moved it
  std::string at;                // the checkpoint it stands at
  std::optional<Checkpoint> cp;  // that checkpoint, when it was read
};

// Whether only edits (update_state) lie between `recorded` and `newest`.
bool edited_only(CheckpointStore& store, const Checkpoint& newest, const std::string& recorded) {
  std::optional<Checkpoint> earlier;
  const Checkpoint* cp = &newest;
  while (cp->id != recorded) {
    if (!cp->metadata.is_object() || cp->metadata.value("source", std::string()) != "update") return false;
    const std::string parent = cp->parent_id;  // `cp` may point into `earlier`, replaced next
    if (parent.empty()) return false;
    earlier = store.load_by_id(parent);
    if (!earlier) return false;
    cp = &*earlier;
  }
  return true;
}

// The checkpoint the child `record` of `top`'s step names stands at now: its
// thread's newest, or the recorded one while its thread has none. A fork
// saves its checkpoint before its copies of the children (GraphEngine::fork):
// a fork's child thread with nothing on it is one its fork never saved.
std::string where_now(CheckpointStore& store, const Checkpoint& top, const json& record) {
  const std::string& thread = record.at("thread").get_ref<const std::string&>();
  std::string now = newest_of(store, thread);
  if (!now.empty()) return now;
  if (top.metadata.is_object() && top.metadata.value("source", std::string()) == "fork")
    throw std::runtime_error("checkpoint '" + top.id + "' of thread '" + top.thread_id +
                             "' goes on from its subgraph child on thread '" + thread +
                             "', which has no checkpoints (the fork stopped before it saved its copy of the "
                             "child, or the thread was deleted): nothing was run or saved; delete the fork "
                             "(delete_thread) and fork again");
  return record.at("checkpoint").get<std::string>();
}

// The verdict on the child `record` names. A run that went on from the
// question and stopped without finishing or asking (it failed, was
// cancelled, stopped at a safe point) left it Failed.
ChildStand stand_of(CheckpointStore& store, const Checkpoint& top, const json& record) {
  using Verdict = ChildStand::Verdict;
  const std::string& recorded = record.at("checkpoint").get_ref<const std::string&>();
  ChildStand out;
  out.at = where_now(store, top, record);
  if (out.at == recorded) return out;
  out.cp = store.load_by_id(out.at);
  if (!out.cp) {  // its thread is gone meanwhile: the record stands
    out.at = recorded;
    return out;
  }
  const Checkpoint& now = *out.cp;
  out.by_edit = edited_only(store, now, recorded);
  if (now.next_nodes.empty())
    out.verdict = Verdict::Finished;
  else if (out.by_edit)
    out.verdict = stopped_step(now).phase == CheckpointPhase::NodeInterrupt ? Verdict::StillAsks : Verdict::WentPast;
  else if (claimed_checkpoint_id(now) == recorded || !asks_question(now))
    out.verdict = Verdict::Failed;
  else
    out.verdict = Verdict::WentPast;
  return out;
}

[[noreturn]] void refuse_moved(const Checkpoint& cp, const std::string& thread, const ChildStand& stand) {
  const std::string how =
      stand.by_edit ? "was moved past on thread '" + thread + "' by an edit (update_state)"
      : stand.verdict == ChildStand::Verdict::Failed
          ? "was answered on thread '" + thread + "', whose run went on from it and failed"
          : "was answered on thread '" + thread + "', which went on from it";
  throw std::runtime_error("the question checkpoint '" + cp.id + "' of thread '" + cp.thread_id + "' asks " + how +
                           " (its newest checkpoint is '" + stand.at + "'): this answer has nothing to answer and "
                           "nothing was run or saved; resume(thread_id) without a value goes on from where '" +
                           thread + "' stands");
}

// Refuses the answer to `top`'s question unless the child `first` names
// still asks it, and its own asking child in turn, at any depth; returns
// where that child stands. A deeper record points into the checkpoint one
// level up, so each pass keeps the checkpoint it read alive until the next
// pass has read its record.
std::string refuse_unless_asked(CheckpointStore& store, const Checkpoint& top, const json& first) {
  std::string at;
  std::optional<Checkpoint> owner;
  for (const json* record = &first; record;) {
    ChildStand stand = stand_of(store, top, *record);
    if (stand.verdict != ChildStand::Verdict::StillAsks)
      refuse_moved(top, record->at("thread").get_ref<const std::string&>(), stand);
    if (record == &first) at = stand.at;
    if (!stand.cp) stand.cp = store.load_by_id(stand.at);
    if (!stand.cp) break;
    owner = std::move(stand.cp);  // `record` is not read past here
    record = asking_child(*owner);
  }
  return at;
}

}  // namespace

void Run::follow_children(const Checkpoint& cp, ThreadHold* hold) {
  const auto& store = set_.store;
  if (!store || cp.interrupt_phase == CheckpointPhase::Completed) return;
  std::vector<std::size_t> recorded;
  for (std::size_t i = 0; i < st_.tasks.size(); ++i)
    if (st_.tasks[i].child && own_child(*st_.tasks[i].child, st_.thread_id)) recorded.push_back(i);
  if (recorded.empty()) return;
  CancelScope cancelled_with(ctx_.cancel_token);  // a store's wait ends with the run
  if (ctx_.branch) return;
  // A child's own writers hold this thread too: held from here on, the
  // children stay where they are read, and the thread's newest, read once
  // held, says whether this run is a branch (a delete and a new fork of the
  // thread may have come since the run's start read it).
  if (hold) {
    hold_thread(*hold);
    std::string newest = newest_of(*store, st_.thread_id);
    if (st_.latest) st_.latest = newest;
    if (newest != cp.id) ctx_.branch = true;
  } else if ((st_.latest ? *st_.latest : newest_of(*store, st_.thread_id)) != cp.id) {
    ctx_.branch = true;
  }
  if (ctx_.branch) return;  // and so are the runs of its children, at every depth
  const bool answering = ctx_.resume_value && !ctx_.resume_value->is_null();
  for (std::size_t i : recorded) {
    json& record = *st_.tasks[i].child;
    const bool answered = answering && answered_task_ == i;
    // A child that is not answered goes on from wherever it stands.
    record["checkpoint"] = answered ? refuse_unless_asked(*store, cp, record) : where_now(*store, cp, record);
  }
}

}  // namespace tarnel::graph::exec
