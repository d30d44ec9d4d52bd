#include "bindings/common/prelude.hpp"
#include "bindings/common/python_refs.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <unordered_map>

#include "tarnel/support/interruptible_wait.hpp"
#include "tarnel/support/shutdown.hpp"

namespace tarnel::pybind {
namespace {

std::atomic<bool> g_exiting{false};

// A thread the finalising interpreter is ending: it never runs again. Only
// that thread's forced unwind comes out of the interpreter's C calls this
// file makes; their callers catch it without naming its type, since it
// carries no exception object and binding a reference to it is undefined.
[[noreturn]] void park_ended_thread() noexcept {
  for (;;) pause();
}

constexpr std::size_t kMaxCallArgs = 8;

// The one place Python is entered from an engine thread. Nothing with a
// cleanup lives in this frame, so the forced unwind of a thread ended inside
// the call stops here, past the interpreter's frames only.
PyObject* vectorcall_or_park(PyObject* callable, PyObject* const* args, std::size_t n, PyObject* method) {
  try {
    if (method) return PyObject_VectorcallMethod(method, args, n, nullptr);
    return PyObject_Vectorcall(callable, args, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  } catch (...) {  // the forced unwind: see park_ended_thread
    park_ended_thread();
  }
  return nullptr;
}

// The pending error of a failed call. One that is not an Exception
// (KeyboardInterrupt, SystemExit) is the host's interrupt, which ends the
// whole engine call instead of failing the callback.
[[noreturn]] void throw_python_error() {
  if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  throw tarnel::support::HostInterrupt(std::make_exception_ptr(py::error_already_set()));
}

// Lays the arguments out after one slot (the method's receiver, or free for
// the vectorcall offset) and makes the call.
py::object call_with(PyObject* callable, PyObject* self, PyObject* method, std::initializer_list<py::handle> args) {
  if (args.size() > kMaxCallArgs) throw std::invalid_argument("too many arguments for a Python callback");
  if (!(method ? self : callable)) throw_released();
  held_by_none python_code;
  PyObject* slots[kMaxCallArgs + 2] = {};
  std::size_t n = 0;
  slots[n++] = self;
  for (py::handle arg : args) slots[n++] = arg.ptr();
  PyObject* result = method ? vectorcall_or_park(nullptr, slots, n, method)
                            : vectorcall_or_park(callable, slots + 1, n - 1, nullptr);
  if (!result) throw_python_error();
  return py::reinterpret_steal<py::object>(result);
}

void take_back(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {  // the forced unwind: see park_ended_thread
    park_ended_thread();
  }
}

void* release_gil_if_held() {
  if (!Py_IsInitialized() || !gil_held()) return nullptr;
  return PyEval_SaveThread();
}

void restore_gil(void* state) {
  if (state) take_back(static_cast<PyThreadState*>(state));
}

// Signals reach Python on the main thread only (the thread that started the
// interpreter, or the thread that forked this process), and only when it
// runs Python: a synchronous call waiting there looks for them itself.
std::atomic<unsigned long> g_main_thread{0};

bool main_thread_waits() {
  return PyThread_get_thread_ident() == g_main_thread.load(std::memory_order_relaxed) && !interpreter_finalizing();
}

// Runs the handlers of the signals that arrived; what one raised is the
// wait's interrupt.
std::exception_ptr take_pending_signal() {
  if (interpreter_finalizing()) return nullptr;
  gil_acquire gil;
  if (PyErr_CheckSignals() == 0) return nullptr;
  return std::make_exception_ptr(py::error_already_set());
}

void watch_main_thread() {
  g_main_thread = py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>();
  [[maybe_unused]] static const int watched =
      ::pthread_atfork(nullptr, nullptr, [] { g_main_thread = PyThread_get_thread_ident(); });
}

}  // namespace

[[noreturn]] void throw_released() {
  PyErr_SetString(PyExc_RuntimeError,
                  "the Python object held here was released when the garbage collector freed its owner");
  throw py::error_already_set();
}

py::handle held_object(const py_holder& held) {
  if (!held || !*held) throw_released();
  return *held;
}

py::object call_python(py::handle fn, std::initializer_list<py::handle> args) {
  return call_with(fn.ptr(), nullptr, nullptr, args);
}

// Method names are string literals: each one's interned Python string is
// made on its first call and kept, so a node's every step does not build it
// again. The interpreter lock guards the table.
static PyObject* interned_method_name(const char* name) {
  static auto* names = new std::unordered_map<const char*, PyObject*>();
  if (auto it = names->find(name); it != names->end()) return it->second;
  PyObject* interned = PyUnicode_InternFromString(name);
  if (!interned) throw py::error_already_set();
  names->emplace(name, interned);
  return interned;
}

py::object call_python_method(py::handle self, const char* name, std::initializer_list<py::handle> args) {
  return call_with(nullptr, self.ptr(), interned_method_name(name), args);
}

// A thread's state is current exactly while the thread holds the lock: the
// interpreter swaps it in when the lock is taken and out when it is given
// up. PyGILState_Check cannot serve: CPython switches it off for the whole
// process once a subinterpreter has existed, and it then says yes on every
// thread.
bool gil_held() noexcept { return _PyThreadState_UncheckedGet() != nullptr; }

// The exit handler runs before the interpreter tears anything down, so its
// flag covers finalisation without private interpreter API.
bool interpreter_finalizing() noexcept {
  return g_exiting.load(std::memory_order_acquire) || !Py_IsInitialized();
}

void delete_py_holder_with_gil(py::object* cell) noexcept {
  if (interpreter_finalizing()) {
    // Dropping the reference now could run Python code in a dying
    // interpreter; leak the object, free only the cell.
    if (cell) {
      cell->release();
      delete cell;
    }
    return;
  }
  gil_acquire gil;
  delete cell;
}

void release_python_lease(PythonLease* lease) noexcept {
  if (!lease) return;
  if (interpreter_finalizing()) {
    // Too late to enter Python: the holder leaks its reference.
    lease->owner.reset();
    lease->native.reset();
    delete lease;
    return;
  }
  gil_acquire gil;
  lease->owner.reset();
  lease->native.reset();
  delete lease;
}

py_holder hold_py(py::handle obj) {
  auto* cell = new py::object(py::reinterpret_borrow<py::object>(obj));
  py_holder held;
  try {
    held = py_holder(cell, &delete_py_holder_with_gil);
  } catch (...) {
    delete cell;  // the lock is held here
    throw;
  }
  held_by::note(held);
  return held;
}

py_holder make_gil_safe(py::handle callable) {
  if (!PyCallable_Check(callable.ptr()))
    throw py::type_error("Object of type '" + std::string(Py_TYPE(callable.ptr())->tp_name) +
                         "' is not an instance of 'function'");
  return hold_py(callable);
}

gil_acquire::gil_acquire() {
  try {
    state_ = PyGILState_Ensure();
  } catch (...) {  // the forced unwind: see park_ended_thread
    park_ended_thread();
  }
}

gil_acquire::~gil_acquire() {
  // No thread state while the lock should be held: Python code run under
  // this guard asked for the lock again and the interpreter ended the thread;
  // this is its forced unwind passing.
  if (!_PyThreadState_UncheckedGet()) park_ended_thread();
  PyGILState_Release(state_);
}

gil_release::gil_release() : state_(PyEval_SaveThread()) {}

gil_release::~gil_release() { take_back(state_); }

callback_gil::check::check() {
  if (interpreter_finalizing()) throw tarnel::support::InterpreterShutdown();
}

callback_gil::callback_gil() : check_(), gil_() {}

void install_lifecycle_hooks(py::module_& m) {
  watch_main_thread();
  tarnel::support::set_blocking_hooks({&release_gil_if_held, &restore_gil, &main_thread_waits, &take_pending_signal});
  auto on_exit = py::cpp_function([]() {
    g_exiting.store(true, std::memory_order_release);
    tarnel::support::set_host_finalizing();
    gil_release release;
    tarnel::support::shutdown_registry::stop_all(std::chrono::seconds(5));
  });
  py::module_::import("atexit").attr("register")(on_exit);
}

}  // namespace tarnel::pybind
