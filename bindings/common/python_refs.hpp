// The Python references that engine objects keep, shown to the cycle
// collector.
//
// A bound engine object (a registry, an engine, a node context, a hook
// runtime) keeps Python objects deep inside its C++ side, in `py_holder`
// cells the collector cannot see: a cycle through them (a condition that
// refers to its registry, a node that refers to its engine) was never
// collected. Each such object's Python class is bound with `collected()`:
// its traverse visits the references its C++ object owns and its clear
// drops them, so such cycles are freed with everything the engine object
// owns (threads joined, stores closed).
//
// What an object owns is recorded by the binding call that gives it the
// references: every holder that `hold_py` makes while a `held_by` scope is
// open on the thread (outside the Python code the call runs) belongs to the
// scope's owner, and `keep_alive_with` adds a plain reference. The rules
// that make this sound:
// - every other engine object that copies one of the owner's holders keeps
//   the owner's Python object alive (an engine keeps its registry, context,
//   hook runtimes and controllers; a controller's object keeps the profile
//   whose leases it shares), so the owner is never garbage while a copy is
//   in use;
// - a run in progress keeps its engine's Python object (the call's
//   arguments, the awaitable run's holder), so nothing a run uses is
//   cleared under it;
// - a cleared holder is empty: calling through it raises RuntimeError.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <typeinfo>
#include <vector>

namespace tarnel::pybind {

namespace py = pybind11;

// Opens on the calling thread (with the interpreter lock) the scope whose
// holders belong to `owner`, or, without an owner, collects them until
// `adopt` names it. Scopes nest; the innermost takes the holders.
class held_by {
 public:
  held_by();
  template <class T>
  explicit held_by(const std::shared_ptr<T>& owner) : held_by() {
    adopt(owner);
  }
  ~held_by();
  held_by(const held_by&) = delete;
  held_by& operator=(const held_by&) = delete;

  // Every holder of the scope, earlier and later ones, belongs to `owner`.
  template <class T>
  void adopt(const std::shared_ptr<T>& owner) {
    adopt_erased(owner, owner.get(), typeid(T));
  }

  // Called by hold_py for each cell it makes.
  static void note(const std::shared_ptr<py::object>& cell);

 private:
  void adopt_erased(std::weak_ptr<const void> owner, const void* key, const std::type_info& type);

  held_by* outer_;
  std::vector<std::weak_ptr<py::object>> pending_;
  std::weak_ptr<const void> owner_;
  const void* key_ = nullptr;
  const std::type_info* type_ = nullptr;
};

// While alive, hold_py attributes nothing on this thread: the Python code a
// binding call runs makes holders of its own, and a cache of the bindings'
// own (a node's spare input view) belongs to no engine object.
class held_by_none {
 public:
  held_by_none() noexcept;
  ~held_by_none();
  held_by_none(const held_by_none&) = delete;
  held_by_none& operator=(const held_by_none&) = delete;

 private:
  held_by* saved_;
};

void keep_alive_erased(std::weak_ptr<const void> owner, const void* key, const std::type_info& type, py::handle obj);

// Keeps `obj` alive as long as the Python object of `owner` (once, however
// often it is given); the reference is visited and cleared with it. Requires
// the interpreter lock.
template <class T>
void keep_alive_with(const std::shared_ptr<T>& owner, py::handle obj) {
  keep_alive_erased(owner, owner.get(), typeid(T), obj);
}

// The class option (for a class held by a shared pointer) that makes its
// instances take part in the collector with what their C++ object owns.
py::custom_type_setup collected();

}  // namespace tarnel::pybind
