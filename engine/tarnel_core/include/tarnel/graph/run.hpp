// Records that configure a graph run and describe how it ended.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "osk/events.hpp"
#include "osk/model.hpp"
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/graph/events.hpp"
#include "tarnel/graph/retry.hpp"
#include "tarnel/graph/run_output.hpp"
#include "tarnel/json.hpp"
#include "tarnel/values/node_result.hpp"

namespace osk {
class NativeArchive;
}

namespace tarnel {
class UsageAccumulator;
}

namespace tarnel::graph {

class ProviderOutcomes;
class ProviderLoopHistory;

enum class CacheScope : std::int32_t { Execution = 0, Reusable = 1 };

// Monotonic-clock nanoseconds.
using SteadyNanos = std::int64_t;
SteadyNanos steady_now_ns() noexcept;

// What one run keeps of its own provider calls, apart from the records of
// RunConfig that many runs may share: its result reports these.
struct RunAccounts {
  std::shared_ptr<UsageAccumulator> usage;
  std::shared_ptr<ProviderOutcomes> outcomes;
};

struct RunMetadata {
  std::optional<SteadyNanos> deadline;
  std::string trace_id;
  std::string run_id;
  std::string owner_scope;
  std::shared_ptr<CancelToken> budget_cancel_token;
};

// The checkpoint metadata member that keeps a recording run's node writes
// (RunConfig::record_node_writes), in the form pending writes keep them.
inline constexpr const char* kNodeWritesKey = "node_writes";
// The member of an update_state checkpoint made without `as_node` over a
// stopped step that keeps where its nested runs stand (kChildrenKey): what
// the edits made over that step wrote, {"writes": [...], "before": {channel:
// its value before the first of them}}, the writes in the form pending writes
// keep them. A resume gives the writes to the children it continues
// (RunConfig::edits), whose results then land on top of them.
inline constexpr const char* kEditsKey = "edits";
// The interrupt checkpoint's member that keeps where each task's nested run
// stood: [{"index", "thread", "checkpoint"}] (NodeInput::child_at).
inline constexpr const char* kChildrenKey = "children";
// The interrupt checkpoint's member that names the question the run
// reported: {"index": the asking task's index, "tool_call_id"?: the call a
// tool gate asked about (also through a subgraph node), "tool_call"?: that
// call as the question showed it, "tool_answers"?: {call id: answer} given
// to the gate's earlier questions about the same batch, "answered_calls"?:
// {call id: the call as its question showed it}}. A resume's answer reaches
// that task (and call) only, and a gate's answer is never a user turn.
inline constexpr const char* kQuestionKey = "question";
// An update's member naming the step it was made over, when that step had
// stopped part-way: {"phase": "NodeInterrupt"|"Before", "node"}. Resuming the
// update goes on with that step as it stood.
inline constexpr const char* kStoppedStepKey = "stopped_step";
// The last checkpoint a run saved before it stopped at its step limit
// ("StepLimit"): a stop a resume value may answer, as it answers a question.
inline constexpr const char* kPausedKey = "paused";
// Resume answers waiting for the tool round they were given during to close
// before they join the messages channel: [text, ...].
inline constexpr const char* kHeldAnswersKey = "held_answers";
// How many of the leading held answers already passed the MessageAdmitted
// hooks: they are not judged again, neither when a later resume takes them
// nor when they join the channel.
inline constexpr const char* kHeldAdmittedKey = "held_answers_admitted";

struct RunConfig {
  std::string thread_id;
  json input = json::object();
  std::int32_t max_steps = 50;
  StreamMode stream_mode = StreamMode::ALL;
  // Replaces the "messages" channel when present (present-but-empty too).
  std::optional<std::vector<osk::Message>> provider_messages;
  // When set, each checkpoint's typed capture of the graph's conversation
  // channel (Topology::conversation_channel) is also saved here (binding =
  // thread id) and its reference kept in the metadata as "native_ref".
  std::shared_ptr<osk::NativeArchive> native_history_archive;
  osk::EventSink on_provider_event;
  std::shared_ptr<ProviderOutcomes> provider_outcomes;
  std::shared_ptr<ProviderLoopHistory> provider_loop_history;
  std::shared_ptr<CancelToken> cancel_token;
  std::shared_ptr<UsageAccumulator> usage;
  // Engine-internal, never set by hosts: the own records of the runs a
  // nested run is part of, which its calls count in too.
  std::vector<RunAccounts> enclosing_accounts;
  std::uint64_t model_token_budget = 0;
  std::shared_ptr<void> runtime_extension;  // engine-internal, never set by hosts
  bool resume_if_exists = false;
  // Engine-internal, never set by hosts: the run keeps the writes its nodes
  // make (RunResult::node_writes), and each checkpoint it stops at (an
  // interrupt, its last) keeps them as metadata "node_writes", which a run
  // resumed from that checkpoint continues.
  bool record_node_writes = false;
  // Engine-internal, never set by hosts: the enclosing task of a nested run,
  // as its events name it. The nested run's events name their tasks
  // "<enclosing_task>/<path>", so the tasks of children running side by
  // side (a node's Send tasks) stay apart.
  std::string enclosing_task;
  // Engine-internal, never set by hosts: for a nested run, the first thread
  // of its thread's family (kSubgraphOfKey), which its checkpoints record.
  std::string subgraph_of;
  // Engine-internal, never set by hosts: the nested run is part of a branch
  // from an older checkpoint (RunContext::branch).
  bool branch = false;
  // Engine-internal, never set by hosts: for a nested run resumed where it
  // stopped, the writes of the enclosing run's edits of its stopped step
  // (kEditsKey), applied to the resumed state as its input's would be, before
  // its remaining steps run. Null: none.
  json edits;
};

// Extra resources of a resume; none are needed by the executor yet.
struct RunResources {};

enum class RunStatus : std::int32_t { Completed = 0, Interrupted = 1, StepLimit = 2, SafePoint = 3 };

struct RunResult {
  RunOutput output;
  bool interrupted = false;
  std::string interrupt_node;
  json interrupt_value;
  std::string checkpoint_id;
  std::vector<std::string> execution_trace;
  osk::Usage usage;
  // The typed capture of the graph's conversation channel at the run's end.
  std::vector<osk::Message> native_messages;
  std::vector<osk::SharedOutcome> provider_outcomes;
  // With RunConfig::record_node_writes: the writes the graph's nodes made, in
  // the order they were applied, since the run began (a resumed run: since
  // the run that made the checkpoint it resumes began).
  stable_vector<ChannelWrite> node_writes;
};

// A node that failed for good, after every attempt its retry policy allowed.
class NodeExecutionError : public std::runtime_error {
 public:
  NodeExecutionError(std::string node, std::int32_t attempts, std::exception_ptr inner);
  const std::string& node_name() const noexcept { return node_; }
  std::int32_t attempts() const noexcept { return attempts_; }
  const std::exception_ptr& inner() const noexcept { return inner_; }

 private:
  std::string node_;
  std::int32_t attempts_;
  std::exception_ptr inner_;
};

// The executor's own errors (bad route, unknown target, undeclared channel):
// never retried, they fail the run at once.
class GraphRuntimeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Thrown by a node that must not spend more of the run (the run deadline
// passed, the token budget or the budget cancel token says stop): the step is
// abandoned and the run ends resumable with status SafePoint.
class SafePointReached : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace tarnel::graph
