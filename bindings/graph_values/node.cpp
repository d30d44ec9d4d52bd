// The node area: graph state view, node results, cancel tokens, run context,
// node input and the node factory.
#include "bindings/common/prelude.hpp"
#include "bindings/graph_values/node_area.hpp"

namespace tarnel::pybind {

void init_node(py::module_& m) {
  // GraphState goes first.
  register_node_result(m);
  register_cancel_token(m);
  // RunContext, then NodeInput, go here.
  register_node_factory(m);
}

}  // namespace tarnel::pybind
