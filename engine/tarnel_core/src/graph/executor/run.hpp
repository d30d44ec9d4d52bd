// One run of a compiled graph: its context, its state and the phases it goes
// through. Each phase lives in its own file (see impl.hpp); a run is made and
// driven only by GraphEngine::Impl::execute.
//
// Where later subsystems attach (each a member below, so they plug in without
// reshaping the loop):
//  - messages admitted from outside the graph: admit();
//  - every checkpoint saved: publish() (a hooked run saves its newest one
//    only once it goes on or its result passes the terminal hooks);
//  - the result about to return: finish();
//  - failure and cancellation: the exception leaving execute();
//  - model dispatches and tool calls: inside the built-in nodes
//    (model_nodes.cpp, tool_dispatch.cpp), which reach the run through the
//    RunContext the run builds here.
#pragma once

#include <asio/awaitable.hpp>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "impl.hpp"
#include "native_link.hpp"
#include "tarnel/checkpoint/thread_hold.hpp"
#include "tarnel/support/thread_spare.hpp"

namespace tarnel::graph {
class Join;
}

namespace tarnel::graph::exec {

class Run {
 public:
  using Impl = GraphEngine::Impl;

  // Builds the run's context from the caller's configuration and the
  // engine's settings; nothing is read from the store yet.
  // The run fills in `result`, a fresh record its caller keeps past the run.
  Run(Impl& engine, RunResult& result, const RunConfig& config, const RunMetadata& meta, GraphEventSink sink,
      bool streamed, const std::string& thread_id, std::shared_ptr<RunRecords> records);
  ~Run();  // closes the stream: node sinks fall silent when the run ends
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // ----- where the checkpoint store's work is done (execute.cpp)
  // The phases of the run that may wait on its checkpoint store (a start, a
  // claim, a save, the run's end) leave the thread that drives it when that
  // thread drives other runs too (the asyncio worker): each goes to a store
  // thread, and the run resumes on its own thread once it is done. Other
  // runs then run meanwhile. Elsewhere a phase runs in place, at no cost.
  bool stores_off_driver() const { return off_driver_; }
  asio::awaitable<void> on_store_thread(std::function<void()> phase) const;
  // The same for a phase waiting on `store` for a call cancelled by `token`.
  static asio::awaitable<void> on_store_thread(const CheckpointStore* store, std::shared_ptr<CancelToken> token,
                                               std::function<void()> phase);
  // The run holds a checkpoint back for the terminal hooks.
  bool holds_back() const { return held_.has_value(); }

  // ----- run start (run_start.cpp)
  void start_fresh(const RunConfig& config);
  void start_resumed(const Checkpoint& cp, const json& resume_value, std::optional<std::string> latest);
  // A resume's claim on the checkpoint it continues, saved once its answer
  // was admitted and before any task runs (claim.cpp).
  std::string claim_resumed(const Checkpoint& cp);
  // A run that ends holding its thread (its last save did not let go of it)
  // or its family's first thread releases it; the run's destructor does it
  // for a run that never got here.
  bool holds_thread() const { return holding_ || !family_.empty(); }
  void release_hold() noexcept;
  // A fresh start's input checkpoint, saved once its messages were admitted.
  void publish_input();

  // ----- hooks (../graph_hooks.cpp does the firing)
  // Messages admitted and checkpoints saved since the last call.
  asio::awaitable<void> fire_noted_hooks();
  // Something is noted: without hooks nothing ever is, and the loop skips
  // the coroutine frames of firing nothing.
  bool hooks_noted() const { return !admitted_.empty() || !published_.empty(); }
  bool hooked() const { return static_cast<bool>(hooks_->runtime); }
  asio::awaitable<void> fire_terminal_hooks(Stop stop, const RunResult& result);
  // Saves the checkpoint held back for the terminal hooks: the run goes on.
  void save_held();

  // ----- stop conditions (stop.cpp)
  // Checked before every step; None when the run is cancelled, which the
  // loop raises once what the run did is saved.
  Stop stop_before_step(int steps_run, int max_steps) const;
  bool cancelled() const;
  void throw_if_cancelled() const;
  // The first task that interrupts before it runs, saved and reported.
  bool interrupt_before();
  // A task failing for real fails the run (rethrown); true when the step
  // stopped at a safe point instead.
  bool stopped_at_safe_point(const std::vector<TaskOutcome>& outs) const;
  // The first interrupted task: the step's completed results are kept as
  // pending writes of the interrupt checkpoint.
  bool node_interrupted(const std::vector<TaskOutcome>& outs, std::int64_t step);
  void interrupt_after(const CompiledNode& node);

