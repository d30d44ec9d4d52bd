// What Python code hands back to the engine: the result of a Python override
// (stores, providers) or of a duck-typed callback (tools, the tool gate),
// converted to the engine type it stands for.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace tarnel::pybind {

namespace py = pybind11;

// The binding library signals None where a native object is required (alone
// or inside a list) with its reference-cast error. Inside a bound call that
// error reads as an overload mismatch: the call is tried with the next
// overload and Python sees a TypeError blaming the caller's arguments. Here
// it becomes the binding library's cast error, a RuntimeError naming what
// returned the None. `source` names the callable, e.g. "CheckpointStore.list()".
// Requires the interpreter lock.
// (GCC misreads the enum casters' value as maybe uninitialized once the
// cast sits in a try block.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
template <class T>
T cast_python_result(py::handle result, std::string_view source) {
  try {
    return py::cast<T>(result);
  } catch (const py::reference_cast_error&) {
    throw py::cast_error("Unable to cast Python instance of type <class 'NoneType'> in the result of " +
                         std::string(source) + " to a native object");
  }
}
#pragma GCC diagnostic pop

}  // namespace tarnel::pybind
