// GIL-safe ownership of Python objects by engine-side code.
//
// Engine objects are copied and destroyed on threads that do not hold the
// interpreter lock. Every Python reference they keep lives in a `py_holder`:
// a shared pointer to a heap cell whose one deleter takes the lock before it
// drops the reference (or leaks it once the interpreter is finalising).
#pragma once

#include <pybind11/pybind11.h>

#include <initializer_list>
#include <memory>

namespace tarnel::pybind {

namespace py = pybind11;

using py_holder = std::shared_ptr<py::object>;

// The single deleter of every holder; never throws.
void delete_py_holder_with_gil(py::object* cell) noexcept;

// Holds any object; the holder belongs to the engine object of the open
// held_by scope, if any (python_refs.hpp). Requires the interpreter lock.
py_holder hold_py(py::handle obj);

// The object a holder holds; raises RuntimeError for a holder the collector
// emptied (python_refs.hpp). Requires the interpreter lock.
py::handle held_object(const py_holder& held);
[[noreturn]] void throw_released();

// Holds a callable; raises TypeError "Object of type '<T>' is not an instance
// of 'function'" for anything else. Requires the interpreter lock.
py_holder make_gil_safe(py::handle callable);

// An engine pointer together with the Python object that must outlive every
// engine holder of it (a Python subclass whose methods the engine calls).
struct PythonLease {
  std::shared_ptr<void> native;
  py_holder owner;
};

// Drops the lease under the interpreter lock (leaks the Python reference once
// the interpreter is finalising); safe on any thread, never throws.
void release_python_lease(PythonLease* lease) noexcept;

// A shared pointer to `native` whose ownership also keeps `owner` alive,
// released under the interpreter lock. Requires the lock.
template <class T>
std::shared_ptr<T> lease_python_owner(std::shared_ptr<T> native, py::object owner) {
  T* raw = native.get();
  auto* lease = new PythonLease{std::move(native), hold_py(owner)};
  return std::shared_ptr<T>(raw, [lease](T*) { release_python_lease(lease); });
}

// True when the calling thread holds the interpreter lock; any thread, any
// time.
bool gil_held() noexcept;

// True once the interpreter started finalising (or the module's exit handler
// ran). Callbacks from engine threads must not enter Python then.
bool interpreter_finalizing() noexcept;

// The only ways the bindings take and give back the interpreter lock.
//
// A thread that asks for the lock once the interpreter is finalising is
// ended by CPython with pthread_exit, a forced unwind through every C++
// frame above: a destructor entering Python then aborts, a noexcept frame
// terminates and a catch (...) that does not rethrow (coroutine frames
// included) aborts. So a thread ended there is parked for good instead, at
// the point where it asked, holding no engine lock (none is held across
// Python) and unwinding nothing; the process ends around it.

// Takes the lock on any thread, holding it or not, and gives it back.
class gil_acquire {
 public:
  gil_acquire();
  ~gil_acquire();
  gil_acquire(const gil_acquire&) = delete;
  gil_acquire& operator=(const gil_acquire&) = delete;

 private:
  PyGILState_STATE state_;
};

// Gives the lock up around a blocking call and takes it back after; also a
// py::call_guard.
class gil_release {
 public:
  gil_release();
  ~gil_release();
  gil_release(const gil_release&) = delete;
  gil_release& operator=(const gil_release&) = delete;

 private:
  PyThreadState* state_;
};

// Every call from an engine thread into Python: `fn(args...)`, or the method
// `name` of `self`, made through the C API with the lock held. A thread the
// finalising interpreter ends inside the call is parked right at the call,
// with only the interpreter's own frames unwound, so no frame that drops
// references (or cleans up after itself) ever runs without the lock. The
// caller keeps `fn`, `self` and the arguments alive. Returns the result;
// throws py::error_already_set for a Python error that is an Exception, and
// tarnel::support::HostInterrupt holding it for any other (KeyboardInterrupt,
// SystemExit), which ends the engine call instead of failing the callback.
py::object call_python(py::handle fn, std::initializer_list<py::handle> args = {});
// `name` is a string literal (its interned string is kept per address).
py::object call_python_method(py::handle self, const char* name, std::initializer_list<py::handle> args = {});

// Takes the interpreter lock for an engine-thread callback; throws
// tarnel::support::InterpreterShutdown instead once the interpreter is going
// away, because acquiring it then would hang or unwind the thread.
class callback_gil {
 public:
  callback_gil();
  callback_gil(const callback_gil&) = delete;
  callback_gil& operator=(const callback_gil&) = delete;

 private:
  struct check { check(); } check_;
  gil_acquire gil_;
};

// The module's process-exit handling: sets the finalising flag, stops engine
// components and installs the blocking-wait hooks. Called once at import.
void install_lifecycle_hooks(py::module_& m);

}  // namespace tarnel::pybind
