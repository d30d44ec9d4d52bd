/*
 * Gives A2A task states their wire text, decides which states close an event stream, builds text
 * parts, and uses those rules to tell whether a stream event is the last one.
 */
#include "tarnel/a2a/records.hpp"

#include <utility>

namespace tarnel::a2a {

// Unknown and any value outside the enum both give "unknown".
std::string task_state_to_string(TaskState state) {
  switch (state) {
    case TaskState::Submitted: return "submitted";
    case TaskState::Working: return "working";
    case TaskState::InputRequired: return "input-required";
    case TaskState::Completed: return "completed";
    case TaskState::Canceled: return "canceled";
    case TaskState::Failed: return "failed";
    case TaskState::Rejected: return "rejected";
    case TaskState::AuthRequired: return "auth-required";
    case TaskState::Unknown: break;
  }
  return "unknown";
}

// Besides the terminal states, InputRequired and AuthRequired also end a stream; Submitted,
// Working and Unknown do not.
bool ends_stream(TaskState state) noexcept {
  switch (state) {
    case TaskState::Completed:
    case TaskState::Canceled:
    case TaskState::Failed:
    case TaskState::Rejected:
    case TaskState::InputRequired:
    case TaskState::AuthRequired:
      return true;
    default:
      return false;
  }
}

Part Part::text_part(std::string text) {
  Part part;
  part.kind = "text";
  part.text = std::move(text);
  return part;
}

// A status update ends the stream only when its own final flag is set. A task ends it by its
// state, through ends_stream. An artifact update never does. A missing payload gives false.
bool StreamEvent::is_final() const noexcept {
  switch (type) {
    case Type::StatusUpdate: return status_update && status_update->final;
    case Type::Task: return task && ends_stream(task->status.state);
    case Type::ArtifactUpdate: break;
  }
  return false;
}

}  // namespace tarnel::a2a
