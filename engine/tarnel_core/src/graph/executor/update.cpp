// State updates made outside a run: the checkpoint update_state saves on top
// of a thread's newest one. An update over a step that stopped part-way (a
// node asked, or interrupt_before stopped it) keeps that step's place and
// what its finished tasks did.

#include <utility>

#include "claim.hpp"
#include "impl.hpp"
#include "native_link.hpp"

namespace tarnel::graph {

namespace exec {

StoppedStep stopped_step(const Checkpoint& cp) {
  if (cp.interrupt_phase == CheckpointPhase::NodeInterrupt || cp.interrupt_phase == CheckpointPhase::Before)
    return StoppedStep{cp.interrupt_phase, cp.current_node};
  if (cp.interrupt_phase != CheckpointPhase::Updated || !cp.metadata.is_object()) return {};
  auto at = cp.metadata.find(kStoppedStepKey);
  if (at == cp.metadata.end() || !at->is_object()) return {};
  StoppedStep out;
  const std::string phase = at->value("phase", std::string());
  for (CheckpointPhase p : {CheckpointPhase::NodeInterrupt, CheckpointPhase::Before})
    if (phase == checkpoint_phase_name(p)) out.phase = p;
  if (out.phase != CheckpointPhase::Completed) out.node = at->value("node", std::string());
  return out;
}

}  // namespace exec

namespace {

// Where the tasks' nested runs stand, by each task's index.
json children_of(const std::vector<exec::Task>& tasks) {
  json children = json::array();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    if (!tasks[i].child || !tasks[i].child->is_object()) continue;
    json entry = *tasks[i].child;
    entry["index"] = i;
    children.push_back(std::move(entry));
  }
  return children;
}

// The base's finished results, kept under the update for the same tasks.
std::vector<PendingWrite> kept_for(const Checkpoint& update, const std::vector<PendingWrite>& finished) {
  std::vector<PendingWrite> kept = finished;
  for (auto& pw : kept) pw.task_id = pending_task_id(update.id, pw.task_path);
  return kept;
}

}  // namespace

// The stopped step completes as the run's commit would have completed it:
// each finished task's result and the update, standing in for the tasks of
// `as_node` that had not finished (or after the step's tasks when none is
// left), applied in task order and routed together, so a barrier waiting for
// them fires. Tasks of other nodes that had not finished go on in the next
// step, ahead of the successors.
json GraphEngine::Impl::complete_step(RunState& st, const std::string& base_id, const stable_vector<ChannelWrite>& writes,
                                      const CompiledNode* as_node, const std::vector<PendingWrite>& finished,
                                      stable_vector<ChannelWrite>& applied) const {
  std::map<std::string, const PendingWrite*> by_task;
  for (const auto& pw : finished) by_task.emplace(pw.task_id, &pw);
  std::vector<Task> done;
  std::vector<Task> carried;
  std::vector<TaskOutcome> outs;
  bool stood_in = false;
  auto completed = [&](Task task) -> NodeResult& {
    done.push_back(std::move(task));
    outs.emplace_back().kind = TaskOutcome::Kind::Ok;
    return outs.back().result;
  };
  for (std::size_t i = 0; i < st.tasks.size(); ++i) {
    Task& task = st.tasks[i];
    write_pending_task_path(task.path, st.last_step + 1, i, task.def->name);
    auto pw = by_task.find(pending_task_id(base_id, task.path));
    if (pw != by_task.end())
      completed(std::move(task)) = exec::result_from_pending(*pw->second);
    else if (task.def != as_node)
      carried.push_back(std::move(task));
    else if (!std::exchange(stood_in, true))
      completed(std::move(task)).writes = writes;
    else
      completed(std::move(task));
  }
  if (!stood_in) completed(Task{as_node, false, nullptr, {}, {}}).writes = writes;
  json writes_meta = json::object();
  for (std::size_t i = 0; i < done.size(); ++i) {
    const std::string& name = done[i].def->name;
    exec::for_each_write(outs[i].result, [&](const ChannelWrite& w) {
      apply_write(st.channels, w, name);
      writes_meta[name].push_back(w.channel);
      applied.push_back(w);
    });
  }
  ChannelState state(layout, std::shared_ptr<const ChannelValues>(std::shared_ptr<void>(), &st.channels));
  st.tasks = std::move(carried);
  route_step(done, outs, state, st.barriers, st.tasks);
  ++st.last_step;
  return writes_meta;
}

json GraphEngine::Impl::edits_over(const json* earlier, const ChannelValues& channels,
                                   const stable_vector<ChannelWrite>& writes) const {
  json edits = earlier && earlier->is_object() ? *earlier : json::object();
  json& before = edits["before"];
  if (!before.is_object()) before = json::object();
  stable_vector<ChannelWrite> all;
  if (auto kept = edits.find("writes"); kept != edits.end()) all = channel_writes_from_json(*kept);
  for (const auto& w : writes) {
    auto slot = channel_index.find(w.channel);
    if (slot != channel_index.end() && !before.contains(w.channel)) before[w.channel] = *channels.values[slot->second];
    all.push_back(w);
  }
  edits["writes"] = channel_writes_to_json(all);
  return edits;
}

