// Enumeration fields read as views: the Python value refers to the field
// inside its owner (and keeps the owner alive), so it shows later assignments.
// The binding library's own member binding copies enumerations.
//
//   cl.def_property("kind", enum_getter(&Part::kind), enum_setter(&Part::kind));
//
// Signatures name the record's and the enumeration's Python classes, as those
// of plain getters and setters do.
#pragma once

#include <pybind11/pybind11.h>

#include <type_traits>

namespace tarnel::pybind {

namespace py = pybind11;

// An enumeration field inside a record, on its way to Python as a view.
template <class E>
struct EnumField {
  E* field;
};

}  // namespace tarnel::pybind

namespace pybind11::detail {

// Return-only: shows as the enumeration's class, casts as a reference to
// the field with the call's policy (reference_internal keeps the owner).
template <class E>
struct type_caster<tarnel::pybind::EnumField<E>> {
  static constexpr auto name = make_caster<E>::name;
  static handle cast(const tarnel::pybind::EnumField<E>& src, return_value_policy policy, handle parent) {
    return type_caster_base<E>::cast(src.field, policy, parent);
  }
};

}  // namespace pybind11::detail

namespace tarnel::pybind {

template <class Record, class E>
py::cpp_function enum_getter(E Record::*field) {
  static_assert(std::is_enum_v<E>);
  return py::cpp_function([field](Record& record) { return EnumField<E>{&(record.*field)}; },
                          py::return_value_policy::reference_internal);
}

template <class Record, class E>
py::cpp_function enum_setter(E Record::*field) {
  static_assert(std::is_enum_v<E>);
  return py::cpp_function([field](Record& record, E value) { record.*field = value; });
}

}  // namespace tarnel::pybind
