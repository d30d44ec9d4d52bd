/*
 * Finds a callable registered by name in a dictionary attribute of tarnel_engine._tarnel,
 * importing the module at every lookup. A missing name fails with a message built from the
 * SlotKind's words, and an entry that is not callable raises TypeError.
 */
#include "bindings/common/prelude.hpp"
#include "bindings/graph_values/python_slots.hpp"

namespace tarnel::pybind {

py::dict as_dict(py::object value) {
  // A real dict keeps the reference the argument held, so nothing is copied. Any other mapping is
  // copied into a new dict.
  if (PyDict_Check(value.ptr())) return py::reinterpret_steal<py::dict>(value.release());
  return py::dict(value);
}

py::object registered_callable(const SlotKind& slot, const std::string& name) {
  // The module's own home, not the object that registered the slot: the slot
  // may outlive a reload of the package.
  py::dict entries = as_dict(py::module_::import("tarnel_engine._tarnel").attr(slot.dict_attr));
  py::str key(name);
  if (!entries.contains(key)) {
    throw std::runtime_error(std::string("tarnel: ") + slot.kind + " '" + name + "' is registered with the " +
                             slot.registry + " but missing from the Python " + slot.noun +
                             " registry \xE2\x80\x94 did you call register_" + slot.verb +
                             " from a different interpreter?");
  }
  py::object fn = entries[key];
  if (!PyCallable_Check(fn.ptr()))
    throw py::type_error("Object of type '" + std::string(py::str(py::type::of(fn).attr("__name__"))) +
                         "' is not an instance of 'function'");
  return fn;
}

}  // namespace tarnel::pybind
