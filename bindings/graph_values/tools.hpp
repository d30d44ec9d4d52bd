// Conversion of Python tool lists into engine tools.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <vector>

#include "tarnel/tool.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// One engine tool per item, in order: a SharedToolRef sharing each native
// `Tool`. None gives no tools. Requires the interpreter lock.
std::vector<std::unique_ptr<tarnel::Tool>> convert_python_tools(py::handle tools);

}  // namespace tarnel::pybind
