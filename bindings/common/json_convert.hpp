// Conversion between Python values and the engine JSON value.
#pragma once

#include <pybind11/pybind11.h>

#include "tarnel/json.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// Python object -> engine JSON value. Requires the interpreter lock. A value
// nested deeper than support::kMaxJsonDepth raises RecursionError.
tarnel::json py_to_json(py::handle obj);

// Engine JSON value -> a new Python object. Requires the interpreter lock.
py::object json_to_py(const tarnel::json& value);

// Setter shared by JSON-valued properties: converts first, then assigns, so a
// refused value leaves the field unchanged.
template <class Record>
auto json_property_setter(tarnel::json Record::*field) {
  return [field](Record& record, py::handle value) { record.*field = py_to_json(value); };
}
template <class Record>
auto json_property_getter(tarnel::json Record::*field) {
  return [field](const Record& record) { return json_to_py(record.*field); };
}

}  // namespace tarnel::pybind
