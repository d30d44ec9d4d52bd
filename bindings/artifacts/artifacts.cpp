// Generated-artifact values and the artifact provider's synchronous bridge.
#include "bindings/common/prelude.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bindings/provider/record_fields.hpp"
#include "tarnel/artifacts/provider.hpp"
#include "tarnel/artifacts/records.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::Artifact;
using tarnel::ArtifactEvent;
using tarnel::ArtifactEventKind;
using tarnel::ArtifactExecutionMode;
using tarnel::ArtifactOperation;
using tarnel::ArtifactOperationStatus;
using tarnel::ArtifactPollPolicy;
using tarnel::ArtifactProvider;
using tarnel::ArtifactRequest;

// A field read as a new Python value and written by converting the value.
template <class C, class... Opts, class T>
void def_value_field(py::class_<C, Opts...>& cl, const char* name, T C::*field) {
  // The getter returns the field by value, so Python receives a converted copy. The setter
  // converts first and only then moves into the field, so a value that fails to convert raises
  // before the record changes.
  cl.def_property(
      name, [field](const C& c) { return c.*field; }, [field](C& c, T value) { c.*field = std::move(value); });
}

// Each read builds a new Python object through json_to_py, so editing the returned dict or list in
// place leaves the record unchanged. Only assigning the property stores a change.
template <class C, class... Opts>
void def_json_field(py::class_<C, Opts...>& cl, const char* name, tarnel::json C::*field) {
  cl.def_property(name, json_property_getter(field), json_property_setter(field));
}

// A stored artifact read as the object of its own cell. The object also keeps
// the owner alive, but it stays valid on its own: once the owner replaces or
// clears the artifact, the object keeps the detached one.
py::object artifact_view(const std::shared_ptr<Artifact>& cell, py::handle owner) {
  // The Python object shares ownership of the cell through the shared holder. This shared
  // ownership, not the owner, is what keeps the artifact valid.
  py::object view = py::cast(cell);
  // Ties the owner's lifetime to the view, so the owner lives at least as long as any artifact
  // object read from it.
  py::detail::keep_alive_impl(view, owner);
  return view;
}

void register_enums(py::module_& m) {
  // The docstring is the given sentence alone, without the member list.
  py::options options;
  options.disable_enum_members_docstring();
  py::enum_<ArtifactExecutionMode>(m, "ArtifactExecutionMode", "How a generated-artifact provider delivers its result.")
      .value("OneShot", ArtifactExecutionMode::OneShot)
      .value("Stream", ArtifactExecutionMode::Stream)
      .value("LongRunning", ArtifactExecutionMode::LongRunning);
  py::enum_<ArtifactOperationStatus>(m, "ArtifactOperationStatus",
                                     "Provider-neutral lifecycle state of a generated-artifact operation.")
      .value("Queued", ArtifactOperationStatus::Queued)
      .value("Running", ArtifactOperationStatus::Running)
      .value("Succeeded", ArtifactOperationStatus::Succeeded)
      .value("Failed", ArtifactOperationStatus::Failed)
      .value("Cancelled", ArtifactOperationStatus::Cancelled)
      .value("TimedOut", ArtifactOperationStatus::TimedOut);
  py::enum_<ArtifactEventKind>(m, "ArtifactEventKind", "Incremental event kind emitted by a streaming artifact provider.")
      .value("Progress", ArtifactEventKind::Progress)
      .value("Artifact", ArtifactEventKind::Artifact)
      .value("State", ArtifactEventKind::State);
}

void register_artifact(py::module_& m) {
  // Shared holder: objects of stored artifacts share the artifact's cell.
  py::class_<Artifact, std::shared_ptr<Artifact>> cl(m, "Artifact",
                                                      "Durable reference to generated content. Bytes remain at `uri`.");
  cl.def(py::init<>());
  // Keyword constructor in which every argument is optional. Metadata passes through py_to_json,
  // so a value nested deeper than the JSON depth limit raises RecursionError.
  cl.def(py::init([](std::string identity, std::string uri, std::string media_type, std::uint64_t size_bytes,
                     py::handle metadata) {
           // Built as a shared pointer because the class's holder is std::shared_ptr, so the
           // binding adopts this pointer as the instance's holder.
           auto artifact = std::make_shared<Artifact>();
           artifact->identity = std::move(identity);
           artifact->uri = std::move(uri);
           artifact->media_type = std::move(media_type);
           artifact->size_bytes = size_bytes;
           artifact->metadata = py_to_json(metadata);
           return artifact;
         }),
         py::arg("identity") = "", py::arg("uri") = "", py::arg("media_type") = "", py::arg("size_bytes") = 0,
         py::arg("metadata") = py::dict());
  def_value_field(cl, "identity", &Artifact::identity);
  def_value_field(cl, "uri", &Artifact::uri);
  def_value_field(cl, "media_type", &Artifact::media_type);
  def_value_field(cl, "size_bytes", &Artifact::size_bytes);
  def_json_field(cl, "metadata", &Artifact::metadata);
}

void register_event(py::module_& m) {
  py::class_<ArtifactEvent> cl(m, "ArtifactEvent", "One ordered streaming artifact event.");
  cl.def(py::init<>());
  // Enumeration fields here are plain copies: reading event.kind and later assigning a new kind
  // does not change the value already read, unlike the views made by enum_getter.
  def_value_field(cl, "kind", &ArtifactEvent::kind);
  def_value_field(cl, "operation_id", &ArtifactEvent::operation_id);
  def_value_field(cl, "sequence", &ArtifactEvent::sequence);
  cl.def_property(
      "artifact",
      [](py::handle self) -> py::object {
        const auto& event = self.cast<const ArtifactEvent&>();
        // An empty artifact slot reads as None.
        if (!event.artifact) return py::none();
        return artifact_view(event.artifact.cell(), self);
      },
      [](ArtifactEvent& event, const Artifact* artifact) {
        if (artifact)
          event.artifact = *artifact;
        else
          event.artifact.reset();
      });
  def_json_field(cl, "data", &ArtifactEvent::data);
}

