// A run's start: its context, then either a fresh start (the thread's latest
// checkpoint or fresh channels, the input, the first tasks) or a resume (an
// interrupted checkpoint, its pending writes and the caller's answer).

#include <algorithm>

#include "claim.hpp"
#include "node_writes.hpp"
#include "osk/native_archive.hpp"
#include "run.hpp"
#include "tarnel/cancel/cancel_scope.hpp"
#include "tarnel/checkpoint/stored_count.hpp"
#include "tarnel/support/shared_driver.hpp"
#include "tarnel/chat/chat.hpp"
#include "tarnel/graph/message_writes.hpp"

namespace tarnel::graph::exec {

namespace {

std::uint8_t event_bits(GraphEvent::Type t) {
  switch (t) {
    case GraphEvent::Type::LLM_TOKEN:
      return bit(StreamMode::TOKENS);
    case GraphEvent::Type::CHANNEL_WRITE:
      return bit(StreamMode::VALUES) | bit(StreamMode::UPDATES);
    case GraphEvent::Type::ERROR:  // a failed attempt's tokens are not the answer
      return bit(StreamMode::EVENTS) | bit(StreamMode::TOKENS);
    default:
      return bit(StreamMode::EVENTS);
  }
}

// The answers a gate's question record keeps for the batch's earlier
// questions, each with the call it was given for (none recorded: by id).
json earlier_answers(const json& named) {
  json out = json::object();
  auto answers = named.find("tool_answers");
  if (answers == named.end() || !answers->is_object()) return out;
  const json calls = named.value("answered_calls", json::object());
  for (const auto& [id, answer] : answers->items())
    out[id] = gate_answer(answer, calls.is_object() ? calls.value(id, json()) : json());
  return out;
}

// Whether the question the checkpoint names was a tool gate's, at any depth:
// a gate's question names its call, also when it reached this run through a
// subgraph node. A checkpoint that names none: when the node that stopped
// dispatches tools.
bool gate_asked(const Checkpoint& cp, const CompiledNode* interrupted) {
  auto named = cp.metadata.is_object() ? cp.metadata.find(kQuestionKey) : cp.metadata.end();
  if (named != cp.metadata.end() && named->is_object()) return named->contains("tool_call_id");
  return interrupted && interrupted->dispatches_tools;
}

// A resume answer as the user turn it becomes.
json user_turn(std::string text) {
  json msg = json::object();
  msg["role"] = "user";
  msg["content"] = std::move(text);
  return msg;
}

}  // namespace

Run::Run(Impl& engine, RunResult& result, const RunConfig& config, const RunMetadata& meta, GraphEventSink sink,
         bool streamed, const std::string& thread_id, std::shared_ptr<RunRecords> records)
    : engine_(engine),
      set_(engine.settings()),
      ctx_(rs_.ctx),
      result_(result),
      hooks_(RunRecords::part(records, &RunRecords::hooks)),
      kept_(support::thread_spare<Kept, true>::make()) {
  std::swap(st_.channels, kept_->channels);
  st_.tasks.swap(kept_->tasks);
  ctx_.cancel_token = config.cancel_token;
  // Records the caller gave may be shared with other runs; the result holds
  // this run's calls only.
  RunAccounts& own = ctx_.own_accounts;
  own.usage = RunRecords::part(records, &RunRecords::usage);
  own.outcomes = RunRecords::part(records, &RunRecords::outcomes);
  ctx_.usage = config.usage ? config.usage : own.usage;
  ctx_.provider_outcomes = config.provider_outcomes ? config.provider_outcomes : own.outcomes;
  ctx_.enclosing_accounts = config.enclosing_accounts;
  ctx_.provider_loop_history = config.provider_loop_history;
  ctx_.on_provider_event = config.on_provider_event;
  ctx_.native_history_archive = config.native_history_archive;
  ctx_.model_token_budget = config.model_token_budget;
  ctx_.run_id = meta.run_id;
  ctx_.budget_cancel_token = meta.budget_cancel_token;
  ctx_.deadline = meta.deadline;
  ctx_.trace_id = meta.trace_id;
  ctx_.thread_id = thread_id;
  ctx_.subgraph_of = config.subgraph_of;
  ctx_.branch = config.branch;
  ctx_.lost_history_routes = [this] { return lost_history_at_call(); };
  ctx_.stream_mode = static_cast<std::uint8_t>(config.stream_mode);
  ctx_.store = set_.long_term_store;
  ctx_.checkpoint_store = set_.store;
  ctx_.tool_gate = set_.tool_gate;
  ctx_.tool_controller = set_.tool_controller;
  hooks_->runtime = set_.hook_runtime;
  hooks_->nested = !config.enclosing_accounts.empty();
  hooks_->owner_scope = meta.owner_scope;
  hooks_->run_id = meta.run_id;
  hooks_->thread_id = thread_id;
  hooks_->cancel = config.cancel_token;
  ctx_.hooks = hooks_;
  use_cache_ = !streamed && !set_.cache_policies.empty();
  record_writes_ = config.record_node_writes;
  given_edits_ = config.edits;
  if (!config.enclosing_task.empty()) rs_.task_prefix = config.enclosing_task + "/";
  ctx_.interposition = set_.interposition;
  execution_id_ = use_cache_ || ctx_.interposition ? Checkpoint::generate_id() : std::string();
  if (ctx_.interposition) ctx_.execution_id = execution_id_;
  if (streamed && sink) {
    rs_.sink = std::make_shared<SinkState>();
    rs_.sink->user = std::move(sink);
    rs_.sink->mode = ctx_.stream_mode;
    rs_.node_sink = [s = rs_.sink](const GraphEvent& e) {
      if (s->open.load() && (s->mode & event_bits(e.type))) s->user(e);
    };
  }
  st_.thread_id = thread_id;
  off_driver_ = saving() && set_.store->on_store_threads() && support::on_shared_driver();
  if (ctx_.native_history_archive && !meta.owner_scope.empty() &&
      meta.owner_scope != ctx_.native_history_archive->owner_scope())
    throw std::invalid_argument("the native history archive belongs to another owner scope");
}

Run::~Run() {
  if (rs_.sink) rs_.sink->open.store(false);
  release_hold();
  std::swap(st_.channels, kept_->channels);
  st_.tasks.swap(kept_->tasks);
  kept_->clear();
}

// Empties what a run leaves for the next, keeping the capacity: nothing of
// this run (its values, results, errors) outlives it.
void Run::Kept::clear() noexcept {
  scratch.base.reset();
  scratch.overlays.clear();
  scratch.views.clear();
  scratch.outs.clear();
  scratch.to_run.clear();
  scratch.cache_keys.clear();
  tasks.clear();
  next_tasks.clear();
  channels.values.clear();
  channels.versions.clear();
  channels.captures.clear();
}

// Every write from outside the graph (input, provider messages, a resume
// answer) enters the channels here; `source` names the messages it admits
// (null: noted elsewhere, as a resume answer is, whose write carries the
// whole conversation).
void Run::admit(const ChannelWrite& w, const std::string& writer, json* writes_meta, const char* source) {
  engine_.apply_write(st_.channels, w, writer);
  if (source && engine_.messages_slot && w.channel == engine_.graph.channels[*engine_.messages_slot].name)
    note_admitted_messages(*hooks_, source, w.value, admitted_);
  if (writes_meta) (*writes_meta)[writer].push_back(w.channel);
}

// Messages of a run's input join a typed history as typed turns too, as a
// resume answer does, so the replies it holds are not lost to the JSON form.
std::shared_ptr<const std::vector<osk::Message>> Run::typed_input(const ChannelWrite& w) const {
  const MessageCapture& capture = st_.channels.captures[engine_.channel_index.at(w.channel)];
  if (!capture) return nullptr;
  auto held = portable_messages_if_any(w.value);  // none: the plain write ends the capture
  return held ? std::make_shared<const std::vector<osk::Message>>(std::move(*held)) : nullptr;
}

void Run::start_fresh(const RunConfig& config) {
  const auto& store = set_.store;
  std::optional<Checkpoint> latest;
  if (store) {
    CancelScope cancelled_with(ctx_.cancel_token);  // a store's wait ends with the run
    if (config.resume_if_exists) {
      latest = store->load_latest(st_.thread_id);
      st_.latest = latest ? latest->id : std::string();
    } else {
      st_.latest = store->latest_id(st_.thread_id);
    }
    find_family(latest ? &*latest : nullptr);
  }
  if (latest) {
    st_.channels = engine_.channels_from(*latest);
    st_.last_step = latest->step;
    st_.checkpoint_id = latest->id;
    st_.barriers = latest->barrier_state;
    restore_history(*latest);
  } else {
    engine_.fresh_channels(st_.channels);
  }
  // Only a checkpoint reads which channels the input wrote.
  json writes_meta = saving() ? json::object() : json();
  json* meta = saving() ? &writes_meta : nullptr;
  if (latest) close_open_round(config.input, meta);
  if (!config.input.is_null()) {
    if (!config.input.is_object()) throw std::invalid_argument("run input must be a JSON object");
    for (auto it = config.input.begin(); it != config.input.end(); ++it) {
      ChannelWrite w;
      w.channel = it.key();
      w.value = it.value();
      if (!engine_.channel_index.count(w.channel))
        throw GraphRuntimeError("input names undeclared channel '" + w.channel + "'");
      w.provider_messages = typed_input(w);
      admit(w, "__input__", meta, "input");
    }
  }
  if (config.provider_messages) {
    // The typed history replaces the messages channel; its chat projection
    // is the channel's value.
    if (!engine_.messages_slot)
      throw GraphRuntimeError(std::string("provider_messages need a declared '") + MESSAGES_CHANNEL + "' channel");
    ChannelWrite w;
    w.channel = engine_.graph.channels[*engine_.messages_slot].name;
    w.mode = ChannelWrite::Mode::OVERWRITE;
    w.value = messages_to_json(*config.provider_messages);
    w.provider_messages = std::make_shared<const std::vector<osk::Message>>(*config.provider_messages);
    admit(w, "__input__", meta, "provider_messages");
  }
  // Routing reads the channels in place, as a step's commit does.
  ChannelState state(engine_.layout, std::shared_ptr<const ChannelValues>(std::shared_ptr<void>(), &st_.channels),
                     ctx_.provider_outcomes);
  st_.barriers.clear();
  st_.tasks.clear();
  engine_.start_tasks(state, st_.barriers, st_.tasks);
  hooks_->step = st_.last_step;
  if (saving()) input_writes_ = std::move(writes_meta);
  if (latest) refuse_lost_history(true);
}

void Run::publish_input() {
  if (!input_writes_) return;
  json writes_meta = std::move(*input_writes_);
  input_writes_.reset();
  publish(engine_.make_checkpoint(st_, CheckpointPhase::Completed, "input", "", st_.last_step, std::move(writes_meta),
                                  ctx_));
}

void Run::start_resumed(const Checkpoint& cp, const json& resume_value, std::optional<std::string> latest) {
  const auto& store = set_.store;
  CancelScope cancelled_with(ctx_.cancel_token);  // a store's wait ends with the run
  if (store) st_.latest = latest ? std::move(latest) : store->latest_id(st_.thread_id);
  find_family(&cp);
  // The pending writes stay under the stopped checkpoint, also when `cp` is
  // an ended run's claim on it.
  const std::string stopped_id = claimed_checkpoint_id(cp);
  st_.channels = engine_.channels_from(cp);
  st_.last_step = cp.step;
  st_.checkpoint_id = cp.id;
  st_.barriers = cp.barrier_state;
  restore_history(cp);
  st_.tasks = engine_.tasks_from(cp);
  ctx_.resume_value = resume_value;
  hooks_->step = st_.last_step;
  // The step stopped part-way (itself, or under an update made over it) goes
  // on as it stood: the node it stopped before runs without stopping again,
  // and its finished tasks are not run again.
  const StoppedStep stopped = stopped_step(cp);
  skip_before_ = stopped.phase != CheckpointPhase::Completed;
  if (stopped.phase == CheckpointPhase::NodeInterrupt && store) {
    resumed_from_ = stopped_id;
    for (auto& pw : store->get_writes(st_.thread_id, stopped_id)) pending_.emplace(pw.task_id, std::move(pw));
  }
  // A Send's child thread keeps what its nodes wrote, whichever run resumes
  // it: its parent's, or one of the child's thread itself.
  if (std::optional<json> kept = kept_node_writes(store.get(), cp)) {
    record_writes_ = true;
    node_writes_ = channel_writes_from_json(*kept);
  }
  take_edits(cp, stopped);
  address_answer(cp, stopped);
  answer_resume(cp, stopped, resume_value);
  refuse_lost_history(false);
}

// The edits the resumed step goes on with: those made over it (kEditsKey)
// and, for a nested run, those of the enclosing run's step, which reach the
// channels here as its input's writes would, through this graph's reducers.
// The step's nested runs are given both in turn (SubgraphNode).
void Run::take_edits(const Checkpoint& cp, const StoppedStep& stopped) {
  const json* own = nullptr;
  if (stopped.phase == CheckpointPhase::NodeInterrupt && cp.metadata.is_object())
    if (auto at = cp.metadata.find(kEditsKey); at != cp.metadata.end() && at->is_object()) own = &*at;
  if (!own && !given_edits_.is_array()) return;
  stable_vector<ChannelWrite> given;
  if (given_edits_.is_array())
    for (ChannelWrite& w : channel_writes_from_json(given_edits_))
      if (engine_.channel_index.count(w.channel)) given.push_back(std::move(w));
  ctx_.edits = std::make_shared<const json>(engine_.edits_over(own, st_.channels, given));
  for (const ChannelWrite& w : given) admit(w, "__input__", nullptr);
}

// Which task of the resumed step the answer is for: the one whose question
// the checkpoint names (and, for a gate's question, which call). An
// interrupt checkpoint saved before questions were named reported the first
// task of its node (current_node) that had not finished, so the first such
// task without a kept result gets the answer, and its gate gives it to the
// first call that asks again. A stop before or after a step (or at a step
// limit) asked no task: every task of the step sees the answer, and no tool
// gate does, since it asked nothing.
void Run::address_answer(const Checkpoint& cp, const StoppedStep& stopped) {
  auto named = cp.metadata.is_object() ? cp.metadata.find(kQuestionKey) : cp.metadata.end();
  if (named != cp.metadata.end() && named->is_object()) {
    answered_task_ = stored_count(*named, "index", st_.tasks.size());
    if (auto id = named->find("tool_call_id"); id != named->end() && id->is_string()) {
      ctx_.tool_answers = earlier_answers(*named);
      ctx_.tool_answers[id->get<std::string>()] = gate_answer(*ctx_.resume_value, named->value("tool_call", json()));
    }
    return;
  }
  if (stopped.phase != CheckpointPhase::NodeInterrupt) {
    // No gate asked: its calls have no answer yet, whatever the reviewer said.
    ctx_.tool_answers = json::object();
    return;
  }
  std::size_t i = 0;
  for (; i < st_.tasks.size(); ++i) {
    const std::string& node = st_.tasks[i].def->name;
    if (node == stopped.node && !pending_.count(pending_task_id(resumed_from_, pending_task_path(cp.step + 1, i, node))))
      break;
  }
  answered_task_ = i;
}

// The answer joins the conversation as a user turn, except when it answers a
// tool gate's question, asked here or in a nested run. A user turn between
// the model's tool calls and their results would make the conversation
// invalid for every provider: an answer given while a tool round is open
// waits for the round's results and follows them (deliver_answers), and a
// checkpoint saved meanwhile keeps it.
void Run::answer_resume(const Checkpoint& cp, const StoppedStep& stopped, const json& resume_value) {
  if (!engine_.messages_slot) return;
  if (cp.metadata.is_object()) {
    if (auto held = cp.metadata.find(kHeldAnswersKey); held != cp.metadata.end() && held->is_array())
      for (const auto& text : *held)
        if (text.is_string()) held_answers_.push_back(text.get<std::string>());
    held_admitted_ = std::min<std::size_t>(stored_count(cp.metadata, kHeldAdmittedKey, 0), held_answers_.size());
  }
  const bool answers_gate =
      stopped.phase == CheckpointPhase::NodeInterrupt && gate_asked(cp, engine_.graph.node(stopped.node));
  if (!resume_value.is_null() && !answers_gate)
    held_answers_.push_back(resume_value.is_string() ? resume_value.get<std::string>() : resume_value.dump());
  judge_answers();
  deliver_answers();
}

// The answers the resume takes meet the MessageAdmitted hooks now, before any
// step runs and before any checkpoint holds them, also those that wait for a
// tool round: a refused answer fails the resume with nothing run or saved,
// never after the round's tools ran. Those an earlier run admitted are not
// judged again; from here on every held answer counts as admitted.
void Run::judge_answers() {
  if (!judges_admitted_messages(*hooks_)) return;
  for (std::size_t i = held_admitted_; i < held_answers_.size(); ++i)
    note_admitted_messages(*hooks_, "resume", user_turn(held_answers_[i]), admitted_);
  held_admitted_ = held_answers_.size();
}

// The held answers join the messages channel as user turns, unless a tool
// round is still open there. They were judged when the resume took them.
void Run::deliver_answers() {
  if (held_answers_.empty()) return;
  const std::size_t slot = *engine_.messages_slot;
  const json& current = *st_.channels.values[slot];
  if (tool_round_open(current)) return;
  json turns = current.is_array() ? current : json::array();
  ChannelWrite w;
  // A typed history gets the turns too, so they are not lost to the JSON form.
  std::shared_ptr<std::vector<osk::Message>> typed;
  if (const auto& capture = st_.channels.captures[slot])
    typed = std::make_shared<std::vector<osk::Message>>(chain_items(capture.get()));
  for (auto& text : held_answers_) {
    if (typed) {
      osk::Message& turn = typed->emplace_back();
      turn.role = osk::Role::User;
      turn.parts.emplace_back(osk::Text{text});
    }
    turns.push_back(user_turn(std::move(text)));
  }
  held_answers_.clear();
  held_admitted_ = 0;
  w.provider_messages = std::move(typed);
  w.channel = engine_.graph.channels[slot].name;
  w.value = std::move(turns);
  w.mode = ChannelWrite::Mode::OVERWRITE;
  admit(w, "__resume__", nullptr);
}

}  // namespace tarnel::graph::exec
