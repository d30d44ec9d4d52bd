// A subgraph's child thread can go on without its parent: an engine of the
// child graph answers the child's question on the child's thread itself.
// The parent's interrupt checkpoint still records each child where it
// stood. A resume of that checkpoint as its thread's newest (not a branch
// from it) goes on from where each child's thread stands now, so the child's
// steps that ran there never run again; an answer to a question that was
// answered on a child's thread meanwhile, at any depth, is refused before
// anything runs. A branch from an older checkpoint continues each child
// where the checkpoint recorded it, as a second answer on purpose does.

#include <cstdint>
#include <limits>
#include <optional>

#include "claim.hpp"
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

[[noreturn]] void answered_there(const Checkpoint& cp, const std::string& thread, const std::string& now) {
  throw std::runtime_error("the question checkpoint '" + cp.id + "' of thread '" + cp.thread_id +
                           "' asks was answered on thread '" + thread + "', which went on from it (its newest "
                           "checkpoint is '" + now + "'): this answer has nothing to answer and nothing was run or "
                           "saved; resume(thread_id) without a value goes on from where '" + thread + "' stands");
}

// Refuses an answer whose question, asked by the child `record` names (and
// by its own asking child in turn), was answered on that child's thread.
// `record` points into the checkpoint one level up, so each pass keeps the
// checkpoint it read alive until the next pass has read its record.
void refuse_answered_below(CheckpointStore& store, const Checkpoint& top, const json* record) {
  std::optional<Checkpoint> owner;
  while (record) {
    const std::string& thread = record->at("thread").get_ref<const std::string&>();
    const std::string& recorded = record->at("checkpoint").get_ref<const std::string&>();
    const std::string now = newest_of(store, thread);
    if (!now.empty() && now != recorded) answered_there(top, thread, now);
    auto child = store.load_by_id(recorded);
    if (!child) return;
    owner = std::move(child);  // `thread` and `recorded` are not read past here
    record = asking_child(*owner);
  }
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
  if ((st_.latest ? *st_.latest : newest_of(*store, st_.thread_id)) != cp.id) return;  // a branch
  // A child's own writers hold this thread too: held from here on, the
  // children stay where they are read.
  if (hold) {
    hold->release = false;
    store->take_hold(st_.thread_id, *hold);
    holding_ = true;
  }
  const bool answering = ctx_.resume_value && !ctx_.resume_value->is_null();
  for (std::size_t i : recorded) {
    json& record = *st_.tasks[i].child;
    const bool answered = answering && answered_task_ == i;
    const std::string& thread = record.at("thread").get_ref<const std::string&>();
    const std::string now = newest_of(*store, thread);
    if (now.empty() || now == record.at("checkpoint").get_ref<const std::string&>()) {
      if (answered) {
        const auto child = store->load_by_id(record.at("checkpoint").get_ref<const std::string&>());
        if (child) refuse_answered_below(*store, cp, asking_child(*child));
      }
      continue;
    }
    if (answered) answered_there(cp, thread, now);
    record["checkpoint"] = now;
  }
}

}  // namespace tarnel::graph::exec
