// Property helpers shared by the provider area's value records.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <vector>

#include "bindings/common/enum_view.hpp"

namespace tarnel::pybind {

namespace py = pybind11;

// None given where a record or enumeration value is required: RuntimeError
// with an empty message, the binding library's classic reference-conversion
// refusal (which version 3 reports as an argument mismatch instead).
[[noreturn]] inline void refuse_none_reference() { throw std::runtime_error(""); }

template <class T>
const T& require_value(const T* value) {
  if (!value) refuse_none_reference();
  return *value;
}

// An embedded record read as a live view into its owner (which the view
// keeps alive); assignment copies the given record in.
template <class C, class... Opts, class T>
void def_embedded_field(py::class_<C, Opts...>& cl, const char* name, T C::*field) {
  cl.def_property(
      name, [field](C& c) -> T& { return c.*field; },
      [field](C& c, const T* value) { c.*field = require_value(value); });
}

// An enumeration field read as a live view (see enum_view.hpp). None is
// refused as an argument mismatch (TypeError), or with
// `none_as_reference_error` as the classic reference-conversion RuntimeError.
template <class C, class... Opts, class E>
void def_enum_field(py::class_<C, Opts...>& cl, const char* name, E C::*field, bool none_as_reference_error = false) {
  if (none_as_reference_error)
    cl.def_property(name, enum_getter(field),
                    py::cpp_function([field](C& record, const E* value) { record.*field = require_value(value); }));
  else
    cl.def_property(name, enum_getter(field), enum_setter(field));
}

// A list field read as a new list of copies and replaced as a whole.
template <class C, class... Opts, class T>
void def_list_field(py::class_<C, Opts...>& cl, const char* name, std::vector<T> C::*field) {
  cl.def_property(
      name, [field](const C& c) { return c.*field; }, [field](C& c, std::vector<T> v) { c.*field = std::move(v); });
}

// A record-typed optional field with value semantics: assigning stores a
// copy, reading returns a new object holding a copy.
template <class C, class... Opts, class T>
void def_optional_copy(py::class_<C, Opts...>& cl, const char* name, std::optional<T> C::*field) {
  cl.def_property(
      name, [field](const C& c) { return c.*field; },
      [field](C& c, std::optional<T> value) { c.*field = std::move(value); });
}

// A duration field read and written as its signed 64-bit count.
template <class C, class... Opts, class Rep, class Period>
void def_count_field(py::class_<C, Opts...>& cl, const char* name, std::chrono::duration<Rep, Period> C::*field) {
  using D = std::chrono::duration<Rep, Period>;
  cl.def_property(
      name, [field](const C& c) { return static_cast<std::int64_t>((c.*field).count()); },
      [field](C& c, std::int64_t n) { c.*field = D(n); });
}

}  // namespace tarnel::pybind
