// Enumeration fields read as views: the Python value refers to the field
// inside its owner (and keeps the owner alive), so it shows later assignments.
// The binding library's own member binding copies enumerations.
//
//   cl.def_property("kind", enum_getter(&Part::kind), enum_setter(&Part::kind));
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

namespace tarnel::pybind {

namespace py = pybind11;

template <class Record, class E>
py::cpp_function enum_getter(E Record::*field) {
  static_assert(std::is_enum_v<E>);
  // Typed, so that signatures name the record and the enum.
  return py::cpp_function([field](Record& record) -> E& { return record.*field; },
                          py::return_value_policy::reference_internal);
}

template <class Record, class E>
py::cpp_function enum_setter(E Record::*field) {
  static_assert(std::is_enum_v<E>);
  return py::cpp_function([field](Record& record, E value) { record.*field = value; });
}

}  // namespace tarnel::pybind
