// Registration steps of the lifecycle hooks area, in the order init_hooks
// calls them.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnel::pybind {

namespace py = pybind11;

void register_hook_definitions(py::module_& m);
void register_hook_runtime(py::module_& m);

}  // namespace tarnel::pybind
