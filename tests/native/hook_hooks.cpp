// Raises the engine's hook boundary refusal, which Python code can only meet
// inside a hooked run.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <optional>
#include <string>

#include "tarnel/hooks/runtime.hpp"

namespace py = pybind11;

void register_hook_hooks(py::module_& m) {
  m.def("raise_hook_boundary_blocked", [](std::optional<std::string> message) {
    if (message) throw tarnel::HookBoundaryBlocked(*message);
    throw tarnel::HookBoundaryBlocked();
  });
}
