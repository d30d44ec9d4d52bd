#include "bindings/common/prelude.hpp"

namespace tarnel::pybind {

void init_a2a(py::module_& m) {}

}  // namespace tarnel::pybind
