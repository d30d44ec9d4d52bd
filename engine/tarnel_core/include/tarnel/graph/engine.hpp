// The compiled graph runtime: a super-step executor over channels.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/graph/checkpoint.hpp"
#include "tarnel/graph/events.hpp"
#include "tarnel/graph/node.hpp"
#include "tarnel/graph/run.hpp"
#include "tarnel/graph/state.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

// (current, update) -> new value.
using ExecReducer = std::function<json(const json&, const json&)>;
// (post-apply state, parameters) -> route label.
using ExecCondition = std::function<std::string(const GraphState&, const json&)>;

struct ExecChannel {
  std::string name;
  json default_value;
  ExecReducer reducer;  // empty: overwrite
};

struct ExecNode {
  std::string name;
  std::unique_ptr<GraphNode> node;
  std::optional<RetryPolicy> retry;
};

struct ExecEdge {
  std::vector<std::string> from;  // two or more sources: a barrier
  std::string to;
};

struct ExecConditionalEdge {
  std::string from;
  std::string condition;
  ExecCondition fn;
  json params = json::object();
  std::vector<std::pair<std::string, std::string>> routes;  // label -> target
};

// What the executor runs: a validated graph with its nodes instantiated.
struct ExecGraph {
  std::string name;
  std::vector<ExecChannel> channels;
  std::vector<ExecNode> nodes;
  std::vector<ExecEdge> edges;
  std::vector<ExecConditionalEdge> conditional_edges;
  std::set<std::string> interrupt_before;
  std::set<std::string> interrupt_after;
  std::optional<RetryPolicy> retry;
};

class GraphEngine {
 public:
  explicit GraphEngine(ExecGraph graph, std::shared_ptr<CheckpointStore> store = nullptr);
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

  const ExecGraph& graph() const;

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
