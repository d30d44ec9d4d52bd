// The graph value types: node context, channel writes, sends, commands,
// stream modes, graph events and the entry/exit node names.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_refs.hpp"
#include "bindings/common/python_result.hpp"
#include "bindings/common/fast_entry.hpp"
#include "bindings/common/records.hpp"
#include "bindings/graph_values/tools.hpp"
#include "bindings/provider/provider_holders.hpp"

#include "tarnel/graph/events.hpp"
#include "tarnel/graph/message_writes.hpp"
#include "tarnel/graph/node_context.hpp"
#include "tarnel/values/node_result.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::ChannelWrite;
using tarnel::graph::Command;
using tarnel::graph::GraphEvent;
using tarnel::graph::NodeContext;
using tarnel::graph::Send;
using tarnel::graph::StreamMode;
using tarnel::graph::ToolSet;
using ChannelWriteList = tarnel::stable_vector<ChannelWrite>;

// The tools given to a context's constructor: a sequence (not text) of
// native tools, such as MCP tools. Anything else raises TypeError naming it;
// Python tools go on the context's _pytools, which compilation reads.
py::list native_tools(const py::object& tools) {
  // str, bytes and bytearray are refused first because they pass PySequence_Check and would
  // otherwise be walked character by character. Non-sequences such as a set or a generator are
  // refused as well.
  if (PyUnicode_Check(tools.ptr()) || PyBytes_Check(tools.ptr()) || PyByteArray_Check(tools.ptr()) ||
      !PySequence_Check(tools.ptr()))
    throw py::type_error("NodeContext(tools=...) takes a list of native tools, not " + type_text(tools));
  // Items are checked in order, and the first item that is not a Tool raises, so no partial list
  // is returned. An empty sequence yields an empty list.
  py::list out;
  for (py::handle item : py::reinterpret_borrow<py::sequence>(tools)) {
    if (!py::isinstance<tarnel::Tool>(item))
      throw py::type_error("NodeContext(tools=...) takes native tools only (MCP tools, for one), not " +
                           type_text(item) + "; set Python tools on the context's _pytools attribute "
                           "(ctx._pytools = [...], native tools included), which replaces its tools when the graph "
                           "is compiled");
    out.append(item);
  }
  return out;
}

// Only provider, model, instructions and extra_config get properties here. py::dynamic_attr() is
// what lets Python code set attributes such as _pytools on a context.
void register_node_context(py::module_& m) {
  record_class<NodeContext> cl(m, "NodeContext",
                               "Dependency-injection container for graph nodes: provider, tools, model, system "
                               "instructions, plus an extra_config dict for node-type-specific settings.",
                               py::dynamic_attr(), collected());
  // The default list and dict objects are made once at registration and shared by every call. The
  // factory only reads them and converts them to native values, so one call never sees another's
  // changes.
  cl.def(py::init([](py::object provider, py::object tools, std::string model, std::string instructions,
                     py::object extra_config) {
           auto ctx = std::make_shared<NodeContext>();
           // This is constructed before own_python_provider and convert_python_tools run and lasts
           // until the factory returns, so both of those calls run inside its scope.
           held_by owned(ctx);  // the provider's lease and the tool owners
           ctx->provider = own_python_provider(std::move(provider));
           // native_tools checks the argument first, so a wrong tools value raises TypeError
           // before any conversion starts.
           ctx->tools = ToolSet(convert_python_tools(native_tools(tools)));
           ctx->model = std::move(model);
           ctx->instructions = std::move(instructions);
           ctx->extra_config = py_to_json(extra_config);
           return ctx;
         }),
         py::arg("provider") = py::none(), py::arg("tools") = py::list(), py::arg("model") = std::string(),
         py::arg("instructions") = std::string(), py::arg("extra_config") = py::dict());
  // The getter returns None for a context without a provider. The setter takes the shared_ptr, not
  // a plain reference, so that held_by can be given the context itself.
  cl.def_property(
      "provider", [](const NodeContext& ctx) -> py::object { return ctx.provider ? py::cast(ctx.provider) : py::none(); },
      // The lease keeps a Python provider's object alive as long as the
      // context (or any engine copy of its provider) is.
      [](const std::shared_ptr<NodeContext>& ctx, py::object value) {
        held_by owned(ctx);
        ctx->provider = own_python_provider(std::move(value));
      });
  def_string(cl, "model", &NodeContext::model);
  def_string(cl, "instructions", &NodeContext::instructions);
  def_json(cl, "extra_config", &NodeContext::extra_config);
}

