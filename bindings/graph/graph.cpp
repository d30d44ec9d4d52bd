#include "bindings/common/prelude.hpp"
#include "bindings/graph/graph_area.hpp"

namespace tarnel::pybind {

void init_graph(py::module_& m) {
  register_export_schema(m);
  register_checkpoints(m);
  register_registries(m);
}

}  // namespace tarnel::pybind
