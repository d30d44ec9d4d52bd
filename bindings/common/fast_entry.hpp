// Native entry points for the few binding calls a node body makes on every
// step (`ChannelWrite(...)`, `input.state`, `state.get(...)`).
//
// The binding library's dispatch (argument tuples, overload matching, a cast
// per argument, defaults cast on every call) costs more than such a call's
// work. An entry installed here takes the common forms of the call itself
// and hands every other form, unchanged, to the binding's own function, which
// stays in place: signatures and docstrings in help(), keyword use, the
// errors for wrong arguments and every unusual case are the binding's. A
// fast path reports an error from its own work the way that function would
// (`guarded`).
#pragma once

#include <pybind11/pybind11.h>

#include <cxxabi.h>

#include <memory>

namespace tarnel::pybind {

namespace py = pybind11;

// The record inside a bound instance of exactly `bound` (held by a shared
// pointer or the default holder), else nullptr: subclasses and instances not
// yet initialised take the binding's general cast instead.
template <class T>
T* bound_record(PyObject* obj, PyTypeObject* bound) {
  if (Py_TYPE(obj) != bound) return nullptr;
  auto* inst = reinterpret_cast<py::detail::instance*>(obj);
  auto v_h = inst->get_value_and_holder();
  if (!v_h.holder_constructed()) return nullptr;
  return static_cast<T*>(v_h.value_ptr());
}

// True when the caller's reference is the only way to reach `obj`: no other
// reference and no weak reference, so changing it is invisible to Python.
inline bool held_only_here(py::handle obj) {
  if (Py_REFCNT(obj.ptr()) != 1) return false;
  const Py_ssize_t offset = Py_TYPE(obj.ptr())->tp_weaklistoffset;
  return offset <= 0 || *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj.ptr()) + offset) == nullptr;
}

// Runs `fn` (returning a new reference) and turns a C++ exception into the
// Python error the binding's dispatcher would raise for it; nullptr then.
template <class Fn>
PyObject* guarded(Fn&& fn) {
  try {
    return fn();
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    py::detail::try_translate_exceptions();
  }
  return nullptr;
}

// A fast path of a method or property getter: `args` as a vectorcall gives
// them (a method's `self` first). Returns false to leave the call to the
// binding's function; else `*result` is a new reference, or nullptr with a
// Python error set.
using fast_path = bool (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** result);

// A fast `__init__`: returns false to leave the call to the binding's
// `__init__`; else `*status` is 0, or -1 with a Python error set.
using fast_init = bool (*)(PyObject* self, PyObject* args, PyObject* kwargs, int* status);

namespace fast_entry_detail {

PyObject* make_entry(PyObject* binding, PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*));
void install_method(py::handle cls, const char* name, PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*));
void install_getter(py::handle cls, const char* name, PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*));
PyObject* take_init(py::handle cls, initproc slot);
int call_init(PyObject* binding_init, PyObject* self, PyObject* args, PyObject* kwargs);

template <fast_path Fast>
PyObject* entry(PyObject* binding, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* result = nullptr;
  if (Fast(args, nargs, kwnames, &result)) return result;
  return PyObject_Vectorcall(binding, args, static_cast<std::size_t>(nargs), kwnames);
}

template <fast_init Fast>
struct init_slot {
  static inline PyObject* binding_init = nullptr;  // the binding's __init__ function, kept for good
  static int call(PyObject* self, PyObject* args, PyObject* kwargs) {
    int status = 0;
    if (Fast(self, args, kwargs, &status)) return status;
    return call_init(binding_init, self, args, kwargs);
  }
};

}  // namespace fast_entry_detail

// Puts `Fast` in front of the method `name` of the bound class `cls`.
// Requires the interpreter lock; at registration, after the method's def.
template <fast_path Fast>
void install_fast_method(py::handle cls, const char* name) {
  fast_entry_detail::install_method(cls, name, &fast_entry_detail::entry<Fast>);
}

// Puts `Fast` in front of the getter of the property `name` of `cls`.
template <fast_path Fast>
void install_fast_getter(py::handle cls, const char* name) {
  fast_entry_detail::install_getter(cls, name, &fast_entry_detail::entry<Fast>);
}

// Puts `Fast` in front of the construction of instances of exactly `cls`
// (`cls(...)`); subclasses and explicit `cls.__init__(...)` calls keep the
// binding's `__init__`. One class per `Fast`.
template <fast_init Fast>
void install_fast_init(py::handle cls) {
  using slot = fast_entry_detail::init_slot<Fast>;
  slot::binding_init = fast_entry_detail::take_init(cls, &slot::call);
}

}  // namespace tarnel::pybind