// These are null until register_channel_write fills them in. Until then, Py_TYPE(self) never
// equals g_write_type, so init_channel_write always declines.
PyTypeObject* g_write_type = nullptr;  // ChannelWrite and its Mode, set at registration
PyTypeObject* g_mode_type = nullptr;
// Used to find ChannelWrite's value and holder slot inside an instance.
py::detail::type_info* g_write_info = nullptr;  // the binding's record of ChannelWrite

// Which of ChannelWrite's parameters a keyword names, else -1.
int channel_write_parameter(PyObject* keyword) {
  // The order gives each keyword's index into init_channel_write's given[]: 0 is channel, 1 is
  // value, 2 is mode. A key that is not a str gets -1.
  static const char* const names[] = {"channel", "value", "mode"};
  if (!PyUnicode_Check(keyword)) return -1;
  for (int i = 0; i < 3; ++i)
    if (PyUnicode_CompareWithASCIIString(keyword, names[i]) == 0) return i;
  return -1;
}

// `ChannelWrite(channel, value, mode)`, positional or by keyword, with a str
// channel and a Mode (or none): what the binding's constructor does, minus
// its dispatch. Anything else (a missing or doubled argument, other types, a
// second __init__) is left to that constructor.
bool init_channel_write(PyObject* self, PyObject* args, PyObject* kwargs, int* status) {
  // Only exact ChannelWrite instances take this path. Subclasses go to the binding's constructor.
  if (Py_TYPE(self) != g_write_type) return false;
  PyObject* given[3] = {};
  const Py_ssize_t n = PyTuple_GET_SIZE(args);
  // More than three positional arguments fall back, so the binding reports the error.
  if (n > 3) return false;
  for (Py_ssize_t i = 0; i < n; ++i) given[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs) {
    PyObject* key;
    PyObject* value;
    Py_ssize_t pos = 0;
    // Keywords fill slots by index. An unknown keyword, or one that repeats a positional argument,
    // such as ChannelWrite("c", 1, channel="d"), falls back so the binding raises its own error.
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      const int at = channel_write_parameter(key);
      if (at < 0 || given[at]) return false;
      given[at] = value;
    }
  }
  // channel and value are required, and channel must be exactly str; a str subclass goes to the
  // binding. value may be any object.
  if (!given[0] || !given[1] || !PyUnicode_CheckExact(given[0])) return false;
  // REDUCE matches the binding's default for mode.
  auto mode = ChannelWrite::Mode::REDUCE;
  if (given[2]) {
    // bound_record gives null for anything that is not a bound Mode, and that case falls back.
    const auto* chosen = bound_record<ChannelWrite::Mode>(given[2], g_mode_type);
    if (!chosen) return false;
    mode = *chosen;
  }
  auto* inst = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder v_h = inst->get_value_and_holder(g_write_info);
  // An instance that is already registered or holds a holder means a second __init__, which is
  // left to the binding.
  if (v_h.instance_registered() || v_h.holder_constructed()) return false;
  Py_ssize_t size = 0;
  // The UTF-8 pointer is borrowed from the str, which the args tuple or kwargs dict keeps alive.
  // Passing size to assign keeps embedded NUL characters.
  const char* channel = PyUnicode_AsUTF8AndSize(given[0], &size);
  if (!channel) {
    PyErr_Clear();  // lone surrogates: the binding refuses them with its own error
    return false;
  }
  // status becomes 0 when the lambda returns non-null and -1 otherwise. Either way true is
  // returned, meaning this path handled the call.
  PyObject* done = guarded([&]() -> PyObject* {
    auto w = std::make_shared<ChannelWrite>();
    w->channel.assign(channel, static_cast<std::size_t>(size));
    w->value = py_to_json(given[1]);
    w->mode = mode;
    // The value pointer is set first, and then init_instance is given &w as the holder to take
    // over, so the instance and w share the new record.
    v_h.value_ptr() = w.get();
    v_h.type->init_instance(inst, &w);
    // The result is only compared with null, so Py_None is returned without taking a reference.
    return Py_None;  // not a reference: only success is reported
  });
  *status = done ? 0 : -1;
  return true;
}

