// Where a run stops early: cancellation, a deadline or budget (a safe point),
// the step limit, and the three interrupts (before a node, inside one, after
// one). Every interrupt becomes the run's result in interrupt().

#include "run.hpp"
#include "tarnel/support/exception_kind.hpp"

namespace tarnel::graph::exec {

namespace {

// The question the run reports, as its checkpoint names it for the resume
// that answers it: for a gate's, the call as shown and the batch's earlier
// answers with the calls they were given for.
json question(std::size_t index, const TaskOutcome& asked) {
  json q = json::object();
  q["index"] = index;
  const json& call = asked.interrupt_tool_call;
  auto id = call.is_object() ? call.find("id") : call.end();
  if (id == call.end() || !id->is_string()) return q;
  q["tool_call_id"] = *id;
  q["tool_call"] = call;
  if (!asked.interrupt_tool_answers.is_object() || asked.interrupt_tool_answers.empty()) return q;
  json answers = json::object();
  json calls = json::object();
  for (const auto& [call_id, kept] : asked.interrupt_tool_answers.items()) {
    answers[call_id] = kept.value("answer", json());
    if (json shown = kept.value("call", json()); shown.is_object()) calls[call_id] = std::move(shown);
  }
  q["tool_answers"] = std::move(answers);
  if (!calls.empty()) q["answered_calls"] = std::move(calls);
  return q;
}

json interrupt_value(const std::string& reason, json value) {
  json out = json::object();
  out["reason"] = reason;
  out["value"] = std::move(value);
  return out;
}

// The run status member name a stop reports as.
const char* stop_status_name(Stop stop) {
  switch (stop) {
    case Stop::Interrupt: return "Interrupted";
    case Stop::StepLimit: return "StepLimit";
    case Stop::SafePoint: return "SafePoint";
    case Stop::None: break;
  }
  return "Completed";
}

}  // namespace

Stop Run::stop_before_step(int steps_run, int max_steps) const {
  if (st_.tasks.empty() || cancelled()) return Stop::None;
  if ((ctx_.deadline && steady_now_ns() >= *ctx_.deadline) ||
      (ctx_.budget_cancel_token && ctx_.budget_cancel_token->is_cancelled()))
    return Stop::SafePoint;
  if (steps_run >= max_steps) return Stop::StepLimit;
  return Stop::None;
}

bool Run::interrupt_before() {
  if (std::exchange(skip_before_, false)) return false;
  auto hit = std::find_if(st_.tasks.begin(), st_.tasks.end(),
                          [&](const Task& t) { return engine_.graph.interrupts_before(t.def->name); });
  if (hit == st_.tasks.end()) return false;
  const std::string node = hit->def->name;
  if (saving())
    publish(engine_.make_checkpoint(st_, CheckpointPhase::Before, "interrupt", node, st_.last_step, json::object(), ctx_));
  interrupt(node, interrupt_value("interrupt_before", nullptr), "Before");
  return true;
}

// A safe-point stop abandons the step, which stays the checkpoint's next work.
// The host's interrupt raised in any task goes first: the failures it caused
// in the others (they were cancelled) never stand in for it.
bool Run::stopped_at_safe_point(const std::vector<TaskOutcome>& outs) const {
  for (const auto& o : outs)
    if (o.kind == TaskOutcome::Kind::Failed && support::is_host_interrupt(o.error)) std::rethrow_exception(o.error);
  bool safe_point = false;
  for (const auto& o : outs)
    if (o.kind == TaskOutcome::Kind::Failed) {
      if (!support::holds_exception<SafePointReached>(o.error)) std::rethrow_exception(o.error);
      safe_point = true;
    }
  if (ctx_.cancel_token) ctx_.cancel_token->throw_if_cancelled("step end");
  return safe_point;
}

bool Run::node_interrupted(const std::vector<TaskOutcome>& outs, std::int64_t step) {
  auto first = std::find_if(outs.begin(), outs.end(),
                            [](const TaskOutcome& o) { return o.kind == TaskOutcome::Kind::Interrupted; });
  if (first == outs.end()) return false;
  const std::string node = st_.tasks[first - outs.begin()].def->name;
  json value = interrupt_value(first->interrupt_reason, first->interrupt_value);
  if (!first->interrupt_tool_call.is_null()) value["tool_call"] = first->interrupt_tool_call;
  if (saving()) {
    Checkpoint cp =
        engine_.make_checkpoint(st_, CheckpointPhase::NodeInterrupt, "interrupt", node, st_.last_step, json::object(), ctx_);
    if (json children = nested_runs(outs); !children.empty()) cp.metadata[kChildrenKey] = std::move(children);
    cp.metadata[kQuestionKey] = question(static_cast<std::size_t>(first - outs.begin()), *first);
    auto writes = pending_writes(cp, outs, step);
    publish(std::move(cp), std::move(writes));
  }
  interrupt(node, std::move(value), "NodeInterrupt");
  return true;
}

// Where each task's nested run stands: what it recorded now, else (a task
// whose pending write was reused) what it had recorded before.
json Run::nested_runs(const std::vector<TaskOutcome>& outs) const {
  json children = json::array();
  for (std::size_t i = 0; i < outs.size(); ++i) {
    const json* at = outs[i].child.is_object() ? &outs[i].child : nullptr;
    if (!at && st_.tasks[i].child && st_.tasks[i].child->is_object()) at = &*st_.tasks[i].child;
    if (!at) continue;
    json entry = json::object();
    entry["index"] = i;
    for (auto it = at->begin(); it != at->end(); ++it)
      if (it.key() != "index") entry[it.key()] = it.value();
    children.push_back(std::move(entry));
  }
  return children;
}

void Run::interrupt_after(const CompiledNode& node) {
  interrupt(node.name, interrupt_value("interrupt_after", nullptr), "After");
}

// The one place an interrupt becomes the result: streamed as an event with
// its phase, then recorded; the checkpoint is already saved.
void Run::interrupt(const std::string& node, json value, const char* phase) {
  if (rs_.wants(bit(StreamMode::EVENTS))) {
    json d = value;
    d["phase"] = phase;
    rs_.emit(GraphEvent::Type::INTERRUPT, node, std::move(d));
  }
  result_.interrupted = true;
  result_.interrupt_node = node;
  result_.interrupt_value = std::move(value);
}

// The terminal result: what a run returns however it ended without an error.
asio::awaitable<void> Run::fire_noted_hooks() {
  co_await hook_messages_admitted(*hooks_, admitted_);
  co_await hook_checkpoints_published(*hooks_, published_);
}

// The result's checkpoint is saved (and published) only once the hooks let
// the result through.
asio::awaitable<void> Run::fire_terminal_hooks(Stop stop, const RunResult& result) {
  co_await fire_noted_hooks();
  co_await hook_terminal_publication(*hooks_, stop_status_name(stop), result.checkpoint_id, result.output);
  if (off_driver_)
    co_await on_store_thread([this] { save_held(); });
  else
    save_held();
  co_await fire_noted_hooks();
}

bool Run::cancelled() const { return ctx_.cancel_token && ctx_.cancel_token->is_cancelled(); }

void Run::throw_if_cancelled() const {
  if (ctx_.cancel_token) ctx_.cancel_token->throw_if_cancelled("step boundary");
}

void Run::finish(Stop stop) {
  result_.output = engine_.output(st_.channels, stop == Stop::SafePoint, stop == Stop::StepLimit);
  result_.checkpoint_id = st_.checkpoint_id;
  result_.execution_trace = std::move(st_.trace);
  result_.provider_outcomes = ctx_.own_accounts.outcomes->snapshot();
  result_.usage = ctx_.own_accounts.usage->reports();
  result_.node_writes = std::move(node_writes_);
  if (const auto slot = engine_.conversation_slot; slot && st_.channels.captures[*slot])
    result_.native_messages = chain_items(st_.channels.captures[*slot].get());
}

}  // namespace tarnel::graph::exec
