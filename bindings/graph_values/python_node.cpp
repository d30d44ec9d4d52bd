// Provisional until the Python node owner lands with the graph executor:
// Python node types register and their factories run, but the nodes they
// return cannot be wrapped yet.
#include "bindings/common/prelude.hpp"
#include "bindings/graph_values/python_node.hpp"

namespace tarnel::pybind {

std::unique_ptr<tarnel::graph::GraphNode> own_python_node(py::object node) {
  throw std::runtime_error("Python graph nodes cannot run in this build yet");
}

}  // namespace tarnel::pybind
