// State queries and updates of a compiled graph over its checkpoint store.
#include <stdexcept>

#include "executor/claim.hpp"
#include "executor/fork_children.hpp"
#include "executor/node_writes.hpp"
#include "tarnel/checkpoint/thread_hold.hpp"
#include "tarnel/graph/engine.hpp"
#include "tarnel/graph/run.hpp"

namespace tarnel::graph {

const char* checkpoint_phase_name(CheckpointPhase phase) {
  switch (phase) {
    case CheckpointPhase::Before: return "Before";
    case CheckpointPhase::After: return "After";
    case CheckpointPhase::Completed: return "Completed";
    case CheckpointPhase::NodeInterrupt: return "NodeInterrupt";
    case CheckpointPhase::Updated: return "Updated";
  }
  return "Completed";
}

namespace {

std::shared_ptr<CheckpointStore> require_store(const GraphEngine& engine, const char* operation) {
  auto store = engine.get_checkpoint_store();
  if (!store) throw std::runtime_error(std::string(operation) + " requires a checkpoint store");
  return store;
}

}  // namespace

std::optional<json> GraphEngine::get_state(const std::string& thread_id) const {
  check_thread_id(thread_id);
  auto store = get_checkpoint_store();
  if (!store) return std::nullopt;
  std::optional<Checkpoint> cp = store->load_latest(thread_id);
  if (!cp) return std::nullopt;
  json out = serialize_checkpoint(*cp);
  out["checkpoint_id"] = cp->id;
  out["step"] = cp->step;
  out["next_nodes"] = cp->next_nodes;
  out["interrupt_phase"] = checkpoint_phase_name(cp->interrupt_phase);
  return out;
}

std::vector<Checkpoint> GraphEngine::get_state_history(const std::string& thread_id, std::int32_t limit) const {
  check_thread_id(thread_id);
  auto store = get_checkpoint_store();
  if (!store || limit <= 0) return {};
  return store->list(thread_id, limit);
}

std::string GraphEngine::update_state(const std::string& thread_id, const json& values, const std::string& as_node) {
  if (!values.is_object()) throw std::invalid_argument("update_state: values must be an object of channel values");
  stable_vector<ChannelWrite> writes;
  for (auto it = values.begin(); it != values.end(); ++it) {
    ChannelWrite w;
    w.channel = it.key();
    w.value = it.value();
    writes.push_back(std::move(w));
  }
  return update_state_writes(thread_id, writes, as_node);
}

std::string GraphEngine::update_state_writes(const std::string& thread_id, const stable_vector<ChannelWrite>& writes,
                                             const std::string& as_node) {
  auto store = require_store(*this, "update_state");
  if (thread_id.empty()) throw std::invalid_argument("update_state: thread_id is empty");
  check_thread_id(thread_id);
  auto claim = claim_thread(thread_id);
  // Everything is checked before anything is saved: a refused write leaves
  // the thread as it was. Another process's writer may still advance the
  // thread meanwhile: the save is conditional on the state it was built on.
  std::optional<Checkpoint> base = store->load_latest(thread_id);
  // What the finished tasks of an interrupted step did (an update over one
  // may carry them on).
  std::vector<PendingWrite> finished;
  if (base && (base->interrupt_phase == CheckpointPhase::NodeInterrupt || base->interrupt_phase == CheckpointPhase::Updated))
    finished = store->get_writes(thread_id, exec::claimed_checkpoint_id(*base));
  // An edit an earlier release made may have dropped what a Send's child's
  // nodes wrote: the update carries it on all the same.
  if (base && base->metadata.is_object() && !base->metadata.contains(kNodeWritesKey))
    if (std::optional<json> kept = exec::kept_node_writes(store.get(), *base))
      base->metadata[kNodeWritesKey] = std::move(*kept);
  PreparedUpdate update = prepare_update(base, thread_id, writes, as_node, finished);
  // Its pending writes go first, as a run's interrupt saves them.
  for (const auto& pw : update.pending) store->put_writes(thread_id, update.checkpoint.id, pw);
  save_briefly_held(*store, update.checkpoint, base ? base->id : std::string());
  return update.checkpoint.id;
}

std::string GraphEngine::fork(const std::string& source_thread_id, const std::string& new_thread_id,
                              const std::string& checkpoint_id) {
  auto store = require_store(*this, "fork");
  check_thread_id(source_thread_id);
  check_thread_id(new_thread_id);
  // The source too: the newest checkpoint of a thread whose run is in
  // progress is about to be superseded.
  auto source = claim_thread(source_thread_id);
  auto target = source_thread_id == new_thread_id ? nullptr : claim_thread(new_thread_id);
  Checkpoint copy = fork_checkpoint(*store, source_thread_id, new_thread_id, checkpoint_id);
  // Its subgraph children are read and copied too, so that the fork needs
  // nothing of its source.
  const std::string who = "fork: checkpoint '" + copy.parent_id + "' of thread '" + source_thread_id + "'";
  std::vector<exec::ChildCopy> children =
      exec::copy_children(*store, copy, new_thread_id, who, "nothing was forked", false);
  // Only onto an empty thread no writer holds: a writer that got there first
  // wins. The children's copies are saved after it, while it is held: of
  // two forks into one thread, only the one that saved it writes its
  // children, and no writer of the fork comes before them.
  if (children.empty())
    save_briefly_held(*store, copy, "");
  else
    save_briefly_held(*store, copy, "", [&] { exec::save_copies(*store, children); });
  return copy.id;
}

}  // namespace tarnel::graph
