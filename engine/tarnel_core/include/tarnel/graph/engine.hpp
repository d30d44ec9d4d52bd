// The compiled graph runtime: a super-step executor over channels.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/graph/events.hpp"
#include "tarnel/graph/node.hpp"
#include "tarnel/graph/node_cache.hpp"
#include "tarnel/graph/run.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/graph/topology.hpp"
#include "tarnel/json.hpp"
#include "tarnel/tools/tool_gate.hpp"

namespace tarnel {
class ToolExecutionController;
}

namespace tarnel::graph {

class HookPoints;
class ModelCallRoute;

class Store;
namespace exec {
class Run;
}

// What GraphEngine::build needs besides the definition.
struct EngineConfig {
  NodeContext context;
  std::shared_ptr<CheckpointStore> checkpoint_store;
};

struct EngineResources {
  std::shared_ptr<Store> store;
  std::shared_ptr<GraphRegistry> registry;  // null: the process-wide registries
};

class GraphEngine {
 public:
  explicit GraphEngine(std::shared_ptr<const Topology> topology, std::shared_ptr<CheckpointStore> store = nullptr);

  // Compile a definition against the process-wide registries, or (build)
  // against the resources' registry.
  static std::unique_ptr<GraphEngine> compile(const json& definition, const NodeContext& context,
                                              std::shared_ptr<CheckpointStore> store);
  static std::unique_ptr<GraphEngine> build(const json& definition, EngineConfig config, EngineResources resources);
  ~GraphEngine();
  GraphEngine(const GraphEngine&) = delete;
  GraphEngine& operator=(const GraphEngine&) = delete;

  // Synchronous runs drive a run-local io_context on the calling thread.
  RunResult run(const RunConfig& config);
  RunResult run(const RunConfig& config, const RunMetadata& metadata);
  // For a host that copied the settings already, to read them without its
  // lock; a synchronous run reads them in place either way.
  RunResult run(RunConfig&& config, const RunMetadata& metadata);
  RunResult run_stream(const RunConfig& config, GraphEventSink sink);
  RunResult resume(const std::string& thread_id, json resume_value, GraphEventSink sink);
  RunResult resume_from(RunConfig config, const std::string& checkpoint_id, json resume_value, GraphEventSink sink,
                        RunMetadata metadata, RunResources resources);

  // The same runs as coroutines, for hosts that drive their own executor.
  asio::awaitable<RunResult> run_async(RunConfig config, RunMetadata metadata, GraphEventSink sink);
  asio::awaitable<RunResult> resume_async(RunConfig config, std::string checkpoint_id, json resume_value,
                                          GraphEventSink sink, RunMetadata metadata);

  // Settings. Resizing the pool while a run is in progress throws; a worker
  // count above 1024 throws std::invalid_argument before anything changes.
  void set_worker_count(std::size_t n);
  void set_worker_count_auto();
  std::size_t worker_count() const;
  void set_retry_policy(const RetryPolicy& policy);
  void set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy);

  void set_checkpoint_store(std::shared_ptr<CheckpointStore> store);
  std::shared_ptr<CheckpointStore> get_checkpoint_store() const;
  std::string get_graph_name() const;

  // The long-term store nodes reach as RunContext::store; runs started
  // afterwards see the new one.
  void set_store(std::shared_ptr<Store> store);
  std::shared_ptr<Store> get_store() const;

  // The gate tool_dispatch asks before running any tool call (empty: none)
  // and the controller whose policies it enforces (null: the process
  // default). Both hold for every run and resume started afterwards.
  void set_tool_gate(ToolGate gate);
  void set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller);
  // The lifecycle hooks of every run started afterwards (null: none).
  void set_hook_runtime(std::shared_ptr<HookPoints> runtime);
  // The route (the runtime interposition controller) every built-in llm_call
  // of runs started afterwards sends its model calls through (null: straight
  // to the node's provider).
  void set_runtime_interposition(std::shared_ptr<ModelCallRoute> controller);

  // Result caching for pure nodes (off by default). Streamed runs bypass it.
  // Throws std::invalid_argument for a node the graph does not have.
  void set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy);
  // Drops every entry; which nodes are enabled stays.
  void clear_node_cache();
  // 0 = unbounded; lowering the bound evicts at once.
  void set_node_cache_max_entries(std::uint64_t max_entries);
  const NodeCache& node_cache() const;

  const Topology& topology() const;

  // State operations on the installed checkpoint store; synchronous on the
  // calling thread. get_state is the serialized state of the newest
  // checkpoint with its id, step, next_nodes and phase (absent without a
  // store or checkpoint); the history is newest first (empty without a
  // store). update_state applies one REDUCE write per member of `values`
  // (an object), update_state_writes the writes in order with their modes;
  // both save an Updated checkpoint on top of the newest one and return its
  // id. fork copies a checkpoint into a new thread (fork_checkpoint), with
  // its subgraph children at every depth into the new thread's own child
  // threads (executor/fork_children.hpp). The
  // writers and fork throw std::runtime_error without a store, and while a
  // run of this engine on one of their threads is in progress (the run's
  // later checkpoints would ignore the write). Every operation refuses a
  // thread id that check_thread_id refuses.
  std::optional<json> get_state(const std::string& thread_id) const;
  std::vector<Checkpoint> get_state_history(const std::string& thread_id, std::int32_t limit) const;
  std::string update_state(const std::string& thread_id, const json& values, const std::string& as_node);
  std::string update_state_writes(const std::string& thread_id, const stable_vector<ChannelWrite>& writes,
                                  const std::string& as_node);
  std::string fork(const std::string& source_thread_id, const std::string& new_thread_id,
                   const std::string& checkpoint_id);

  // For state operations: a new checkpoint (phase Updated, not saved) made
  // by applying `writes` through the reducers to `base` (a fresh state when
  // absent), with the pending writes it keeps (saved under its id before it).
  // `finished` are the pending writes of `base`. Over a step that stopped
  // part-way (a node asked, or interrupt_before stopped it) the update keeps
  // the step: without `as_node` its tasks and their finished results stay,
  // with `as_node` the step completes, the update standing in for that node.
  // Otherwise `as_node` names the node whose successors become next_nodes.
  struct PreparedUpdate {
    Checkpoint checkpoint;
    std::vector<PendingWrite> pending;
  };
  PreparedUpdate prepare_update(const std::optional<Checkpoint>& base, const std::string& thread_id,
                                const stable_vector<ChannelWrite>& writes, const std::string& as_node,
                                const std::vector<PendingWrite>& finished) const;
  // The serialized state of a checkpoint, as runs report it.
  json serialize_checkpoint(const Checkpoint& checkpoint) const;

 private:
  // Holds `thread_id` against runs and other state writes of this engine
  // until the result is dropped; throws std::runtime_error when it is held.
  std::shared_ptr<void> claim_thread(const std::string& thread_id) const;

  friend class exec::Run;  // one run of this engine, made by Impl::execute
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnel::graph
