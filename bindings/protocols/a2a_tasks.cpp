// Tasks, send parameters and the update events of the `a2a` submodule.
#include "bindings/common/prelude.hpp"
#include "bindings/protocols/a2a_area.hpp"

#include "tarnel/a2a/records.hpp"

namespace tarnel::pybind {
namespace {

namespace a2a = tarnel::a2a;

// The id is inserted unquoted, and the state is spelled by task_state_to_string, not by the Python
// enum name.
std::string task_repr(const a2a::Task& task) {
  return "<a2a.Task id=" + task.id + " state=" + a2a::task_state_to_string(task.status.state) + ">";
}

void register_task(py::module_& sub) {
  py::class_<a2a::TaskStatus> status(sub, "TaskStatus");
  status.def(py::init<>());
  status.def_property("state", enum_getter(&a2a::TaskStatus::state), enum_setter(&a2a::TaskStatus::state));
  def_copied(status, "timestamp", &a2a::TaskStatus::timestamp);
  def_copied(status, "message", &a2a::TaskStatus::message);

  py::class_<a2a::Task> task(sub, "Task", "Native task result with status, artifacts and full message history.");
  task.def(py::init<>());
  def_string(task, "id", &a2a::Task::id);
  def_string(task, "context_id", &a2a::Task::context_id);
  // state is a read-only shortcut to status.state; to change the state, assign through status.
  task.def_property_readonly("state", [](const a2a::Task& t) { return t.status.state; });
  // status is a live view of the task's own TaskStatus, so task.status.state = TaskState.Working
  // changes the task in place, and the view keeps the task alive. Assigning a whole TaskStatus
  // copies it in.
  def_bound(task, "status", &a2a::Task::status);
  // history and artifacts return copies; mutating the returned list does not touch the task, so
  // updates need a whole-list assignment.
  def_copied(task, "history", &a2a::Task::history);
  def_copied(task, "artifacts", &a2a::Task::artifacts);
  def_json(task, "metadata", &a2a::Task::metadata);
  task.def("__repr__", &task_repr);
}

void register_send_params(py::module_& sub) {
  // Every configuration field is copied in and out, so each must be assigned as a whole value.
  py::class_<a2a::MessageSendConfiguration> config(sub, "MessageSendConfiguration");
  config.def(py::init<>());
  def_copied(config, "accepted_output_modes", &a2a::MessageSendConfiguration::accepted_output_modes);
  def_copied(config, "blocking", &a2a::MessageSendConfiguration::blocking);
  def_copied(config, "history_length", &a2a::MessageSendConfiguration::history_length);

  py::class_<a2a::MessageSendParams> params(sub, "MessageSendParams");
  params.def(py::init<>());
  // message is bound, so params.message.parts = [...] edits the message stored in the params.
  // configuration is copied, so a change made on the returned configuration does not persist until
  // the whole configuration is assigned back.
  def_bound(params, "message", &a2a::MessageSendParams::message);
  def_copied(params, "configuration", &a2a::MessageSendParams::configuration);
  def_json(params, "metadata", &a2a::MessageSendParams::metadata);
}

void register_events(py::module_& sub) {
  // Neither event class binds a constructor, and all their fields are read-only copies, so these
  // events are only received from the client, never built or edited.
  py::class_<a2a::TaskStatusUpdateEvent> status(sub, "TaskStatusUpdateEvent");
  def_copied_readonly(status, "task_id", &a2a::TaskStatusUpdateEvent::task_id);
  def_copied_readonly(status, "context_id", &a2a::TaskStatusUpdateEvent::context_id);
  def_copied_readonly(status, "final", &a2a::TaskStatusUpdateEvent::final);
  def_copied_readonly(status, "status", &a2a::TaskStatusUpdateEvent::status);
  status.def_property_readonly("metadata", json_property_getter(&a2a::TaskStatusUpdateEvent::metadata));

  py::class_<a2a::TaskArtifactUpdateEvent> artifact(sub, "TaskArtifactUpdateEvent");
  def_copied_readonly(artifact, "task_id", &a2a::TaskArtifactUpdateEvent::task_id);
  def_copied_readonly(artifact, "context_id", &a2a::TaskArtifactUpdateEvent::context_id);
  def_copied_readonly(artifact, "append", &a2a::TaskArtifactUpdateEvent::append);
  def_copied_readonly(artifact, "last_chunk", &a2a::TaskArtifactUpdateEvent::last_chunk);
  def_copied_readonly(artifact, "artifact", &a2a::TaskArtifactUpdateEvent::artifact);
  artifact.def_property_readonly("metadata", json_property_getter(&a2a::TaskArtifactUpdateEvent::metadata));
}

}  // namespace

// Tasks hold messages and artifacts, which init_a2a registers earlier, and the events then refer
// to the task status and artifact types registered just before them.
void register_a2a_tasks(py::module_& sub) {
  register_task(sub);
  register_send_params(sub);
  register_events(sub);
}

}  // namespace tarnel::pybind
