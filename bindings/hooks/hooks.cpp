#include "bindings/common/prelude.hpp"

namespace tarnel::pybind {

void init_hooks(py::module_& m) {}

}  // namespace tarnel::pybind
