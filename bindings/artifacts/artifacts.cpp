#include "bindings/common/prelude.hpp"

namespace tarnel::pybind {

void init_artifacts(py::module_& m) {}

}  // namespace tarnel::pybind
