// Sub-registrations of the provider area, in the order init_provider calls
// them.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel::pybind {

namespace py = pybind11;

void register_chat_values(py::module_& m);  // ToolCall, ChatMessage, ChatTool, GeneratedArtifact
void register_native_tool(py::module_& m);  // Tool

}  // namespace tarnel::pybind
