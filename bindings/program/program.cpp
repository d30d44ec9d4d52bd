#include "bindings/common/prelude.hpp"

namespace tarnel::pybind {

void init_program(py::module_& m) {}

}  // namespace tarnel::pybind
