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
  return py::cpp_function([field](py::handle self) {
    Record& record = self.cast<Record&>();
    return py::reinterpret_steal<py::object>(
        py::detail::type_caster_base<E>::cast(&(record.*field), py::return_value_policy::reference_internal, self));
  });
}

template <class Record, class E>
py::cpp_function enum_setter(E Record::*field) {
  static_assert(std::is_enum_v<E>);
  return py::cpp_function([field](Record& record, E value) { record.*field = value; });
}

}  // namespace tarnel::pybind
