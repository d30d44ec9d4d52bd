// Sub-registrations of the node area, in the order init_node calls them.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tarnel/graph/registry.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

void register_node_result(py::module_& m);   // NodeResult
void register_cancel_token(py::module_& m);  // CancelToken
void register_node_factory(py::module_& m);  // _python_factories, _register_python_factory_internal, NodeFactory

// Registers a Python node factory known to `registry` only; the registry
// keeps the factory alive (GraphRegistry.register_type).
void register_scoped_python_node(tarnel::graph::GraphRegistry& registry, const std::string& type,
                                 py::function factory);

}  // namespace tarnel::pybind
