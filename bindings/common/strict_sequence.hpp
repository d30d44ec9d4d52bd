// List and set arguments that take what their names say. The binding library
// converts a Python list argument from any sequence and also from generators,
// sets, dict views, `map` and `zip`, and a set argument from dict keys and any
// abstract Set. `Sequence<T>` takes only sequences (list, tuple, any
// collections.abc.Sequence) other than `str` and `bytes`, `Set<T>` only `set`
// and `frozenset` (subclasses included); anything else fails overload
// resolution like any argument of the wrong type (TypeError for incompatible
// arguments), and signatures show `list[T]` and `set[T]`.
//
//   m.def("f", [](Sequence<std::string> ids) { use(std::move(ids.items)); });
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <set>
#include <utility>
#include <vector>

namespace tarnel::pybind {

template <class T>
struct Sequence {
  std::vector<T> items;
};

template <class T>
struct Set {
  std::set<T> items;
};

// A read-write list property of a record: reading gives a new list,
// assigning replaces the whole list from a sequence.
//   .def_property("ids", sequence_getter(&Data::ids), sequence_setter(&Data::ids))
template <class R, class T>
pybind11::cpp_function sequence_getter(std::vector<T> R::*field) {
  return pybind11::cpp_function([field](const R& r) { return r.*field; });
}

template <class R, class T>
pybind11::cpp_function sequence_setter(std::vector<T> R::*field) {
  return pybind11::cpp_function([field](R& r, Sequence<T> value) { r.*field = std::move(value.items); });
}

}  // namespace tarnel::pybind

namespace pybind11::detail {

template <class Wrapper, class Inner>
struct strict_caster {
  bool load_items(handle src, bool convert) {
    make_caster<Inner> inner;
    if (!inner.load(src, convert)) return false;
    value.items = cast_op<Inner&&>(std::move(inner));
    return true;
  }
  static handle cast(const Wrapper& src, return_value_policy policy, handle parent) {
    return make_caster<Inner>::cast(src.items, policy, parent);
  }
  template <class U>
  using cast_op_type = movable_cast_op_type<U>;
  operator Wrapper*() { return &value; }
  operator Wrapper&() { return value; }
  operator Wrapper&&() && { return std::move(value); }
  Wrapper value;
};

template <class T>
struct type_caster<tarnel::pybind::Sequence<T>>
    : strict_caster<tarnel::pybind::Sequence<T>, std::vector<T>> {
  static constexpr auto name = const_name("list[") + make_caster<T>::name + const_name("]");
  bool load(handle src, bool convert) {
    PyObject* o = src.ptr();
    if (PySequence_Check(o) == 0 || PyUnicode_Check(o) || PyBytes_Check(o)) return false;
    return this->load_items(src, convert);
  }
};

template <class T>
struct type_caster<tarnel::pybind::Set<T>> : strict_caster<tarnel::pybind::Set<T>, std::set<T>> {
  static constexpr auto name = const_name("set[") + make_caster<T>::name + const_name("]");
  bool load(handle src, bool convert) {
    if (PyAnySet_Check(src.ptr()) == 0) return false;
    return this->load_items(src, convert);
  }
};

}  // namespace pybind11::detail
