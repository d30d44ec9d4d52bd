/*
 * Creates exception classes and sets the pending Python error that pybind11 translators leave
 * behind when an engine exception reaches Python. Each set_python_error overload ends with an
 * error pending, or with the failure from building it pending instead.
 */
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_errors.hpp"

#include "tarnel/support/interruptible_wait.hpp"

namespace tarnel::pybind {

py::object new_exception_type(const std::string& dotted_name, PyObject* base) {
  // The returned new reference is stolen; a null result means Python already set the error.
  PyObject* type = PyErr_NewException(dotted_name.c_str(), base, nullptr);
  if (!type) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(type);
}

std::string dotted_name_in(py::handle m, const char* name) {
  return py::str(m.attr("__name__")).cast<std::string>() + "." + name;
}

void set_python_error(PyObject* type, const char* message) { PyErr_SetString(type, message); }

void set_python_error(PyObject* type, const std::optional<std::string>& message) {
  set_python_error(type, message ? message->c_str() : "Unknown exception");
}

// If constructing the instance or annotate raises, that failure becomes the pending error instead
// of the intended one.
void set_python_error(PyObject* type, const std::string& message, const std::function<void(py::object&)>& annotate) {
  try {
    py::object instance = py::reinterpret_borrow<py::object>(type)(py::str(message));
    annotate(instance);
    PyErr_SetObject(type, instance.ptr());
  } catch (py::error_already_set& failure) {
    failure.restore();
  } catch (py::builtin_exception& failure) {
    failure.set_error();
  }
}

void set_python_error(py::handle instance) {
  // The class comes from the instance itself, so a subclass instance is raised under its subclass.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(instance.ptr())), instance.ptr());
}

void translate_host_interrupt(std::exception_ptr p) {
  if (!p) return;
  try {
    // Any other exception is rethrown uncaught here and goes on to the next translator.
    std::rethrow_exception(p);
  } catch (const tarnel::support::HostInterrupt& interrupt) {
    // The translators after this one restore the Python error it holds.
    std::rethrow_exception(interrupt.raised());
  }
}

}  // namespace tarnel::pybind
