// Helpers for binding value records held by shared pointers.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "bindings/common/json_convert.hpp"

namespace tarnel::pybind {

template <class R>
using record_class = py::class_<R, std::shared_ptr<R>>;

// A read-write str property over a std::string member.
template <class R, class... Options>
void def_string(py::class_<R, Options...>& cl, const char* name, std::string R::*field) {
  cl.def_property(name, [field](const R& r) { return r.*field; },
                  [field](R& r, std::string v) { r.*field = std::move(v); });
}

// A read-write property over a JSON member, converted on every access.
template <class R, class... Options>
void def_json(py::class_<R, Options...>& cl, const char* name, tarnel::json R::*field) {
  cl.def_property(name, json_property_getter(field), json_property_setter(field));
}

}  // namespace tarnel::pybind
