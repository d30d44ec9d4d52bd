#include "bindings/common/prelude.hpp"
#include "bindings/graph/graph_area.hpp"

namespace tarnel::pybind {

void init_graph(py::module_& m) {
  register_checkpoints(m);
}

}  // namespace tarnel::pybind
