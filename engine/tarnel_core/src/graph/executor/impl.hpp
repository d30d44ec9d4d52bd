// The executor's private shape, shared by its files: the engine's state
// (GraphEngine::Impl), a step's tasks and their outcomes, and a run's state.
// A run's path through the files: execute.cpp drives it; run_start.cpp
// restores or resumes and applies the input; super_step.cpp schedules and
// runs a step's tasks with their retries; commit.cpp applies the writes,
// routes and checkpoints; stop.cpp decides where a run stops early.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarnel/checkpoint/checkpoint.hpp"
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/graph/engine.hpp"
#include "tarnel/graph/store.hpp"
#include "tarnel/support/interruptible_wait.hpp"
#include "tarnel/support/worker_pool.hpp"
#include "../graph_hooks.hpp"

namespace tarnel::graph {

namespace exec {

using support::WorkerPool;

constexpr std::uint8_t bit(StreamMode m) { return static_cast<std::uint8_t>(m); }

// What a streamed run delivers to; node sinks share it and fall silent when
// the run ends.
struct SinkState {
  GraphEventSink user;
  std::uint8_t mode = 0;
  std::atomic<bool> open{true};
};

// Per barrier key, the sources completed since the barrier last fired.
using BarrierState = std::map<std::string, std::set<std::string>>;

struct Task {
  const CompiledNode* def = nullptr;
  bool is_send = false;
  json send_input;
  std::string path;
  // Where the task's nested run stood, for a task of a resumed interrupt
  // checkpoint (NodeInput::child_from).
  std::optional<json> child;
};

struct TaskOutcome {
  enum class Kind { Pending, Ok, Interrupted, Failed } kind = Kind::Pending;
  NodeResult result;
  json child;  // NodeInput::child_at
  std::string interrupt_reason;
  json interrupt_value;
  json interrupt_tool_call;
  json interrupt_tool_answers;
  std::exception_ptr error;
};

// Calls `f` with each write of a task's result in the order they apply: the
// node's writes, then its command's updates.
template <class F>
void for_each_write(const NodeResult& r, F&& f) {
  for (const auto& w : r.writes) f(w);
  if (r.command)
    for (const auto& w : r.command->updates) f(w);
}

// A task's output kept as a pending write: the typed result when this
// process made it, else its JSON form (commit.cpp).
NodeResult result_from_pending(const PendingWrite& pw);

// How the step a checkpoint leads into stopped part-way: NodeInterrupt (some
// tasks asked; the others' results are the checkpoint's pending writes) or
// Before (interrupt_before stopped it before `node`); Completed when it has
// not stopped part-way. An update made over such a step keeps it (update.cpp).
struct StoppedStep {
  CheckpointPhase phase = CheckpointPhase::Completed;
  std::string node;
};
StoppedStep stopped_step(const Checkpoint& cp);

struct RunState {
  std::string thread_id;
  ChannelValues channels;
  std::int64_t last_step = -1;
  std::vector<Task> tasks;
  BarrierState barriers;
  std::string checkpoint_id;  // latest saved, "" without a store
  // The thread's newest checkpoint as this run last knew it ("" = none):
  // every save is conditional on it, so a run never builds on a thread that
  // another writer advanced. Unknown when the store cannot tell cheaply.
  std::optional<std::string> latest;
  std::vector<std::string> trace;
};

// The stop a run ends with, when it ends early.
enum class Stop { None, Interrupt, StepLimit, SafePoint };

// A run's own records: its hook scope, and the usage and provider outcomes
// its result reports. Nodes, tools, hooks, providers and the states handed
// to nodes keep them through shared_ptrs that alias this one block, so they
// live as long as any holder does, and a run allocates them once.
struct RunRecords {
  RunHookScope hooks;
  UsageAccumulator usage;
  ProviderOutcomes outcomes;

