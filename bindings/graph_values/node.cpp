#include "bindings/common/prelude.hpp"

namespace tarnel::pybind {

void init_node(py::module_& m) {}

}  // namespace tarnel::pybind
