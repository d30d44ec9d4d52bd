#include "bindings/common/prelude.hpp"

namespace tarnel::pybind {

void init_store(py::module_& m) {}

}  // namespace tarnel::pybind
