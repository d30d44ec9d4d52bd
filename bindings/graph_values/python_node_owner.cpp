// PyGraphNodeOwner: a Python object with run(input) and get_name() acting as
// an engine graph node.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_result.hpp"
#include "bindings/common/fast_entry.hpp"
#include "bindings/common/node_threads.hpp"
#include "bindings/graph_values/python_node.hpp"
#include "bindings/graph_values/views.hpp"

#include <optional>

#include "tarnel/graph/run_context.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::ChannelWrite;
using tarnel::graph::Command;
using tarnel::graph::NodeInput;
using tarnel::graph::NodeInterrupt;
using tarnel::graph::NodeResult;
using tarnel::graph::Send;

// The engine's interrupt for a Python NodeInterrupt, else nothing.
std::optional<NodeInterrupt> interrupt_from_python_error(py::error_already_set& error) {
  py::object cls;
  try {
    cls = py::module_::import("tarnel_engine").attr("NodeInterrupt");
  } catch (py::error_already_set&) {
    return std::nullopt;
  }
  if (!error.matches(cls)) return std::nullopt;
  py::object value = error.value();
  std::string reason;
  if (py::hasattr(value, "reason")) reason = py::str(value.attr("reason")).cast<std::string>();
  tarnel::json payload;
  if (py::hasattr(value, "value")) {
    py::object v = value.attr("value");
    if (!v.is_none()) payload = py_to_json(v);
  }
  return NodeInterrupt(std::move(reason), std::move(payload));
}

// The bound record types, looked up once: pybind11's isinstance searches its
// type registry on every call, and results are checked per node call.
struct ResultTypes {
  PyTypeObject* write = type_of<ChannelWrite>();
  PyTypeObject* send = type_of<Send>();
  PyTypeObject* command = type_of<Command>();
  PyTypeObject* node_result = type_of<NodeResult>();

  template <class T>
  static PyTypeObject* type_of() {
    return reinterpret_cast<PyTypeObject*>(py::type::of<T>().ptr());
  }
  static const ResultTypes& get() {
    static const ResultTypes* types = new ResultTypes();  // leaked: the types outlive every run
    return *types;
  }
};

bool is_a(py::handle obj, PyTypeObject* type) { return PyObject_TypeCheck(obj.ptr(), type); }

// The record inside a bound instance. An instance of exactly the bound class
// is read in place, without the registry searches of a general cast (nodes
// return several per call); subclasses and unset instances take that cast.
template <class T>
const T& record_of(py::handle obj, PyTypeObject* bound) {
  if (const T* record = bound_record<T>(obj.ptr(), bound)) return *record;
  return obj.cast<const T&>();
}

// The record, moved out when nothing but the result (`sole`: the caller holds
// the only reference to the list the item is in) reaches the instance, nor
// any other engine owner the record: a returned value is not copied then.
template <class T>
T take_record(py::handle obj, PyTypeObject* bound, bool sole) {
  if (sole && held_only_here(obj))
    if (T* record = bound_record<T>(obj.ptr(), bound)) {
      auto v_h = reinterpret_cast<py::detail::instance*>(obj.ptr())->get_value_and_holder();
      if (v_h.holder<std::shared_ptr<T>>().use_count() == 1) return std::move(*record);
    }
  return record_of<T>(obj, bound);
}

void add_item(py::handle item, NodeResult& result, bool sole = false) {
  const auto& types = ResultTypes::get();
  if (is_a(item, types.write)) {
    result.writes.push_back(take_record<ChannelWrite>(item, types.write, sole));
  } else if (is_a(item, types.send)) {
    result.sends.push_back(take_record<Send>(item, types.send, sole));
  } else if (is_a(item, types.command)) {
    if (result.command)
      throw py::type_error("run(input) returned multiple Command instances; only one is allowed per node.");
    result.command = take_record<Command>(item, types.command, sole);
  } else {
    throw py::type_error("run(input) result list must contain ChannelWrite / Send / Command instances; got " +
                         type_text(item));
  }
}

bool is_iterable(py::handle r) {
  if (PySequence_Check(r.ptr())) return true;
  PyObject* it = PyObject_GetIter(r.ptr());
  if (!it) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(it);
  return true;
}

NodeResult convert_result(py::handle r) {
  NodeResult result;
  if (r.is_none()) return result;
  if (PyList_CheckExact(r.ptr()) || PyTuple_CheckExact(r.ptr())) {
    // Items are read in place; no Python code runs until the loop is done,
    // so the list cannot change under it.
    const bool sole = held_only_here(r);
    PyObject** items = PySequence_Fast_ITEMS(r.ptr());
    for (Py_ssize_t i = 0, n = PySequence_Fast_GET_SIZE(r.ptr()); i < n; ++i) add_item(items[i], result, sole);
    return result;
  }
  const auto& types = ResultTypes::get();
  if (is_a(r, types.node_result)) return r.cast<const NodeResult&>();
  if (is_a(r, types.command)) {
    result.command = r.cast<const Command&>();
  } else if (is_a(r, types.send)) {
    result.sends.push_back(r.cast<const Send&>());
  } else if (is_a(r, types.write)) {
    result.writes.push_back(r.cast<const ChannelWrite&>());
  } else if (is_iterable(r)) {
    // Drained by list(): a generator's body runs inside that one call.
    py::object items = call_python(reinterpret_cast<PyObject*>(&PyList_Type), {r});
    for (py::handle item : items) add_item(item, result);
  } else {
    throw py::type_error(
        "run(input) must return an iterable of ChannelWrite, a NodeResult, a Command, a Send, or None; got " +
        type_text(r));
  }
  return result;
}

class PyGraphNodeOwner final : public tarnel::graph::GraphNode {
 public:
  explicit PyGraphNodeOwner(py::object node) : node_(hold_py(node)) {}  // with the interpreter lock

  asio::awaitable<NodeResult> run(NodeInput input) override {
    if (!on_awaitable_driver()) co_return call(input);
    NodeResult result;
    co_await on_node_thread([&] { result = call(input); }, input.ctx.cancel_token);
    co_return result;
  }

  std::string get_name() const override {
    callback_gil gil;
    return call_python_method(*node_, "get_name").cast<std::string>();
  }

 private:
  NodeResult call(const NodeInput& input) {
    NodeResult result;
    std::optional<NodeInterrupt> interrupt;
    {
      callback_gil gil;
      view_scope_guard scope;
      NodeInputViews::View view = views_.take(input, scope.scope());
      try {
        result = convert_result(call_python_method(*node_, "run", {view.object}));
      } catch (py::error_already_set& error) {
        interrupt = interrupt_from_python_error(error);
        if (!interrupt) throw;
      }
      views_.give_back(std::move(view));
    }
    if (interrupt) throw NodeInterrupt(*interrupt);
    return result;
  }

  py_holder node_;
  NodeInputViews views_;
};

}  // namespace

std::unique_ptr<tarnel::graph::GraphNode> own_python_node(py::object node) {
  return std::make_unique<PyGraphNodeOwner>(std::move(node));
}

}  // namespace tarnel::pybind
