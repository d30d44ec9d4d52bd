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

#include "tarnel/graph/checkpoint_store.hpp"
#include "tarnel/graph/events.hpp"
#include "tarnel/graph/node.hpp"
#include "tarnel/graph/run.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/graph/topology.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

class Store;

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
  RunResult run_stream(const RunConfig& config, GraphEventSink sink);
  RunResult resume(const std::string& thread_id, json resume_value, GraphEventSink sink);
  RunResult resume_from(RunConfig config, const std::string& checkpoint_id, json resume_value, GraphEventSink sink,
                        RunMetadata metadata, RunResources resources);

  // The same runs as coroutines, for hosts that drive their own executor.
  asio::awaitable<RunResult> run_async(RunConfig config, RunMetadata metadata, GraphEventSink sink);
  asio::awaitable<RunResult> resume_async(RunConfig config, std::string checkpoint_id, json resume_value,
                                          GraphEventSink sink, RunMetadata metadata);

  // Settings. Resizing the pool while a run is in progress throws.
  void set_worker_count(std::size_t n);
  void set_worker_count_auto();
  std::size_t worker_count() const;
  void set_retry_policy(const RetryPolicy& policy);
  void set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy);

  void set_checkpoint_store(std::shared_ptr<CheckpointStore> store);
  std::shared_ptr<CheckpointStore> get_checkpoint_store() const;
  std::string get_graph_name() const;

  const Topology& topology() const;

  // For state operations: a new checkpoint (phase Updated, not saved) made
  // by applying `writes` through the reducers to `base` (a fresh state when
  // absent); `as_node` names the node whose successors become next_nodes.
  Checkpoint prepare_update(const std::optional<Checkpoint>& base, const std::string& thread_id,
                            const stable_vector<ChannelWrite>& writes, const std::string& as_node) const;
  // The serialized state of a checkpoint, as runs report it.
  json serialize_checkpoint(const Checkpoint& checkpoint) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnel::graph
