// Sub-registrations of the graph engine area that cover runs, called by
// init_graph at their places in the area's registration order.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <memory>

namespace tarnel::graph {
struct RunResult;
}

namespace tarnel::pybind {

namespace py = pybind11;

void register_node_execution_error(py::module_& m);  // the NodeExecutionError translator; first of the area
void register_run_settings(py::module_& m);          // RetryPolicy, CacheScope, RunMetadata
void register_accounting(py::module_& m);            // ProviderBudgetAuthority .. ProviderLoopHistory
void register_run_config(py::module_& m);            // RunConfig
void register_run_result(py::module_& m);            // RunStatus, RunResult
void register_graph_engine(py::module_& m);          // GraphEngine

// A new Python RunResult owning `result`, as casting the holder would make
// it. Requires the interpreter lock.
py::object run_result_object(std::shared_ptr<tarnel::graph::RunResult> result);

// The Python exception an engine exception stands for: the very object, with
// its traceback, for a Python error that crossed the engine; else what the
// module's translators make of it. Requires the interpreter lock.
py::object exception_object(const std::exception_ptr& p);

}  // namespace tarnel::pybind
