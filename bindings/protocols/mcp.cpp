#include "bindings/common/prelude.hpp"

namespace tarnel::pybind {

void init_mcp(py::module_& m) {}

}  // namespace tarnel::pybind
