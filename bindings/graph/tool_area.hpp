// Sub-registrations of the graph engine area for tool gating and tool
// execution policy, called by init_graph at their places.
#pragma once

#include <pybind11/pybind11.h>

#include "bindings/graph/graph_area.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// ToolGateContext, ToolDecision: after RunConfig, before RunStatus.
void register_tool_gate(py::module_& m);

// ToolConcurrency, ToolExecutionPolicy, ToolExecutionPolicyRegistry,
// ToolExecutionController: after the checkpoint stores, before GraphEngine.
void register_tool_policy(py::module_& m);

// GraphEngine.set_tool_gate and set_tool_execution_controller (after
// get_store).
void def_engine_tool_methods(GraphEngineClass& cls);

}  // namespace tarnel::pybind