  template <class T>
  static std::shared_ptr<T> part(const std::shared_ptr<RunRecords>& all, T RunRecords::*member) {
    return std::shared_ptr<T>(all, &(*all.*member));
  }
};

// Per-run context shared by the run coroutine and its tasks.
struct RunShared {
  RunContext ctx;
  std::shared_ptr<SinkState> sink;  // null when the run is not streamed
  GraphEventSink node_sink;         // what nodes' stream_cb reaches

  std::string task_prefix;          // "<enclosing task>/" in a nested run, else empty

  bool wants(std::uint8_t bits) const { return sink && (sink->mode & bits); }
  // A task's "task_id" in stream events.
  std::string event_task_id(const std::string& path) const { return task_prefix.empty() ? path : task_prefix + path; }
  void emit(GraphEvent::Type type, std::string node, json data) const {
    if (!sink || !sink->open.load()) return;
    GraphEvent e;
    e.type = type;
    e.node_name = std::move(node);
    e.data = std::move(data);
    support::user_code_region user_code;  // the sink may block: it holds only its own run
    sink->user(e);
  }
};

}  // namespace exec

struct GraphEngine::Impl : std::enable_shared_from_this<GraphEngine::Impl> {
  using Task = exec::Task;
  using TaskOutcome = exec::TaskOutcome;
  using RunState = exec::RunState;
  using BarrierState = exec::BarrierState;

  std::shared_ptr<const Topology> topo;
  const Topology& graph;
  std::shared_ptr<const ChannelLayout> layout;
  std::unordered_map<std::string, std::size_t> channel_index;
  // Every channel's default, made once: values are immutable and shared, so
  // each run's fresh channels point at these.
  std::vector<ChannelValue> fresh_values;
  // The slots of the channel outside messages join and of the channel whose
  // typed history a run archives and returns (see Topology); none when the
  // graph declares no such channel.
  std::optional<std::size_t> messages_slot;
  std::optional<std::size_t> conversation_slot;

  NodeCache node_cache;  // locks itself

  // Each routing source's edges (a node or START_NODE), found once at
  // compile: routing a step looks up nothing but its source.
  struct EdgesFrom {
    std::vector<const StaticEdge*> statics;
    std::vector<const CompiledNode*> static_targets;  // per static edge; null for END_NODE or an unknown node
    std::vector<const BarrierEdge*> barriers;         // barriers that list the source
    std::vector<const ConditionalEdge*> conditionals;
  };
  std::unordered_map<std::string, EdgesFrom> edges_from;

  Impl(std::shared_ptr<const Topology> t, std::shared_ptr<CheckpointStore> s);

  // ----- run bookkeeping (engine.cpp)

  // A thread id is held by one run or state write at a time: a state write
  // under a run in progress would be ignored by the run's later checkpoints.
  struct ThreadClaim {
    std::shared_ptr<Impl> impl;
    std::string thread;
    bool run;
    ThreadClaim(std::shared_ptr<Impl> i, std::string t, bool is_run);
    ~ThreadClaim();
    ThreadClaim(const ThreadClaim&) = delete;
    ThreadClaim& operator=(const ThreadClaim&) = delete;
  };

  // The engine's settings; a run copies them at its start.
  struct Settings {
    std::shared_ptr<CheckpointStore> store;
    std::shared_ptr<exec::WorkerPool> pool;
    std::optional<RetryPolicy> runtime_retry;
    std::map<std::string, RetryPolicy> node_retry;
    std::shared_ptr<Store> long_term_store;
    std::map<std::string, CacheKeyPolicy> cache_policies;
    std::shared_ptr<const ToolGate> tool_gate;
    std::shared_ptr<ToolExecutionController> tool_controller;
    std::shared_ptr<HookPoints> hook_runtime;
    std::shared_ptr<ModelCallRoute> interposition;
  };

  mutable std::mutex mu;  // guards everything below
  Settings set;
  std::size_t workers = 1;
  std::map<std::string, bool> active_threads;  // thread id -> held by a run (else by a state write)
  // The entry of the last claim to end, kept for the next claim's id.
  std::map<std::string, bool>::node_type spare_claim;
  int active_runs = 0;

  Settings settings() const;

