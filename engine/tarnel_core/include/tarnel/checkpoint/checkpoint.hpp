// Checkpoints and pending writes: the persisted state of one graph thread.
//
// Both are plain value records. Stores copy what they keep; nothing a caller
// does to a record after a store call changes what the store holds.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/values/channel_value.hpp"
#include "tarnel/values/node_result.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

// The point of a run at which a checkpoint was taken.
enum class CheckpointPhase : std::int32_t {
  Before = 0,         // stopped before a step (interrupt_before)
  After = 1,          // stopped after a step was applied (interrupt_after)
  Completed = 2,      // the input step or an applied step
  NodeInterrupt = 3,  // a node or the tool gate asked for a human
  Updated = 4,        // written by update_state
};

// The phase's name as state queries and hook events spell it.
const char* checkpoint_phase_name(CheckpointPhase phase);

// Newest record layout this engine writes and reads; stores refuse higher.
inline constexpr std::uint32_t kCheckpointSchemaVersion = 4;

// Engine-side data that travels with a checkpoint kept in memory (typed
// message captures, provider outcomes). Defined by the executor; durable
// stores write JSON only and keep this in the process (NativeCheckpointMemo).
struct CheckpointNativeState;
struct CheckpointTypedCapture;

// One channel's value as the run that made the checkpoint holds it.
struct SharedChannel {
  std::string name;
  ChannelValue value;
};
using SharedChannels = std::vector<SharedChannel>;

struct Checkpoint {
  std::string id;
  std::string thread_id;
  json channel_values;
  // The same values sharing structure with the run (a grown list is a chain
  // of chunks), in state order, so that an engine store keeps or writes what
  // changed instead of the whole JSON form. When set it is authoritative:
  // channel_values is then null or the same values, and whoever assigns
  // channel_values drops it. values_json() reads either.
  std::shared_ptr<const SharedChannels> shared_values;
  json channel_versions;
  std::string parent_id;
  std::string current_node;
  std::vector<std::string> next_nodes;
  CheckpointPhase interrupt_phase = CheckpointPhase::Completed;
  std::map<std::string, std::set<std::string>> barrier_state;
  // {"source": input|loop|interrupt|update|fork|resume, "writes": {node:
  // [channels]}, "run_id"?, "stop"?, "native_ref"?}
  json metadata;
  std::shared_ptr<const CheckpointTypedCapture> typed_capture;
  std::shared_ptr<const CheckpointNativeState> native_state;
  std::int64_t step = 0;
  std::int64_t timestamp = 0;  // Unix milliseconds
  std::uint32_t schema_version = kCheckpointSchemaVersion;

  // The channel values as JSON, made from shared_values when channel_values
  // was left out.
  json values_json() const;

  // 32 lower-case hex digits: 48-bit Unix ms, 16-bit counter, 64 random
  // bits. Ids sort by creation within a process and are globally unique, so
  // a checkpoint can be found by id alone.
  static std::string generate_id();
};

// The output of one task that a store keeps under (thread, parent
// checkpoint, task id) until its step commits, so that a resume re-runs only
// the interrupted tasks.
struct PendingWrite {
  std::string task_id;    // pending_task_id(parent, task_path)
  std::string task_path;  // "<step>/<index>/<node>"
  std::string node_name;
  json writes;   // [{"channel", "value", "mode"}]
  json command;  // null or {"goto", "updates": [...]}
  json sends;    // [{"node", "input"}]
  std::int64_t step = 0;
  std::int64_t timestamp = 0;  // Unix milliseconds
  // The node's result with its typed values, when the write was made in
  // this process; durable stores keep it in the process only.
  std::shared_ptr<const NodeResult> native_result;
};

// "<step>/<index>/<node>".
std::string pending_task_path(std::int64_t step, std::size_t index, std::string_view node);
// The same path written into `out`, reusing its capacity.
void write_pending_task_path(std::string& out, std::int64_t step, std::size_t index, std::string_view node);
// First 32 hex digits of SHA-256(parent_checkpoint_id || task_path).
std::string pending_task_id(std::string_view parent_checkpoint_id, std::string_view task_path);

// JSON forms of a task's output, as pending writes keep them. Mode names are
// "REDUCE" and "OVERWRITE". The readers throw std::invalid_argument on a
// malformed document.
json channel_writes_to_json(const stable_vector<ChannelWrite>& writes);
stable_vector<ChannelWrite> channel_writes_from_json(const json& doc);
json command_to_json(const std::optional<Command>& command);
std::optional<Command> command_from_json(const json& doc);
json sends_to_json(const stable_vector<Send>& sends);
stable_vector<Send> sends_from_json(const json& doc);

// Current Unix time in milliseconds.
std::int64_t unix_millis() noexcept;

}  // namespace tarnel::graph