  // ----- one super-step (super_step.cpp)
  // The loop runs a step as: begin_step; plan_step; the tasks to run, either
  // co-spawned (runs_on_pool) or in turn (run_task_at, stopping at the first
  // failure); end_step. Their outcomes are read through outcomes() until the
  // next step is planned. The loop awaits each task itself: a step costs no
  // coroutine frame of its own.
  // `last_of_call`: the run's call stops at its step limit after this step.
  std::int64_t begin_step(bool last_of_call);
  void plan_step();
  const std::vector<std::size_t>& tasks_to_run() const { return scratch_.to_run; }
  bool runs_on_pool() const { return set_.pool && scratch_.to_run.size() > 1; }
  asio::awaitable<void> run_on_pool(std::int64_t step);
  // The pool tasks of the step whose end the run awaits, taken; null when
  // it awaits none.
  std::shared_ptr<Join> take_pool_wait() noexcept { return std::move(pool_wait_); }
  asio::awaitable<void> run_task_at(std::size_t i, std::int64_t step);
  void end_step();
  const std::vector<TaskOutcome>& outcomes() const { return scratch_.outs; }

  // ----- commit (commit.cpp)
  // Applies the writes, routes, checkpoints; the node the run then stops
  // after, or null.
  const CompiledNode* commit_step(const std::vector<TaskOutcome>& outs, std::int64_t step);

  bool has_tasks() const { return !st_.tasks.empty(); }
  // Completes the caller's result.
  void finish(Stop stop);
  const RunResult& result() const { return result_; }

 private:
  void admit(const ChannelWrite& w, const std::string& writer, json* writes_meta, const char* source = nullptr);
  void take_edits(const Checkpoint& cp, const StoppedStep& stopped);
  std::shared_ptr<const std::vector<osk::Message>> typed_input(const ChannelWrite& w) const;
  void answer_resume(const Checkpoint& cp, const StoppedStep& stopped, const json& resume_value);
  void address_answer(const Checkpoint& cp, const StoppedStep& stopped);
  // The run's ticket on its thread (claim.cpp), made on first use (null
  // for a run that holds nothing).
  ThreadHold* writer_hold();
  // A resume holds its thread before its first step; a branch is refused
  // there when its checkpoint was deleted meanwhile, and goes on from the
  // thread's newest as it stands once held (claim.cpp).
  bool branches_from(const Checkpoint& cp, const std::string& question);
  void hold_thread(ThreadHold& hold);
  void hold_found(const Checkpoint& cp, ThreadHold& hold);
  // A fork made by an earlier release gets its own copies of its source's
  // children before anything runs (claim.cpp, fork_children.hpp).
  void adopt_children(const Checkpoint& cp, ThreadHold* hold);
  // Whether the run's thread is a subgraph's child thread, and of which
  // family (RunContext::subgraph_of), as the thread's newest checkpoint
  // says; `known` is a checkpoint of the thread the run already read.
  void find_family(const Checkpoint* known);
  // A resume of the thread's newest checkpoint goes on from where each
  // subgraph child's thread stands now, and refuses an answer whose question
  // was answered there (child_threads.cpp). Takes the thread's hold first.
  void follow_children(const Checkpoint& cp, ThreadHold* hold);
  void judge_answers();
  void deliver_answers();
  // A new turn over a tool round left open (open_round.cpp).
  void close_open_round(const json& input, json* writes_meta);
  // The context task `i` of the step runs with: the run's, or, in a resumed
  // step whose answer is another task's, one without the answer.
  const RunContext& task_ctx(std::size_t i) const {
    return unasked_ctx_ && i != answered_task_ ? *unasked_ctx_ : ctx_;
  }
  // The thread's archived history (native_link.cpp): read back at the
  // run's start and its link kept where the run cannot archive.
  void restore_history(const Checkpoint& cp);
  void keep_link(Checkpoint& cp) const;
  // A run from a checkpoint that could only fail for want of the native data
  // its conversation lost, refused before it starts (lost_history.cpp).
  void refuse_lost_history(bool new_turn) const;
  std::vector<const CompiledNode*> next_model_calls() const;
  ChannelValues after_the_round() const;
  std::string lost_history_text(bool new_turn) const;
  bool reply_archived(std::optional<std::size_t> at) const;
  std::string lost_history_routes(bool archived, bool new_turn) const;
  std::string lost_history_at_call() const;
  bool saving() const { return static_cast<bool>(set_.store); }
  // A checkpoint with an interrupt's pending writes, and the interrupt
  // checkpoint whose pending writes its save uses up.
  struct HeldCheckpoint {
    Checkpoint cp;
    std::vector<PendingWrite> writes;
    std::string cleared_parent;
  };
  void publish(Checkpoint cp, std::vector<PendingWrite> writes = {}, std::string cleared_parent = {});
  void save(HeldCheckpoint held);
  json apply_writes(const std::vector<TaskOutcome>& outs, std::int64_t step);
  std::vector<PendingWrite> pending_writes(const Checkpoint& cp, const std::vector<TaskOutcome>& outs,
                                           std::int64_t step) const;
  void interrupt(const std::string& node, json value, const char* phase);
  json nested_runs(const std::vector<TaskOutcome>& outs) const;

