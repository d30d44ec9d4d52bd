// A step's commit: the writes applied in task order (each node's writes, then
// its command's updates), routing on the state after them, the checkpoint,
// and the events that report them. Also how checkpoints are made, saved and
// read back into tasks.

#include "osk/native_archive.hpp"
#include "run.hpp"
#include "tarnel/cancel/cancel_scope.hpp"
#include "tarnel/checkpoint/stored_count.hpp"

namespace tarnel::graph {

Checkpoint GraphEngine::Impl::make_checkpoint(const RunState& st, CheckpointPhase phase, const std::string& source,
                                              const std::string& current_node, std::int64_t step, json writes_meta,
                                              const RunContext& ctx) const {
  Checkpoint cp;
  cp.id = Checkpoint::generate_id();
  cp.thread_id = st.thread_id;
  // The engine's stores keep or write what changed from the shared values;
  // a store written in Python reads the JSON form (and, keeping the record,
  // must not keep the run's values alive with it).
  if (set.store && set.store->takes_shared_values())
    cp.shared_values = shared_values(st.channels);
  else
    cp.channel_values = values_json(st.channels);
  cp.channel_versions = versions_json(st.channels);
  cp.parent_id = st.checkpoint_id;
  cp.current_node = current_node;
  json sends = json::array();
  for (std::size_t i = 0; i < st.tasks.size(); ++i) {
    cp.next_nodes.push_back(st.tasks[i].def->name);
    if (st.tasks[i].is_send) {
      json s = json::object();
      s["index"] = i;
      s["input"] = st.tasks[i].send_input;
      sends.push_back(std::move(s));
    }
  }
  cp.interrupt_phase = phase;
  cp.barrier_state = st.barriers;
  std::shared_ptr<CheckpointTypedCapture> capture;
  for (std::size_t i = 0; i < st.channels.captures.size(); ++i) {
    if (!st.channels.captures[i]) continue;
    if (!capture) capture = std::make_shared<CheckpointTypedCapture>();
    capture->channels.emplace(graph.channels[i].name, st.channels.captures[i]);
  }
  cp.typed_capture = std::move(capture);
  json meta = json::object();
  meta["source"] = source;
  meta["writes"] = writes_meta.is_object() ? std::move(writes_meta) : json::object();
  if (!ctx.run_id.empty()) meta["run_id"] = ctx.run_id;
  if (!sends.empty()) meta["sends"] = std::move(sends);
  cp.metadata = std::move(meta);
  cp.step = step;
  cp.timestamp = unix_millis();
  return cp;
}

std::vector<GraphEngine::Impl::Task> GraphEngine::Impl::tasks_from(const Checkpoint& cp) const {
  std::vector<Task> tasks;
  for (const auto& name : cp.next_nodes) {
    const CompiledNode* n = graph.node(name);
    if (!n) throw GraphRuntimeError("checkpoint '" + cp.id + "' names unknown node '" + name + "'");
    tasks.push_back(Task{n, false, nullptr, {}, {}});
  }
  if (cp.metadata.is_object() && cp.metadata.contains("sends") && cp.metadata["sends"].is_array())
    for (const auto& s : cp.metadata["sends"]) {
      const auto i = stored_count(s, "index", 0);
      if (i < tasks.size()) {
        tasks[i].is_send = true;
        tasks[i].send_input = s.contains("input") ? s.at("input") : json();
      }
    }
  // Where the tasks' nested runs stood: an interrupt checkpoint records it,
  // and a state update made on one keeps the record.
  auto children = cp.metadata.is_object() ? cp.metadata.find(kChildrenKey) : cp.metadata.end();
  if (children == cp.metadata.end()) {
    if (cp.interrupt_phase == CheckpointPhase::NodeInterrupt)
      for (auto& t : tasks) t.child = json();  // written before the record
  } else if (children->is_array()) {
    for (const auto& c : *children) {
      const auto i = stored_count(c, "index", tasks.size());
      if (i < tasks.size()) tasks[i].child = c;
    }
  }
  return tasks;
}

namespace exec {

// Every checkpoint a run makes goes through here. A hooked run holds its
// newest one back until the run goes on or its result passes the
// BeforeTerminalPublication hooks, so a refused result is never saved: the
// thread stays at the checkpoint before it, as after a failed step.
void Run::publish(Checkpoint cp, std::vector<PendingWrite> writes, std::string cleared_parent) {
  st_.checkpoint_id = cp.id;
  // A subgraph's child thread says so in each checkpoint (kSubgraphOfKey).
  if (!ctx_.subgraph_of.empty()) cp.metadata[kSubgraphOfKey] = ctx_.subgraph_of;
  if (!held_answers_.empty()) {
    cp.metadata[kHeldAnswersKey] = held_answers_;
    if (held_admitted_) cp.metadata[kHeldAdmittedKey] = held_admitted_;
  }
  // A checkpoint the run stops at (an interrupt, the last) keeps what the
  // nodes wrote so far, for the run that resumes it.
  if (record_writes_ && (cp.interrupt_phase != CheckpointPhase::Completed || cp.next_nodes.empty()))
    cp.metadata[kNodeWritesKey] = channel_writes_to_json(node_writes_);
  // Work is left and the call's steps are used up: the run stops here.
  if (last_of_call_ && cp.interrupt_phase == CheckpointPhase::Completed && !cp.next_nodes.empty())
    cp.metadata[kPausedKey] = "StepLimit";
  HeldCheckpoint next{std::move(cp), std::move(writes), std::move(cleared_parent)};
  if (!hooked() || hooks_->nested) {
    save(std::move(next));
    return;
  }
  save_held();
  held_ = std::move(next);
}

void Run::save_held() {
  if (!held_) return;
  HeldCheckpoint held = std::move(*held_);
  held_.reset();
  save(std::move(held));
}

// A checkpoint that records what tasks did: any but a run's input.
static bool records_work(const Checkpoint& cp) {
  return !cp.metadata.is_object() || cp.metadata.value("source", std::string()) != "input";
}

// A checkpoint no run goes on from: it stopped at a question, or its graph
// has no work left.
static bool ends_run(const Checkpoint& cp) {
  return cp.next_nodes.empty() || cp.interrupt_phase == CheckpointPhase::Before ||
         cp.interrupt_phase == CheckpointPhase::After || cp.interrupt_phase == CheckpointPhase::NodeInterrupt;
}

// Saved conditional on the thread's newest checkpoint as the run knows it. A
// typed history is archived first: durable stores drop the capture, so an
// unarchived one would be lost; one the run cannot archive keeps the link it
// started with. An interrupt's pending writes go first, the
// writes its resume used up go once the next checkpoint is saved.
void Run::save(HeldCheckpoint held) {
  const auto& store = set_.store;
  Checkpoint& cp = held.cp;
  // A store's wait ends with the run; what the run's tasks did is saved
  // even once it is cancelled, waiting as any save does (within its grace).
  CancelScope cancelled_with(ctx_.cancel_token, records_work(cp) ? kCancelledWaitGrace : kCancelledWaitBrief);
  if (ctx_.native_history_archive && cp.typed_capture)
    if (auto c = cp.typed_capture->channels.find(engine_.graph.conversation_channel);
        c != cp.typed_capture->channels.end() && c->second && c->second->size > 0) {
      if (c->second != archived_) {
        auto saved = ctx_.native_history_archive->save(chain_items(c->second.get()), st_.thread_id);
        if (auto* e = std::get_if<osk::Error>(&saved))
          throw GraphRuntimeError("native history archive save failed for thread '" + st_.thread_id +
                                  "': " + osk::to_string(e->kind) + ": " + e->safe_message);
        archived_ = c->second;
        archived_ref_ = std::move(std::get<std::string>(saved));
      }
      cp.metadata[kNativeRefKey] = archived_ref_;
    }
  keep_link(cp);
  for (const auto& pw : held.writes) store->put_writes(st_.thread_id, cp.id, pw);
  if (!st_.latest) {  // a store written in Python, which cannot say which checkpoint is the newest
    if (ThreadHold* hold = writer_hold(); hold && !holding_) {
      hold->release = false;
      store->take_hold(st_.thread_id, *hold);
      holding_ = true;
    }
    store->save(cp);
  } else if (ThreadHold* hold = writer_hold()) {
    // The run's last save lets go of the thread with it, unless writes it
    // used up are still to be cleared after it.
    hold->release = held.cleared_parent.empty() && ends_run(cp);
    store->save_holding(cp, *st_.latest, *hold);
    holding_ = !hold->release;
  } else {
    store->save_if_latest(cp, *st_.latest);
  }
  if (!held.cleared_parent.empty()) store->clear_writes(st_.thread_id, held.cleared_parent);
  note_checkpoint_published(*hooks_, cp, published_);
  st_.latest = cp.id;
}

NodeResult result_from_pending(const PendingWrite& pw) {
  if (pw.native_result) return *pw.native_result;
  NodeResult r;
  r.writes = channel_writes_from_json(pw.writes);
  r.command = command_from_json(pw.command);
  r.sends = sends_from_json(pw.sends);
  return r;
}

// The step's completed results, kept with the interrupt checkpoint so a
// resume does not run those tasks again.
std::vector<PendingWrite> Run::pending_writes(const Checkpoint& cp, const std::vector<TaskOutcome>& outs,
                                              std::int64_t step) const {
  std::vector<PendingWrite> kept;
  for (std::size_t i = 0; i < outs.size(); ++i) {
    if (outs[i].kind != TaskOutcome::Kind::Ok) continue;
    PendingWrite& pw = kept.emplace_back();
    pw.task_path = st_.tasks[i].path;
    pw.task_id = pending_task_id(cp.id, pw.task_path);
    pw.node_name = st_.tasks[i].def->name;
    pw.writes = channel_writes_to_json(outs[i].result.writes);
    pw.command = command_to_json(outs[i].result.command);
    pw.sends = sends_to_json(outs[i].result.sends);
    pw.native_result = std::make_shared<const NodeResult>(outs[i].result);
    pw.step = step;
    pw.timestamp = unix_millis();
  }
  return kept;
}

// Applies in task order: the node's writes, then its command's updates.
// Returns the checkpoint's "writes" metadata (null when no store keeps it).
json Run::apply_writes(const std::vector<TaskOutcome>& outs, std::int64_t step) {
  const bool updates = rs_.wants(bit(StreamMode::UPDATES));
  const bool store = saving();
  json writes_meta = store ? json::object() : json();
  for (std::size_t i = 0; i < st_.tasks.size(); ++i) {
    const std::string& name = st_.tasks[i].def->name;
    const NodeResult& r = outs[i].result;
    json written = store ? json::array() : json();
    auto apply = [&](const ChannelWrite& w) {
      engine_.apply_write(st_.channels, w, name);
      if (store) written.push_back(w.channel);  // checkpoint metadata only
      if (record_writes_) node_writes_.push_back(w);
      if (updates) {
        json d = json::object();
        d["step"] = step;
        d["channel"] = w.channel;
        d["value"] = w.value;
        d["mode"] = write_mode_name(w.mode);
        rs_.emit(GraphEvent::Type::CHANNEL_WRITE, name, std::move(d));
      }
    };
    for_each_write(r, apply);
    if (rs_.wants(bit(StreamMode::EVENTS))) {
      json d = json::object();
      d["step"] = step;
      d["task_id"] = rs_.event_task_id(st_.tasks[i].path);
      json ws = channel_writes_to_json(r.writes);
      if (r.command)
        for (auto& w : channel_writes_to_json(r.command->updates)) ws.push_back(std::move(w));
      d["writes"] = std::move(ws);
      rs_.emit(GraphEvent::Type::NODE_END, name, std::move(d));
    }
    if (store)
      for (const auto& c : written) writes_meta[name].push_back(c);
    st_.trace.push_back(name);
  }
  return writes_meta;
}

const CompiledNode* Run::commit_step(const std::vector<TaskOutcome>& outs, std::int64_t step) {
  json writes_meta = apply_writes(outs, step);
  deliver_answers();  // the step may have closed the tool round they wait for
  // Routing reads the channels in place: conditions see the state only for
  // the length of their call, and nothing writes the channels meanwhile.
  ChannelState after(engine_.layout, std::shared_ptr<const ChannelValues>(std::shared_ptr<void>(), &st_.channels),
                     ctx_.provider_outcomes);
  std::vector<Task>& next = next_tasks_;  // the tasks before last step's, for their capacity
  next.clear();
  engine_.route_step(st_.tasks, outs, after, st_.barriers, next);
  if (rs_.wants(bit(StreamMode::VALUES))) {
    json d = json::object();
    d["step"] = step;
    d["values"] = engine_.values_json(st_.channels);
    rs_.emit(GraphEvent::Type::CHANNEL_WRITE, "", std::move(d));
  }

  const CompiledNode* stop_after = nullptr;
  if (!next.empty())
    for (const auto& t : st_.tasks)
      if (engine_.graph.interrupts_after(t.def->name)) {
        stop_after = t.def;
        break;
      }
  st_.tasks.swap(next);
  next.clear();
  st_.last_step = step;
  if (saving())
    publish(engine_.make_checkpoint(st_, stop_after ? CheckpointPhase::After : CheckpointPhase::Completed, "loop",
                                    stop_after ? stop_after->name : std::string(), step, std::move(writes_meta), ctx_),
            {}, resumed_from_);
  resumed_from_.clear();
  pending_.clear();
  ctx_.resume_value.reset();
  ctx_.tool_answers = nullptr;
  answered_task_.reset();
  unasked_ctx_.reset();
  return stop_after;
}

}  // namespace exec

}  // namespace tarnel::graph