void register_channel_write(py::module_& m) {
  record_class<ChannelWrite> cl(m, "ChannelWrite", "A write to a named state channel.");
  // export_values also puts REDUCE and OVERWRITE on the ChannelWrite class itself, so
  // ChannelWrite.OVERWRITE works as well as ChannelWrite.Mode.OVERWRITE.
  py::enum_<ChannelWrite::Mode>(cl, "Mode", "What a write means for the channel's current value.")
      .value("REDUCE", ChannelWrite::Mode::REDUCE, "Feed the value through the channel's reducer. The default.")
      .value("OVERWRITE", ChannelWrite::Mode::OVERWRITE,
             "Replace the channel's value outright, ignoring the reducer \xE2\x80\x94 the only way to shrink an "
             "accumulating channel such as messages.")
      .export_values();
  // This constructor handles every call that init_channel_write declines.
  cl.def(py::init([](std::string channel, py::handle value, ChannelWrite::Mode mode) {
           auto w = std::make_shared<ChannelWrite>();
           w->channel = std::move(channel);
           w->value = py_to_json(value);
           w->mode = mode;
           return w;
         }),
         py::arg("channel"), py::arg("value"), py::arg("mode") = ChannelWrite::Mode::REDUCE);
  // The globals are captured after Mode exists and before install_fast_init, so the fast path has
  // them from the first construction.
  g_write_type = reinterpret_cast<PyTypeObject*>(cl.ptr());
  g_mode_type = reinterpret_cast<PyTypeObject*>(cl.attr("Mode").ptr());
  g_write_info = py::detail::get_type_info(g_write_type);
  install_fast_init<init_channel_write>(cl);
  def_string(cl, "channel", &ChannelWrite::channel);
  cl.def_readwrite("mode", &ChannelWrite::mode);
  def_json(cl, "value", &ChannelWrite::value);
  // The value is never shown, and mode appears only when it is OVERWRITE. ChannelWrite("messages",
  // [], ChannelWrite.OVERWRITE) prints "<ChannelWrite channel=messages mode=OVERWRITE>".
  cl.def("__repr__", [](const ChannelWrite& w) {
    std::string text = "<ChannelWrite channel=" + w.channel;
    if (w.mode == ChannelWrite::Mode::OVERWRITE) text += " mode=OVERWRITE";
    return text + ">";
  });
}

// Two overloads share one name. pybind11 tries them in registration order, so an argument is first
// tried as a list of messages and then as a SharedOutcome.
void register_provider_messages_write(py::module_& m) {
  m.def(
      "provider_messages_write",
      [](std::vector<osk::Message> messages, ChannelWrite::Mode mode) {
        // The converted messages are moved into a shared const vector, not copied again.
        return tarnel::graph::provider_messages_write(
            std::make_shared<const std::vector<osk::Message>>(std::move(messages)), mode);
      },
      py::arg("messages"), py::arg("mode") = ChannelWrite::Mode::REDUCE);
  m.def(
      "provider_messages_write",
      [](const osk::SharedOutcome& outcome, ChannelWrite::Mode mode) {
        return tarnel::graph::provider_messages_write(outcome, mode);
      },
      py::arg("outcome"), py::arg("mode") = ChannelWrite::Mode::REDUCE);
}

