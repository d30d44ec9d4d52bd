// Tool execution policy: ToolConcurrency, ToolExecutionPolicy, the shared
// ToolExecutionPolicyRegistry and the ToolExecutionController over it.
#include "bindings/common/prelude.hpp"
#include "bindings/graph/tool_area.hpp"

#include "tarnel/tools/tool_policy.hpp"

namespace tarnel::pybind {

using tarnel::ToolConcurrency;
using tarnel::ToolExecutionController;
using tarnel::ToolExecutionControllerConfig;
using tarnel::ToolExecutionPolicy;
using tarnel::ToolExecutionPolicyRegistry;

namespace {

// None for a policy reaches the caller as the reference-cast RuntimeError;
// taken by reference, the dispatcher would report an overload mismatch.
const ToolExecutionPolicy& policy_arg(const ToolExecutionPolicy* policy) {
  // pybind11 turns std::runtime_error into Python's RuntimeError, and the message is taken from a
  // default reference_cast_error, so Python sees the same text a reference parameter would have
  // produced.
  if (!policy) throw std::runtime_error(py::reference_cast_error().what());
  return *policy;
}

}  // namespace

void register_tool_policy(py::module_& m) {
  py::enum_<ToolConcurrency>(m, "ToolConcurrency", "Host-declared concurrency contract for one named tool.")
      .value("Reentrant", ToolConcurrency::Reentrant)
      .value("KeyedExclusive", ToolConcurrency::KeyedExclusive)
      .value("Exclusive", ToolConcurrency::Exclusive)
      .value("Capacity", ToolConcurrency::Capacity)
      .value("SingleFlight", ToolConcurrency::SingleFlight)
      .value("ExternalLimited", ToolConcurrency::ExternalLimited);

  // Field assignments from Python are plain read-write and are not checked by the binding;
  // validate is the explicit check, exposed for the host to call.
  py::class_<ToolExecutionPolicy, std::shared_ptr<ToolExecutionPolicy>>(
      m, "ToolExecutionPolicy",
      "Host-owned execution policy. The default is keyed-exclusive: repeated calls to one tool serialize until the "
      "host explicitly widens it.")
      .def(py::init<>())
      .def_readwrite("concurrency", &ToolExecutionPolicy::concurrency)
      .def_readwrite("capacity", &ToolExecutionPolicy::capacity)
      .def_readwrite("max_pending", &ToolExecutionPolicy::max_pending)
      .def_readwrite("resource_key_template", &ToolExecutionPolicy::resource_key_template)
      .def("validate", &ToolExecutionPolicy::validate);

  py::class_<ToolExecutionPolicyRegistry, std::shared_ptr<ToolExecutionPolicyRegistry>>(
      m, "ToolExecutionPolicyRegistry", "Thread-safe host-owned policies keyed by exact tool name.")
      .def(py::init<>())
      .def(
          "upsert",
          [](ToolExecutionPolicyRegistry& r, std::string tool_name, const ToolExecutionPolicy* policy) {
            // policy_arg turns a None policy into the RuntimeError described above before upsert
            // is reached.
            r.upsert(std::move(tool_name), policy_arg(policy));
          },
          py::arg("tool_name"), py::arg("policy"), "Replace the host policy for one exact tool name.")
      .def(
          "erase", [](ToolExecutionPolicyRegistry& r, const std::string& tool_name) { r.erase(tool_name); },
          py::arg("tool_name"))
      .def(
          "set_default", [](ToolExecutionPolicyRegistry& r, const ToolExecutionPolicy* policy) { r.set_default(policy_arg(policy)); },
          py::arg("policy"))
      .def(
          "resolve",
          [](const ToolExecutionPolicyRegistry& r, const std::string& tool_name) { return r.resolve(tool_name); },
          py::arg("tool_name"));

  py::class_<ToolExecutionController, std::shared_ptr<ToolExecutionController>>(
      m, "ToolExecutionController",
      "Host-shareable boundary that enforces ToolExecutionPolicyRegistry before every graph tool invocation.")
      .def(py::init([](std::shared_ptr<ToolExecutionPolicyRegistry> policies) {
             // A None registry reaches the config as an empty shared_ptr; one registry object
             // passed to several controllers is shared through that pointer, not copied.
             ToolExecutionControllerConfig config;
             config.policies = std::move(policies);
             return std::make_shared<ToolExecutionController>(std::move(config));
           }),
           py::arg("policies") = py::none(),
           "Create a controller. Pass one registry to share resource limits across engines.")
      .def_property_readonly("policies", &ToolExecutionController::policies);
}

}  // namespace tarnel::pybind