  // ----- channels (channels.cpp)

  ChannelValues fresh_channels() const;
  void fresh_channels(ChannelValues& cv) const;  // in place, keeping the capacity
  ChannelValues channels_from(const Checkpoint& cp) const;
  void apply_write(ChannelValues& cv, const ChannelWrite& w, const std::string& writer) const;
  json values_json(const ChannelValues& cv) const;
  std::shared_ptr<const SharedChannels> shared_values(const ChannelValues& cv) const;
  json versions_json(const ChannelValues& cv) const;
  RunOutput output(const ChannelValues& cv, bool safe_point, bool exhausted) const;

  // ----- routing (routing.cpp)

  void index_edges();
  const EdgesFrom& edges_of(const std::string& from) const;
  const CompiledNode* node_or_throw(const std::string& name, const std::string& from) const;
  void add_plain(std::vector<Task>& next, const std::string& target, const std::string& from) const;
  const std::vector<const BarrierEdge*>& record_completion(const std::string& from, BarrierState& barriers) const;
  void route_edges(const std::string& from, const GraphState& state, std::vector<Task>& next, BarrierState& barriers,
                   const std::vector<const BarrierEdge*>& judged) const;
  void route_completion(const std::string& from, const GraphState& state, std::vector<Task>& next,
                        BarrierState& barriers) const;
  // Appends the step's next tasks to `next`.
  void route_step(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outs, const GraphState& state,
                  BarrierState& barriers, std::vector<Task>& next) const;
  void start_tasks(const GraphState& state, BarrierState& barriers, std::vector<Task>& tasks) const;

  // ----- checkpoints (commit.cpp)

  Checkpoint make_checkpoint(const RunState& st, CheckpointPhase phase, const std::string& source,
                             const std::string& current_node, std::int64_t step, json writes_meta,
                             const RunContext& ctx) const;
  std::vector<Task> tasks_from(const Checkpoint& cp) const;

  // ----- state updates (update.cpp)

  // An update over a step that stopped part-way, made as `as_node`: the step
  // completes with the update standing in for that node, and `st` holds the
  // next step. Returns the checkpoint's writes metadata; `applied` gets
  // every write the step applied (its finished tasks' and the update's), in
  // the order a run would have applied them.
  json complete_step(RunState& st, const std::string& base_id, const stable_vector<ChannelWrite>& writes,
                     const CompiledNode* as_node, const std::vector<PendingWrite>& finished,
                     stable_vector<ChannelWrite>& applied) const;
  json apply_update(RunState& st, const stable_vector<ChannelWrite>& writes, const std::string& as_node) const;
  // The edits of a stopped step (kEditsKey) once `writes` join those made
  // before them (`earlier`, or none), each channel keeping its value from
  // before the first of them: in `channels` where they are about to apply.
  json edits_over(const json* earlier, const ChannelValues& channels, const stable_vector<ChannelWrite>& writes) const;

  // ----- tasks (super_step.cpp)

  std::optional<RetryPolicy> retry_for(const CompiledNode& n, const Settings& s) const;
  std::optional<std::string> cache_key(const CacheKeyPolicy& policy, const Task& task, const GraphState& view,
                                       const json& step_values, const RunContext& ctx,
                                       const std::string& execution_id) const;

  // ----- a run (execute.cpp)

  asio::awaitable<void> execute(RunResult& out, const RunConfig& config, const RunMetadata& meta, GraphEventSink sink,
                                bool streamed,
                                const Checkpoint* resume_cp, json resume_value,
                                std::optional<std::string> resume_latest = std::nullopt);
  // Keeps a run whose frame was dropped while its pool tasks still run
  // alive for them (execute.cpp).
  struct StrayGuard;
  // execute() driven on the calling thread (engine.cpp), on a config of the
  // call's own or on the caller's.
  template <class... Args>
  RunResult run_sync(RunConfig& config, Args&&... args);
  template <class... Args>
  RunResult run_sync(const RunConfig& config, Args&&... args);
};

}  // namespace tarnel::graph
