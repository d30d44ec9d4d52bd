// The node area: graph state view, node results, cancel tokens, run context,
// node input and the node factory.
#include "bindings/common/prelude.hpp"
#include "bindings/graph_values/node_area.hpp"
#include "bindings/graph_values/views.hpp"

namespace tarnel::pybind {

void init_node(py::module_& m) {
  register_graph_state(m);
  register_node_result(m);
  register_cancel_token(m);
  register_run_context(m);
  register_node_input(m);
  register_node_factory(m);
}

}  // namespace tarnel::pybind
