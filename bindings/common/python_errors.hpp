// The one way the bindings turn engine exceptions into Python errors: the
// exception classes they add and the pending error a translator sets.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>

namespace tarnel::pybind {

namespace py = pybind11;

// A new exception class named `dotted_name` deriving from `base`.
py::object new_exception_type(const std::string& dotted_name, PyObject* base);

// `<module's __name__>.<name>`, the dotted name of a class added to `m`.
std::string dotted_name_in(py::handle m, const char* name);

// Sets `type(message)` as the pending Python error.
void set_python_error(PyObject* type, const char* message);

// As above; an absent message reads "Unknown exception".
void set_python_error(PyObject* type, const std::optional<std::string>& message);

// Makes `type(message)`, lets `annotate` add its attributes and sets it as
// the pending error. A Python error raised while doing so is set instead.
void set_python_error(PyObject* type, const std::string& message, const std::function<void(py::object&)>& annotate);

// Sets an existing exception instance as the pending error, under its own class.
void set_python_error(py::handle instance);

// The exception translator of tarnel::support::HostInterrupt: the engine call
// raises the Python error a callback of it raised (KeyboardInterrupt,
// SystemExit), as itself. Registered globally before any other translator,
// so it runs after them.
void translate_host_interrupt(std::exception_ptr p);

}  // namespace tarnel::pybind
