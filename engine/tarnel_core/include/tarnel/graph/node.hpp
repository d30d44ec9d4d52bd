// The engine's node interface: everything a graph runs is a GraphNode.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tarnel/values/node_result.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

class GraphState;   // read-only view of the channels as of the step's start
class RunContext;   // per-run dispatch metadata
struct GraphEvent;  // a streamed notice

using GraphEventSink = std::function<void(const GraphEvent&)>;

// The per-call input of a node: references valid for the duration of one
// run() call only.
struct NodeInput {
  const GraphState& state;
  const RunContext& ctx;
  const GraphEventSink* stream = nullptr;  // set in streamed runs
  std::string_view task_path;              // "<step>/<index>/<node>"
  // The task as stream events name it: task_path, under the enclosing
  // task's name in a nested run (RunConfig::enclosing_task); empty means
  // task_path.
  std::string_view stream_task_id;
  std::int32_t attempt = 1;                // 1 for the first, retries count on
  const json* send_input = nullptr;        // a Send task's input; null for a task an edge routed
  // A node that runs a nested run (a subgraph) records where that run stands
  // in `child_at` ({"thread", "checkpoint"}), and an interrupt checkpoint of
  // the task's step keeps it (metadata "children"). When the step is resumed
  // from that checkpoint (or a fork of it), `child_from` is what the task
  // recorded, or a null value when the checkpoint predates the record;
  // otherwise it is null.
  const json* child_from = nullptr;
  json* child_at = nullptr;
};

// The task as stream events name it ("task_id").
inline std::string_view event_task_id(const NodeInput& input) {
  return input.stream_task_id.empty() ? input.task_path : input.stream_task_id;
}

// Thrown by a node that needs a human: the run stops with an interrupt and
// can be resumed with a value.
class NodeInterrupt : public std::runtime_error {
 public:
  NodeInterrupt(std::string reason, json value)
      : std::runtime_error(reason.empty() ? std::string("node interrupt") : reason),
        reason_(std::move(reason)),
        value_(std::move(value)) {}
  const std::string& reason() const noexcept { return reason_; }
  const json& value() const noexcept { return value_; }
  // Set when a tool gate asked for the interrupt: the call it stopped
  // ({"id", "name", "arguments"}), reported beside the reason and value.
  const json& tool_call() const noexcept { return tool_call_; }
  void set_tool_call(json call) { tool_call_ = std::move(call); }
  // With a gate's question: the answers its earlier questions about the same
  // batch were given ({call id: gate_answer(...)}), which the resume
  // answering this one hands back with it.
  const json& tool_answers() const noexcept { return tool_answers_; }
  void set_tool_answers(json answers) { tool_answers_ = std::move(answers); }

 private:
  std::string reason_;
  json value_;
  json tool_call_;
  json tool_answers_;
};

// One answer to a gate's question about a call of a batch, kept with the
// call as the question showed it ({"id", "name", "arguments"}; null when
// that was not recorded): {"answer", "call"}. The answer belongs to that
// call: once an edit changes the call's name or arguments it no longer
// applies, and the gate asks about the call again.
inline json gate_answer(json answer, json shown) {
  json kept = json::object();
  kept["answer"] = std::move(answer);
  kept["call"] = std::move(shown);
  return kept;
}

// Thrown by a node whose failure must not be retried (a failing tool gate):
// the run fails at once with `inner`, the original error.
class NonRetryableNodeError : public std::runtime_error {
 public:
  explicit NonRetryableNodeError(std::exception_ptr inner)
      : std::runtime_error("non-retryable node failure"), inner_(std::move(inner)) {}
  const std::exception_ptr& inner() const noexcept { return inner_; }

 private:
  std::exception_ptr inner_;
};

class GraphNode {
 public:
  GraphNode() = default;
  virtual ~GraphNode();
  GraphNode(const GraphNode&) = delete;
  GraphNode& operator=(const GraphNode&) = delete;

  // Lazy: nothing runs until the returned coroutine is awaited.
  virtual asio::awaitable<NodeResult> run(NodeInput input) = 0;
  virtual std::string get_name() const = 0;
  // The refusal (ReplayIneligible, its message) a model call of this node
  // would meet over `state` because the history lost native replay data the
  // provider needs; none when the call would go out or the node calls no
  // model. Encodes only: nothing is sent.
  virtual std::optional<std::string> lost_history_refusal(const GraphState& state) const;
  // True when the graph's edges alone route the run after this node: its
  // results never carry a Command or Sends. False unless the node's type
  // says so, since a node written by the user may return either.
  virtual bool routed_by_edges() const;
};

}  // namespace tarnel::graph
