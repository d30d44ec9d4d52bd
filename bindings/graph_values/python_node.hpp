// Python objects acting as engine graph nodes.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>

#include "tarnel/graph/node.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// Wraps a Python node object (anything with run(input) and get_name()) in
// the engine node that calls it under the interpreter lock. Takes over the
// reference. Requires the interpreter lock.
std::unique_ptr<tarnel::graph::GraphNode> own_python_node(py::object node);

}  // namespace tarnel::pybind
