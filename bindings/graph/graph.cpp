// The graph engine area, in its fixed registration order.
#include "bindings/common/prelude.hpp"
#include "bindings/graph/engine_area.hpp"
#include "bindings/graph/graph_area.hpp"
#include "bindings/graph/tool_area.hpp"

namespace tarnel::pybind {

// Registers the graph engine area on module m by calling each sub-registration in turn, so each
// one runs at its stated place relative to the others.
void init_graph(py::module_& m) {
  register_node_execution_error(m);
  register_export_schema(m);
  register_future_setters(m);
  register_run_settings(m);
  register_accounting(m);
  register_run_config(m);
  register_tool_gate(m);
  register_run_result(m);
  register_checkpoints(m);
  register_tool_policy(m);
  register_graph_engine(m);
  register_registries(m);
}

}  // namespace tarnel::pybind
