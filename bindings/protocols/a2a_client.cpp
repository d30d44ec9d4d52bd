// The agent-facing classes of the `a2a` submodule: stream events, agent
// cards and the client, with the bridge from Python callables to the
// client's stream callback.
#include "bindings/common/prelude.hpp"
#include "bindings/protocols/a2a_area.hpp"

#include <cmath>

#include "tarnel/a2a/client.hpp"

namespace tarnel::pybind {
namespace {

namespace a2a = tarnel::a2a;
using Client = a2a::A2AClient;

// Calls the Python callable with an owned copy of each event; its result
// counts by implicit truth conversion (None is false).
struct PythonStreamCallback {
  // The callable is held behind this holder rather than as a bare py::function, and every copy of
  // the callback dereferences that same held object.
  py_holder callable;

  // Takes the interpreter lock for the whole call, because the engine may invoke the callback from
  // a thread that does not hold it. The boolean result is passed back to the engine, which decides
  // what it means.
  bool operator()(const a2a::StreamEvent& event) const {
    callback_gil gil;
    // The engine's event is only borrowed for this call; a copy gives the Python object its own
    // snapshot, which stays valid after the callback returns.
    py::object owned = py::cast(event, py::return_value_policy::copy);
    py::object result = call_python(*callable, {owned});
    return result.cast<bool>();
  }
};

// Runs while the caller still holds the lock, since moving the function and building the holder
// both touch Python reference counts.
a2a::StreamCallback a2a_observer(py::function callable) {
  // The engine may copy and drop the callback on any thread; the holder's
  // release takes the interpreter lock.
  PythonStreamCallback callback{hold_py(callable)};
  // Empties the parameter so that, once the holder is built, the holder is the only owner of the
  // callable.
  callable = py::function();
  return a2a::StreamCallback(std::move(callback));
}

// Name and URL are inserted without quotes or escaping, and skills are shown only as a count; for
// example, a card with two skills ends in "skills=[2]>".
std::string card_repr(const a2a::AgentCard& card) {
  return "<a2a.AgentCard name=" + card.name + " url=" + card.url + " skills=[" + std::to_string(card.skills.size()) +
         "]>";
}

// NaN, infinities and anything outside the 32-bit signed range raise ValueError, which keeps the
// cast to int32 defined. The value is then truncated toward zero, so 2.9 gives 2 s and -0.5 gives
// 0 s; a negative value inside the range is passed on unchanged.
void set_timeout(Client& client, double seconds) {
  if (!std::isfinite(seconds) || seconds < -2147483648.0 || seconds > 2147483647.0)
    throw py::value_error("seconds must fit the whole-second timeout range");
  client.set_timeout(std::chrono::seconds(static_cast<std::int64_t>(static_cast<std::int32_t>(seconds))));
}

// No constructor is bound, so events reach Python only through the stream callback. Each update or
// task getter returns a copy of the stored record.
void register_stream_event(py::module_& sub) {
  py::class_<a2a::StreamEvent> event(sub, "StreamEvent", "Owned native SSE event snapshot.");
  event.def_property_readonly("type", enum_getter(&a2a::StreamEvent::type));
  def_copied_readonly(event, "status_update", &a2a::StreamEvent::status_update);
  def_copied_readonly(event, "artifact_update", &a2a::StreamEvent::artifact_update);
  def_copied_readonly(event, "task", &a2a::StreamEvent::task);
  event.def("is_final", &a2a::StreamEvent::is_final);
  py::options options;
  options.disable_enum_members_docstring();  // no docstring, not even the member list
  // The Type enum is registered on the event class, so Python reaches it as StreamEvent.Type.
  py::enum_<a2a::StreamEvent::Type>(event, "Type")
      .value("StatusUpdate", a2a::StreamEvent::Type::StatusUpdate)
      .value("ArtifactUpdate", a2a::StreamEvent::Type::ArtifactUpdate)
      .value("Task", a2a::StreamEvent::Type::Task);
}

void register_card(py::module_& sub) {
  // Interfaces are plain editable records: a default constructor plus four read-write string
  // fields.
  py::class_<a2a::AgentInterface> interface(sub, "AgentInterface");
  interface.def(py::init<>());
  def_string(interface, "url", &a2a::AgentInterface::url);
  def_string(interface, "protocol_binding", &a2a::AgentInterface::protocol_binding);
  def_string(interface, "protocol_version", &a2a::AgentInterface::protocol_version);
  def_string(interface, "tenant", &a2a::AgentInterface::tenant);

  py::class_<a2a::AgentCard> card(sub, "AgentCard",
                                  "Discovery observation; client caches its independent native copy.");
  // The default constructor is bound, but every field is read-only, so a card built in Python
  // keeps its default values. Cards with content come from fetch_agent_card.
  card.def(py::init<>());
  def_copied_readonly(card, "name", &a2a::AgentCard::name);
  def_copied_readonly(card, "description", &a2a::AgentCard::description);
  def_copied_readonly(card, "url", &a2a::AgentCard::url);
  def_copied_readonly(card, "version", &a2a::AgentCard::version);
  def_copied_readonly(card, "protocol_version", &a2a::AgentCard::protocol_version);
  def_copied_readonly(card, "preferred_transport", &a2a::AgentCard::preferred_transport);
  def_copied_readonly(card, "default_input_modes", &a2a::AgentCard::default_input_modes);
  def_copied_readonly(card, "default_output_modes", &a2a::AgentCard::default_output_modes);
  def_copied_readonly(card, "streaming", &a2a::AgentCard::streaming);
  def_copied_readonly(card, "push_notifications", &a2a::AgentCard::push_notifications);
  def_copied_readonly(card, "extended_card", &a2a::AgentCard::extended_card);
  def_copied_readonly(card, "supports_authenticated_extended", &a2a::AgentCard::supports_authenticated_extended);
  def_copied_readonly(card, "supported_interfaces", &a2a::AgentCard::supported_interfaces);
  def_copied_readonly(card, "skills", &a2a::AgentCard::skills);
  card.def_property_readonly("raw", json_property_getter(&a2a::AgentCard::raw));
  card.def("__repr__", &card_repr);
}

// The calls that talk to the agent copy their arguments while the lock is
// held and release it only around the engine call.
void register_client(py::module_& sub) {
  // The shared_ptr holder lets the Python object and any C++ code that receives the same shared
  // pointer keep the client alive together.
  py::class_<Client, std::shared_ptr<Client>> client(
      sub, "A2AClient",
      "Thread-safe native A2A client; discovery and successful probes select the actual wire dialect.");
  client.def(py::init<std::string>(), py::arg("base_url"));
  client.def("set_timeout", &set_timeout, py::arg("seconds"));
  client.def("wire_dialect", &Client::wire_dialect,
             "None until the first card-selected RPC or successful probe; forced discovery resets selection.");
  client.def("set_authorization_header", &Client::set_authorization_header, py::arg("authorization_header"));
  // The guard releases the lock only around the engine call. Arguments are converted before the
  // call, and the returned card is converted after the lock is taken back.
  client.def("fetch_agent_card", &Client::fetch_agent_card, py::arg("force") = false,
             py::call_guard<gil_release>());
  client.def(
      "send_message",
      [](Client& c, std::string text, std::string task_id, std::string context_id) {
        // The release lasts until the lambda returns, so the task result is converted to Python
        // with the lock held again.
        gil_release unlocked;
        return c.send_message_sync(std::move(text), std::move(task_id), std::move(context_id));
      },
      py::arg("text"), py::arg("task_id") = "", py::arg("context_id") = "");
  // Overloads are tried in order: one positional string matches the text overload, and a
  // MessageSendParams object falls through to this one.
  client.def(
      "send_message",
      [](Client& c, const a2a::MessageSendParams& params) {
        a2a::MessageSendParams copy = params;  // Python may change the original meanwhile
        // The lock is released only after the copy, because reading the bound params object
        // touches Python-owned data.
        gil_release unlocked;
        return c.send_message_sync(copy);
      },
      py::arg("params"));
  client.def(
      "send_message_stream",
      [](Client& c, std::string text, py::function on_event, std::string task_id, std::string context_id) {
        // The callback must be built before the release, because wrapping the Python function
        // changes reference counts.
        a2a::StreamCallback callback = a2a_observer(std::move(on_event));
        gil_release unlocked;
        return c.send_message_stream(std::move(text), std::move(callback), std::move(task_id), std::move(context_id));
      },
      py::arg("text"), py::arg("on_event"), py::arg("task_id") = "", py::arg("context_id") = "");
  client.def(
      "send_message_stream",
      [](Client& c, const a2a::MessageSendParams& params, py::function on_event) {
        a2a::MessageSendParams copy = params;  // the callback may change the original meanwhile
        a2a::StreamCallback callback = a2a_observer(std::move(on_event));
        gil_release unlocked;
        // The engine receives the copy and the callback; whenever it calls the callback, the
        // callback takes the lock back for itself.
        return c.send_message_stream(copy, std::move(callback));
      },
      py::arg("params"), py::arg("on_event"));
  // history_length defaults to 0 and is passed to the engine unchanged; what 0 means there is up
  // to the engine.
  client.def("get_task", &Client::get_task, py::arg("task_id"), py::arg("history_length") = 0,
             py::call_guard<gil_release>());
  client.def("cancel_task", &Client::cancel_task, py::arg("task_id"), py::call_guard<gil_release>());
  // Reading the URL needs no network access, so it runs without releasing the lock.
  client.def_property_readonly("base_url", [](const Client& c) { return c.base_url(); });
}

}  // namespace

// The stream events, cards and client are registered after the messages and tasks, because the
// client's methods return those earlier types.
void register_a2a_client(py::module_& sub) {
  register_stream_event(sub);
  register_card(sub);
  register_client(sub);
}

}  // namespace tarnel::pybind
