// Engine tools made from Python tool lists.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "tarnel/tools/tool.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// One engine tool per item, in order: a SharedToolRef sharing each native
// `Tool`, a PyToolOwner for anything else. None gives no tools. Requires the
// interpreter lock.
std::vector<std::unique_ptr<tarnel::Tool>> convert_python_tools(py::handle tools);

// The items of a graph's tool list (a context's _pytools), each checked to
// be a tool: a native `Tool`, or a Python object with get_name,
// get_definition and execute, as tarnel_engine.Tool has. Anything else
// raises TypeError naming the item, its type and what the list takes, so a
// plain function fails at compilation instead of at its first call. None
// gives an empty list. Requires the interpreter lock.
py::list checked_tool_list(py::handle tools);

// The size the AsyncTool thread pool has or will have: TARNEL_TOOL_THREADS
// when it reads as 1 to 1024, else 32. Read once.
std::size_t tool_thread_count();

}  // namespace tarnel::pybind