void register_poll_policy(py::module_& m) {
  py::class_<ArtifactPollPolicy> cl(m, "ArtifactPollPolicy",
                                    "Bounded polling policy for one long-running artifact request.");
  cl.def(py::init<>());
  // The interval is given as a whole number of milliseconds and stored as a std::chrono duration.
  cl.def(py::init([](std::uint32_t max_attempts, std::int64_t interval_ms) {
           ArtifactPollPolicy policy;
           policy.max_attempts = max_attempts;
           policy.interval = std::chrono::milliseconds(interval_ms);
           return policy;
         }),
         py::arg("max_attempts") = 60, py::arg("interval_ms") = 1000);
  def_value_field(cl, "max_attempts", &ArtifactPollPolicy::max_attempts);
  // Exposed under the name interval_ms to match the constructor's argument.
  def_count_field(cl, "interval_ms", &ArtifactPollPolicy::interval);
}

void register_request(py::module_& m) {
  py::class_<ArtifactRequest> cl(
      m, "ArtifactRequest", "Owned request envelope for a one-shot, streaming, or long-running artifact operation.");
  cl.def(py::init<>());
  // Poll is taken as a pointer so that None reaches require_value as nullptr rather than being
  // rejected by the binding's cast.
  cl.def(py::init([](std::string operation, py::handle input, ArtifactExecutionMode mode, std::string idempotency_key,
                     const ArtifactPollPolicy* poll) {
           ArtifactRequest request;
           request.operation = std::move(operation);
           request.input = py_to_json(input);
           request.mode = mode;
           request.idempotency_key = std::move(idempotency_key);
           request.poll = require_value(poll);
           return request;
         }),
         py::arg("operation") = "", py::arg("input") = py::dict(), py::arg("mode") = ArtifactExecutionMode::OneShot,
         py::arg("idempotency_key") = "", py::arg("poll") = ArtifactPollPolicy{});
  def_value_field(cl, "operation", &ArtifactRequest::operation);
  def_json_field(cl, "input", &ArtifactRequest::input);
  def_value_field(cl, "idempotency_key", &ArtifactRequest::idempotency_key);
  def_value_field(cl, "mode", &ArtifactRequest::mode);
  def_embedded_field(cl, "poll", &ArtifactRequest::poll);
  def_value_field(cl, "cancel_token", &ArtifactRequest::cancel_token);
}

void register_operation(py::module_& m) {
  py::class_<ArtifactOperation> cl(m, "ArtifactOperation", "Latest or terminal result of a generated-artifact operation.");
  cl.def(py::init<>());
  def_value_field(cl, "id", &ArtifactOperation::id);
  def_value_field(cl, "status", &ArtifactOperation::status);
  cl.def_property(
      "artifacts",
      [](py::handle self) {
        const auto& operation = self.cast<const ArtifactOperation&>();
        py::list views;
        for (std::size_t i = 0; i < operation.artifacts.size(); ++i)
          views.append(artifact_view(operation.artifacts.node(i), self));
        return views;
      },
      [](ArtifactOperation& operation, const std::vector<Artifact>& artifacts) {
        operation.artifacts = tarnel::stable_vector<Artifact>(artifacts.begin(), artifacts.end());
      });
  def_json_field(cl, "output", &ArtifactOperation::output);
  def_value_field(cl, "error_code", &ArtifactOperation::error_code);
  def_value_field(cl, "error_message", &ArtifactOperation::error_message);
  // Read-only: computed by the operation's own methods from its current status on each access.
  cl.def_property_readonly("terminal", &ArtifactOperation::terminal);
  cl.def_property_readonly("succeeded", &ArtifactOperation::succeeded);
  cl.def_property_readonly("failed", &ArtifactOperation::failed);
}

void register_provider(py::module_& m) {
  // Shared holder: the engine component that supplies a provider may keep
  // using it.
  py::class_<ArtifactProvider, std::shared_ptr<ArtifactProvider>> cl(
      m, "ArtifactProvider",
      "Asynchronous-native artifact-provider interface of the engine. Concrete provider adapters own their "
      "transport; this binding exposes their synchronous bridge when another engine component supplies a provider.");
  cl.def("get_name", [](const ArtifactProvider& provider) { return provider.name(); });
  cl.def(
      "execute",
      [](ArtifactProvider& provider, const ArtifactRequest* request) {
        // The engine works on its own copy from here on, so other threads may
        // change the Python request meanwhile; only the token stays shared.
        ArtifactRequest copy = require_value(request);
        ArtifactOperation operation;
        {
          // The interpreter lock is released only around the provider call, after the request has
          // been copied while the lock was still held.
          gil_release unlocked;
          operation = provider.execute(std::move(copy), {});
        }
        // Returned by value, so Python receives a new ArtifactOperation object.
        return operation;
      },
      py::arg("request"));
}

}  // namespace

// Order matters. Enumerations and ArtifactPollPolicy must be registered before register_request,
// whose default arguments are cast to Python objects at definition time and would fail for
// unregistered types.
void init_artifacts(py::module_& m) {
  register_enums(m);
  register_artifact(m);
  register_event(m);
  register_poll_policy(m);
  register_request(m);
  register_operation(m);
  register_provider(m);
}

}  // namespace tarnel::pybind