// A plain update: the writes applied as `as_node` (or "__update__"), and
// with `as_node` that node's successors as the next step.
json GraphEngine::Impl::apply_update(RunState& st, const stable_vector<ChannelWrite>& writes,
                                     const std::string& as_node) const {
  json written = json::array();
  const std::string writer = as_node.empty() ? std::string("__update__") : as_node;
  for (const auto& w : writes) {
    apply_write(st.channels, w, writer);
    written.push_back(w.channel);
  }
  json meta = json::object();
  meta[writer] = std::move(written);
  if (!as_node.empty()) {
    node_or_throw(as_node, "update_state");
    ChannelState state(layout, std::make_shared<ChannelValues>(st.channels));
    st.tasks.clear();
    route_completion(as_node, state, st.tasks, st.barriers);
  }
  return meta;
}

namespace {

// What the update keeps of the base's records: answers waiting for a tool
// round, the family of a subgraph's child thread (kSubgraphOfKey) and what
// a Send's child's nodes wrote for its parent (kNodeWritesKey); over
// a stopped step without `as_node`, the step itself (its record, where its
// nested runs stand and its finished results); after a stopped step
// completed as a node, where the tasks going on stand.
void carry_records(const json& was, const exec::StoppedStep& stopped, bool as_node,
                   const std::vector<exec::Task>& next, const std::vector<PendingWrite>& finished,
                   GraphEngine::PreparedUpdate& out) {
  Checkpoint& cp = out.checkpoint;
  const bool mid_step = stopped.phase != CheckpointPhase::Completed;
  for (const char* key : {kHeldAnswersKey, kHeldAdmittedKey, kSubgraphOfKey, kNodeWritesKey})
    if (auto held = was.find(key); held != was.end()) cp.metadata[key] = *held;
  if (as_node) {
    if (mid_step)
      if (json children = children_of(next); !children.empty()) cp.metadata[kChildrenKey] = std::move(children);
    return;
  }
  for (const char* key : {kChildrenKey, kQuestionKey})
    if (auto kept = was.find(key); kept != was.end()) cp.metadata[key] = *kept;
  if (!mid_step) return;
  json step = json::object();
  step["phase"] = checkpoint_phase_name(stopped.phase);
  step["node"] = stopped.node;
  cp.metadata[kStoppedStepKey] = std::move(step);
  if (stopped.phase == CheckpointPhase::NodeInterrupt) out.pending = kept_for(cp, finished);
}

// Whether an edit without `as_node` over `base` records its writes
// (kEditsKey): the step stopped at a question with nested runs that a resume
// continues (kChildrenKey).
bool edits_children(const Checkpoint& base, const exec::StoppedStep& stopped) {
  return stopped.phase == CheckpointPhase::NodeInterrupt && base.metadata.is_object() &&
         base.metadata.contains(kChildrenKey);
}

}  // namespace

GraphEngine::PreparedUpdate GraphEngine::prepare_update(const std::optional<Checkpoint>& base,
                                                        const std::string& thread_id,
                                                        const stable_vector<ChannelWrite>& writes,
                                                        const std::string& as_node,
                                                        const std::vector<PendingWrite>& finished) const {
  exec::RunState st;
  st.thread_id = thread_id;
  exec::StoppedStep stopped;
  if (base) {
    st.channels = impl_->channels_from(*base);
    st.checkpoint_id = base->id;
    st.barriers = base->barrier_state;
    st.tasks = impl_->tasks_from(*base);
    st.last_step = base->step;
    stopped = exec::stopped_step(*base);
  } else {
    st.channels = impl_->fresh_channels();
  }
  const exec::KeptHistory history(base ? &*base : nullptr, st.channels, impl_->conversation_slot);
  json edits;
  if (base && as_node.empty() && edits_children(*base, stopped)) {
    auto earlier = base->metadata.find(kEditsKey);
    edits = impl_->edits_over(earlier != base->metadata.end() ? &*earlier : nullptr, st.channels, writes);
  }
  stable_vector<ChannelWrite> applied;
  const bool completes = !as_node.empty() && stopped.phase != CheckpointPhase::Completed;
  json meta = completes ? impl_->complete_step(st, exec::claimed_checkpoint_id(*base), writes,
                                               impl_->node_or_throw(as_node, "update_state"), finished, applied)
                        : impl_->apply_update(st, writes, as_node);
  history.keep_capture(st.channels);
  PreparedUpdate out;
  out.checkpoint = impl_->make_checkpoint(st, CheckpointPhase::Updated, "update", as_node, st.last_step,
                                          std::move(meta), RunContext{});
  history.keep_link(st.channels, out.checkpoint.metadata);
  if (base && base->metadata.is_object())
    carry_records(base->metadata, stopped, !as_node.empty(), st.tasks, finished, out);
  if (!edits.is_null()) out.checkpoint.metadata[kEditsKey] = std::move(edits);
  // An update made as a node writes what that node would have, and one that
  // completes a stopped step what the step's finished tasks wrote as well: a
  // Send's child hands it back with the rest.
  json& meta_out = out.checkpoint.metadata;
  if (auto kept = meta_out.find(kNodeWritesKey); !as_node.empty() && kept != meta_out.end()) {
    stable_vector<ChannelWrite> all = channel_writes_from_json(*kept);
    for (const auto& w : completes ? applied : writes) all.push_back(w);
    *kept = channel_writes_to_json(all);
  }
  return out;
}

}  // namespace tarnel::graph
