// Area registration functions, called by the module entry in this order.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel::pybind {

namespace py = pybind11;

void register_live_lists(py::module_& m);

void init_provider(py::module_& m);
void init_openinference(py::module_& m);
void init_graph_types(py::module_& m);
void init_graph(py::module_& m);
void init_node(py::module_& m);
void init_artifacts(py::module_& m);
void init_store(py::module_& m);
void init_hooks(py::module_& m);
void init_context_runtime(py::module_& m);
void init_program(py::module_& m);
void init_a2a(py::module_& m);
void init_mcp(py::module_& m);

}  // namespace tarnel::pybind
