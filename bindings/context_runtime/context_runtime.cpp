#include "bindings/common/prelude.hpp"

namespace tarnel::pybind {

void init_context_runtime(py::module_& m) {}

}  // namespace tarnel::pybind
