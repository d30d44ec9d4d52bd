// The A2A message model: parts, messages, artifacts, tasks, send parameters
// and the events of a streamed task. Plain values; the client maps them to
// and from both wire dialects (0.3 and 1.0).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnel/json.hpp"

namespace tarnel::a2a {

// A JSON-RPC error answered by the agent.
class A2ARpcError : public std::runtime_error {
 public:
  A2ARpcError(const std::string& message, std::int32_t code) : std::runtime_error(message), code_(code) {}
  std::int32_t code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

enum class WireDialect : std::int32_t { V0_3 = 0, V1_0 = 1 };

enum class TaskState : std::int32_t {
  Submitted = 0,
  Working = 1,
  InputRequired = 2,
  Completed = 3,
  Canceled = 4,
  Failed = 5,
  Rejected = 6,
  AuthRequired = 7,
  Unknown = 8,
};

enum class Role : std::int32_t { User = 0, Agent = 1 };

// The 0.3 wire names: "submitted", "input-required", "canceled", "unknown", ...
std::string task_state_to_string(TaskState state);
// Terminal states and the interrupted ones (input or auth required): no
// further event follows them in a stream.
bool ends_stream(TaskState state) noexcept;

// One fragment. `kind` is "text", "file" or "data"; a file keeps the 0.3
// object shape (`uri` or `bytes`, `name`, `mimeType`) in both dialects.
struct Part {
  std::string kind = "text";
  std::string text;
  tarnel::json file;
  tarnel::json data;
  tarnel::json metadata;
  std::string media_type;

  static Part text_part(std::string text);
};

struct Message {
  std::string message_id;  // empty: a new id is made when it is sent
  Role role = Role::User;
  std::vector<Part> parts;
  std::optional<std::string> task_id;
  std::optional<std::string> context_id;
  std::vector<std::string> reference_task_ids;
  std::vector<std::string> extensions;
  tarnel::json metadata;
};

struct Artifact {
  std::string artifact_id;
  std::vector<Part> parts;
  std::optional<std::string> name;
  std::optional<std::string> description;
  tarnel::json metadata;
};

struct TaskStatus {
  TaskState state = TaskState::Submitted;
  std::optional<Message> message;
  std::optional<std::string> timestamp;
};

struct Task {
  std::string id;
  std::string context_id;
  TaskStatus status;
  std::vector<Artifact> artifacts;
  std::vector<Message> history;
  tarnel::json metadata;
};

struct MessageSendConfiguration {
  std::vector<std::string> accepted_output_modes;
  std::optional<bool> blocking;
  std::optional<std::int32_t> history_length;
};

struct MessageSendParams {
  Message message;
  std::optional<MessageSendConfiguration> configuration;
  tarnel::json metadata;
};

struct TaskStatusUpdateEvent {
  std::string task_id;
  std::string context_id;
  TaskStatus status;
  bool final = false;
  tarnel::json metadata;
};

struct TaskArtifactUpdateEvent {
  std::string task_id;
  std::string context_id;
  Artifact artifact;
  bool append = false;
  bool last_chunk = false;
  tarnel::json metadata;
};

struct StreamEvent {
  enum class Type : std::int32_t { StatusUpdate = 0, ArtifactUpdate = 1, Task = 2 };

  Type type = Type::Task;
  std::optional<TaskStatusUpdateEvent> status_update;
  std::optional<TaskArtifactUpdateEvent> artifact_update;
  std::optional<Task> task;

  // The last event of its stream: a final status update, or a task in a
  // state that ends the stream.
  bool is_final() const noexcept;
};

struct AgentInterface {
  std::string url;
  std::string protocol_binding;
  std::string protocol_version;
  std::string tenant;
};

struct AgentCard {
  std::string name;
  std::string description;
  std::string url;
  std::string version;
  std::string protocol_version;
  std::string preferred_transport;
  std::vector<std::string> default_input_modes;
  std::vector<std::string> default_output_modes;
  bool streaming = false;
  bool push_notifications = false;
  bool extended_card = false;
  bool supports_authenticated_extended = false;
  std::vector<AgentInterface> supported_interfaces;
  std::vector<std::string> skills;  // skill ids
  tarnel::json raw;                 // the card as received
};

}  // namespace tarnel::a2a
