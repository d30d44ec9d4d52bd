/*
 * Builds the error text raised when a Python result does not convert to an engine type. Three
 * helpers give the parts: the type as Python prints it, a short name for what was returned, and
 * the Python name of a bound engine type. wrong_result_text joins them in the binding library's
 * cast error wording.
 */
#include "bindings/common/prelude.hpp"
#include "bindings/common/py_holder.hpp"
#include "bindings/common/python_result.hpp"

namespace tarnel::pybind {

std::string type_text(py::handle obj) { return py::str(py::type::handle_of(obj)).cast<std::string>(); }

std::string returned_what(py::handle result) {
  if (result.is_none()) return "None";
  // Only an exact coroutine is matched. Errors from close are dropped so that building the message
  // itself never raises.
  if (PyCoro_CheckExact(result.ptr())) {
    try {
      call_python_method(result, "close");
    } catch (py::error_already_set&) {
    }
    return "a coroutine";
  }
  return py::type::handle_of(result).attr("__name__").cast<std::string>();
}

std::string bound_type_name(const std::type_info& type) {
  const py::detail::type_info* info = py::detail::get_type_info(type);
  // A type never registered with the binding library has no type record here.
  if (!info) return "native object";
  return py::handle(reinterpret_cast<PyObject*>(info->type)).attr("__name__").cast<std::string>();
}

std::string wrong_result_text(py::handle result, py::handle culprit, std::string_view source,
                              std::string_view expected, std::string_view hint) {
  std::string what = returned_what(result);
  // A culprit other than the result is a None inside it: a list with a None item reads "returned
  // list holding None".
  if (culprit.ptr() != result.ptr()) what += " holding None";
  std::string text = "Unable to cast Python instance of type " +
                     type_text(culprit) + ": " + std::string(source) +
                     " returned " + what + ", not " + std::string(expected);
  if (!hint.empty()) text += "; " + std::string(hint);
  return text;
}

}  // namespace tarnel::pybind