  // What a step works with, kept from step to step for its capacity.
  struct StepScratch {
    std::optional<ChannelState> base;  // the channels as tasks read them
    std::list<ChannelState> overlays;  // Send tasks' views; stable addresses
    std::vector<const GraphState*> views;
    std::vector<TaskOutcome> outs;
    std::vector<std::size_t> to_run;
    std::vector<std::optional<std::string>> cache_keys;  // empty without cached nodes
  };
  // What a run's thread keeps for its next run, for the capacity: the step
  // scratch, the task lists and the channels. A run takes it at its start
  // and gives it back emptied (a nested run gets one of its own).
  struct Kept {
    StepScratch scratch;
    std::vector<Task> tasks;
    std::vector<Task> next_tasks;
    ChannelValues channels;
    void clear() noexcept;
  };

  Impl& engine_;  // outlives the run: execute() holds it
  const Impl::Settings set_;
  // Tasks reach it by reference: the run awaits every task it starts, or
  // outlives them (keep_for_stray_tasks).
  RunShared rs_;
  RunContext& ctx_;
  RunState st_;
  RunResult& result_;
  // Streamed runs bypass the cache: a replayed result cannot replay the
  // tokens the node streamed.
  bool use_cache_ = false;
  std::string execution_id_;
  // The last capture archived and its reference: checkpoints that share a
  // capture share one record.
  MessageCapture archived_;
  std::string archived_ref_;
  std::optional<NativeLink> link_;  // the link of the checkpoint the run started from
  bool skip_before_ = false;
  bool off_driver_ = false;
  bool last_of_call_ = false;  // the step under way is the last max_steps allows
  std::string resumed_from_;  // interrupt checkpoint whose pending writes apply
  std::optional<ThreadHold> hold_;
  bool holding_ = false;  // the store has the hold: dropped as the run ends unless its last save did
  std::string family_;    // the family's first thread, held too by a run of a child thread (take_family_hold)
  std::optional<json> adopted_;  // the children records adopt_children rewrote, for the claim
  std::map<std::string, PendingWrite> pending_;
  // The task of the resumed step the answer is for, and the context its
  // other tasks see instead (set while that step runs).
  std::optional<std::size_t> answered_task_;
  std::optional<RunContext> unasked_ctx_;
  // Resume answers waiting for an open tool round to close (kHeldAnswersKey).
  std::vector<std::string> held_answers_;
  std::size_t held_admitted_ = 0;  // the leading held answers the hooks admitted (kHeldAdmittedKey)
  std::optional<json> input_writes_;  // the input checkpoint's writes, until it is saved
  // With RunConfig::record_node_writes: what the nodes wrote, for the result
  // and the checkpoints the run stops at.
  bool record_writes_ = false;
  json given_edits_;  // RunConfig::edits
  stable_vector<ChannelWrite> node_writes_;
  std::shared_ptr<RunHookScope> hooks_;
  std::vector<AdmittedMessage> admitted_;
  std::vector<PublishedCheckpoint> published_;
  std::optional<HeldCheckpoint> held_;
  std::shared_ptr<Join> pool_wait_;  // the pool tasks of the step under way
  support::thread_spare<Kept, true>::pointer kept_;
  StepScratch& scratch_ = kept_->scratch;
  std::vector<Task>& next_tasks_ = kept_->next_tasks;
};

}  // namespace tarnel::graph::exec
