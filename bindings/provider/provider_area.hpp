// Sub-registrations of the provider area, in the order init_provider calls
// them.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel::pybind {

namespace py = pybind11;

void register_chat_values(py::module_& m);  // ToolCall, ChatMessage, ChatTool, GeneratedArtifact
void init_portable_model(py::module_& m);   // the portable provider model
void register_provider_exceptions(py::module_& m);  // ProviderOutcomeError family and its translator
void register_request_modes(py::module_& m);  // ProviderMode, OpenRouterRouting, ProviderResponseFormat
void init_family_options(py::module_& m);     // the family-specific request options
void register_provider_controls(py::module_& m);  // ProviderControls
void register_observer_limits_and_retry(py::module_& m);  // ProviderObserverLimits, ProviderRetryPolicy
void register_provider_request(py::module_& m);       // ProviderRequest
void register_prepared_request(py::module_& m);       // PreparedProviderRequest
void register_provider(py::module_& m);               // Provider
void register_make_provider_request(py::module_& m);  // make_provider_request
void register_native_tool(py::module_& m);  // Tool
void register_descriptors(py::module_& m);  // descriptors, descriptor and runtime policies, their loaders
void register_runtime_options(py::module_& m);  // ProviderHttpVersion, runtime, transport and limit records
void register_schema_provider_defaults(py::module_& m);  // SchemaProviderDefaults
void register_schema_provider(py::module_& m);           // SchemaProvider

}  // namespace tarnel::pybind
