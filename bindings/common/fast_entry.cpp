#include "bindings/common/prelude.hpp"
#include "bindings/common/fast_entry.hpp"

#include <string>
#include <vector>

namespace tarnel::pybind::fast_entry_detail {

namespace {

using entry_fn = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// A C string that lives as long as the module (a method definition keeps
// pointers to its name and docstring).
const char* kept(std::string text) { return (new std::string(std::move(text)))->c_str(); }

py::object class_entry(py::handle cls, const char* name) {
  py::object found = py::reinterpret_borrow<py::dict>(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict)
                         .attr("get")(name, py::none());
  if (found.is_none())
    throw std::logic_error(std::string("fast entry: ") + name + " is not defined on the class itself");
  return found;
}

}  // namespace

// A builtin function that is `entry` with the binding's function as its
// `__self__`, under the binding function's name, docstring and module.
PyObject* make_entry(PyObject* binding, entry_fn entry) {
  py::handle fn(binding);
  auto* def = new PyMethodDef{kept(py::str(fn.attr("__name__"))), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                              METH_FASTCALL | METH_KEYWORDS, nullptr};  // kept for good, like the module's own
  py::object doc = fn.attr("__doc__");
  if (!doc.is_none()) def->ml_doc = kept(py::str(doc));
  py::object module = py::getattr(fn, "__module__", py::none());
  PyObject* made = PyCFunction_NewEx(def, binding, module.ptr());
  if (!made) throw py::error_already_set();
  return made;
}

// Methods are bound as instance methods over a builtin function, as the
// binding library binds its own, so `Class.name` and `obj.name` keep their
// types.
void install_method(py::handle cls, const char* name, entry_fn entry) {
  py::object method = class_entry(cls, name);
  if (!PyInstanceMethod_Check(method.ptr())) throw std::logic_error(std::string("fast entry: ") + name + " is no method");
  auto fast = py::reinterpret_steal<py::object>(make_entry(PyInstanceMethod_GET_FUNCTION(method.ptr()), entry));
  auto bound = py::reinterpret_steal<py::object>(PyInstanceMethod_New(fast.ptr()));
  if (!bound) throw py::error_already_set();
  py::setattr(cls, name, bound);
}

void install_getter(py::handle cls, const char* name, entry_fn entry) {
  py::object property = class_entry(cls, name);
  if (!PyObject_TypeCheck(property.ptr(), &PyProperty_Type))
    throw std::logic_error(std::string("fast entry: ") + name + " is no property");
  auto fast = py::reinterpret_steal<py::object>(make_entry(property.attr("fget").ptr(), entry));
  py::object replaced = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyProperty_Type))(
      fast, property.attr("fset"), property.attr("fdel"), property.attr("__doc__"));
  py::setattr(cls, name, replaced);
}

PyObject* take_init(py::handle cls, initproc slot) {
  py::object init = class_entry(cls, "__init__");
  PyObject* function = PyInstanceMethod_Check(init.ptr()) ? PyInstanceMethod_GET_FUNCTION(init.ptr()) : init.ptr();
  Py_INCREF(function);  // kept for good: the slot calls it
  auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
  type->tp_init = slot;
  PyType_Modified(type);
  return function;
}

// The binding's `__init__(self, *args, **kwargs)`, as the interpreter's own
// slot calls it.
int call_init(PyObject* binding_init, PyObject* self, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  std::vector<PyObject*> stack(static_cast<std::size_t>(n) + 1);
  stack[0] = self;
  for (Py_ssize_t i = 0; i < n; ++i) stack[static_cast<std::size_t>(i) + 1] = PyTuple_GET_ITEM(args, i);
  PyObject* result = PyObject_VectorcallDict(binding_init, stack.data(), stack.size(), kwargs);
  if (!result) return -1;
  if (result != Py_None) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'", Py_TYPE(result)->tp_name);
    Py_DECREF(result);
    return -1;
  }
  Py_DECREF(result);
  return 0;
}

}  // namespace tarnel::pybind::fast_entry_detail