void register_send_and_command(py::module_& m) {
  record_class<Send> send(m, "Send",
                          "Dynamic fan-out request. Returning Sends from run(input) dispatches the target node N "
                          "times in parallel with distinct input dicts.");
  // input defaults to an empty dict, which becomes an empty JSON object.
  send.def(py::init([](std::string target_node, py::handle input) {
             auto s = std::make_shared<Send>();
             s->target_node = std::move(target_node);
             s->input = py_to_json(input);
             return s;
           }),
           py::arg("target_node"), py::arg("input") = py::dict());
  def_string(send, "target_node", &Send::target_node);
  def_json(send, "input", &Send::input);

  record_class<Command> command(
      m, "Command",
      "Routing override: simultaneously update state and pick the next node, bypassing edge-based routing.");
  // updates is copied into the new Command.
  command.def(py::init([](std::string goto_node, const ChannelWriteList& updates) {
                auto c = std::make_shared<Command>();
                c->goto_node = std::move(goto_node);
                c->updates = updates;
                return c;
              }),
              py::arg("goto_node"), py::arg("updates") = ChannelWriteList());
  def_string(command, "goto_node", &Command::goto_node);
  // Reading updates gives a live_list_view tied to the shared Command. Assigning replaces the
  // whole list with a copy.
  command.def_property(
      "updates", [](const std::shared_ptr<Command>& self) { return live_list_view(self, &Command::updates); },
      [](Command& self, const ChannelWriteList& updates) { self.updates = updates; });
}

void register_stream_mode_and_events(py::module_& m) {
  // py::arithmetic together with __or__ and __and__ lets flags combine. For example, EVENTS |
  // TOKENS is itself a StreamMode that run_stream() can take.
  py::enum_<StreamMode>(m, "StreamMode",
                        "Bitfield selecting which event types to emit during run_stream(). Combine with "
                        "bitwise-or: StreamMode.EVENTS | StreamMode.TOKENS.",
                        py::arithmetic())
      .value("EVENTS", StreamMode::EVENTS)
      .value("TOKENS", StreamMode::TOKENS)
      .value("VALUES", StreamMode::VALUES)
      .value("UPDATES", StreamMode::UPDATES)
      .value("DEBUG", StreamMode::DEBUG)
      .value("ALL", StreamMode::ALL)
      .def("__or__", [](StreamMode a, StreamMode b) { return a | b; })
      .def("__and__", [](StreamMode a, StreamMode b) { return a & b; });

  record_class<GraphEvent> event(m, "GraphEvent",
                                 "An event emitted during run_stream(). The `type` field selects interpretation of "
                                 "`data`.");
  event.def(py::init<>());
  event.def_readwrite("type", &GraphEvent::type);
  def_string(event, "node_name", &GraphEvent::node_name);
  def_json(event, "data", &GraphEvent::data);
  // Type is registered after the type property. That works because the property converts values
  // when accessed, not when defined.
  py::enum_<GraphEvent::Type>(event, "Type")
      .value("NODE_START", GraphEvent::Type::NODE_START)
      .value("NODE_END", GraphEvent::Type::NODE_END)
      .value("LLM_TOKEN", GraphEvent::Type::LLM_TOKEN)
      .value("CHANNEL_WRITE", GraphEvent::Type::CHANNEL_WRITE)
      .value("INTERRUPT", GraphEvent::Type::INTERRUPT)
      .value("ERROR", GraphEvent::Type::ERROR);
}

}  // namespace

// pybind11 converts a default argument when the function is defined. ChannelWrite::Mode::REDUCE,
// the default in provider_messages_write and ChannelWrite, therefore needs register_channel_write
// to have run first.
void init_graph_types(py::module_& m) {
  register_node_context(m);
  register_channel_write(m);
  register_provider_messages_write(m);
  register_send_and_command(m);
  register_stream_mode_and_events(m);
  // Exposed as plain str values, so definitions can name the entry and exit nodes by these
  // constants.
  m.attr("START_NODE") = py::str(tarnel::graph::START_NODE);
  m.attr("END_NODE") = py::str(tarnel::graph::END_NODE);
}

}  // namespace tarnel::pybind
