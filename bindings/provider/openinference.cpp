#include "bindings/common/prelude.hpp"

namespace tarnel::pybind {

void init_openinference(py::module_& m) {}

}  // namespace tarnel::pybind
