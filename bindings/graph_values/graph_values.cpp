#include "bindings/common/prelude.hpp"

namespace tarnel::pybind {

void init_graph_types(py::module_& m) {}

}  // namespace tarnel::pybind
