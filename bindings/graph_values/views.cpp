// GraphState, RunContext and NodeInput: views valid during one node call.
#include "bindings/common/prelude.hpp"
#include "bindings/common/fast_entry.hpp"
#include "bindings/graph_values/views.hpp"
#include "bindings/common/python_refs.hpp"

#include <chrono>
#include <utility>

#include "osk/native_archive.hpp"
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/cancel/interrupt_token.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/graph/store.hpp"
#include "tarnel/graph/message_writes.hpp"
#include "tarnel/provider/usage.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::GraphState;
using tarnel::graph::NodeInput;
using tarnel::graph::RunContext;

// A null scope counts as closed, so a view built without one fails on first use instead of
// following its pointer.
void check_open(const std::shared_ptr<ViewScope>& scope, const char* cls) {
  if (!scope || !scope->open)
    throw std::runtime_error(std::string(cls) + " used after the call that provided it returned");
}

// Points into engine state it does not own. Every read goes through get(), which checks the shared
// scope first, so the pointer is never followed once the scope is closed.
struct GraphStateView {
  const GraphState* state;
  std::shared_ptr<ViewScope> scope;
  const GraphState& get() const {
    check_open(scope, "GraphState");
    return *state;
  }
};

// Works the same way as GraphStateView, for the run context. NodeInput.ctx builds a new one at
// each read, sharing the input's scope.
struct RunContextView {
  const RunContext* ctx;
  std::shared_ptr<ViewScope> scope;
  const RunContext& get() const {
    check_open(scope, "RunContext");
    return *ctx;
  }
};

}  // namespace

// NodeInputViews::take rewrites its pointers and scope when it reuses a spare view. The same
// Python object can then serve many calls, while each call sees only its own input.
struct NodeInputView {
  const GraphState* state;
  const RunContext* ctx;
  const tarnel::graph::GraphEventSink* stream;
  std::shared_ptr<ViewScope> scope;
  // Made at the first `state` read: nodes read it once or more per call.
  // Only Python holds this record, so it dies with the interpreter lock held.
  mutable py::object state_view;
  // Kept as a raw pointer so take can point the cached GraphState at a new call without a cast
  // back from Python. It is valid only while state_view holds the object.
  mutable GraphStateView* state_record = nullptr;  // inside state_view, owned by it
  void check() const { check_open(scope, "NodeInput"); }
};

namespace {

constexpr const char* kGraphStateDoc =
    "Read-only view of graph state during node execution. Nodes communicate state changes by returning "
    "ChannelWrite objects \xE2\x80\x94 do not look for setters here.";
constexpr const char* kNodeInputDoc =
    "Per-call input bundle for ``run(input)``. Nodes override ``def run(self, input)`` and read ``input.state`` / "
    "``input.ctx`` / ``input.stream_cb``.";
constexpr const char* kRunContextDoc =
    "Per-run dispatch metadata threaded by the engine.\n\n"
    "New nodes read it from ``input.ctx`` inside their ``run(input)`` override. It is read-only: the engine "
    "constructs and owns it.";
constexpr const char* kStreamCbDoc =
    "Streaming sink \xE2\x80\x94 a callable that takes a GraphEvent, or None when the caller used a non-streaming "
    "``run`` / ``run_async`` entry. Emit ``LLM_TOKEN`` events through this when non-null.";
constexpr const char* kStoreDoc =
    "The engine's Store, or None when none was installed.\n\n"
    "This is how a node body remembers something across conversations, for example::\n\n"
    "    item = input.ctx.store.get([\"users\", user_id], \"profile\")";
constexpr const char* kResumeValueDoc =
    "The value passed to ``engine.resume(thread_id, value)`` \xE2\x80\x94 the human's answer to a NodeInterrupt.\n\n"
    "It is None on a fresh run, so a node can tell that nobody has answered yet from an answer that was no.";

// The channel's typed capture, else the portable form of its chat messages.
std::vector<osk::Message> provider_messages_of(const GraphState& state, const std::string& channel) {
  // Only a ChannelState can carry typed provider messages. Any other state, or a channel with no
  // capture, falls through to converting the channel's JSON.
  if (const auto* cs = dynamic_cast<const tarnel::graph::ChannelState*>(&state))
    if (auto captured = cs->captured_provider_messages(channel)) return std::move(*captured);
  // read may return a reference into spare, so spare is declared first and lives until the
  // conversion is done.
  tarnel::json spare;
  const tarnel::json& value = state.read(channel, spare);
  // A missing or non-list channel gives an empty list rather than an error.
  if (!value.is_array()) return {};
  return tarnel::graph::portable_messages(value);
}

template <class T>
py::object shared_or_none(const std::shared_ptr<T>& p) {
  if (!p) return py::none();
  return py::cast(p);
}

}  // namespace

py::object make_graph_state_view(const GraphState& state, std::shared_ptr<ViewScope> scope) {
  // Each call builds a new bound view. Nothing here is cached or reused, unlike NodeInput's state.
  return py::cast(std::make_shared<GraphStateView>(GraphStateView{&state, std::move(scope)}));
}

NodeInputViews::NodeInputViews() : spare_([] {
  held_by_none cache;  // the collector never empties the spare under a node
  return hold_py(py::none());
}()) {}

NodeInputViews::View NodeInputViews::take(const NodeInput& input, std::shared_ptr<ViewScope> scope) {
  if (!spare_view_) {
    auto record = std::make_shared<NodeInputView>(NodeInputView{&input.state, &input.ctx, input.stream, std::move(scope), py::object(), nullptr});
    NodeInputView* raw = record.get();
    return View{py::cast(std::move(record)), raw};
  }
  // Moves the spare out, leaving spare_ as None and spare_view_ null. A second take before
  // give_back then builds its own view instead of sharing this one.
  View view{std::exchange(*spare_, py::none()), std::exchange(spare_view_, nullptr)};
  NodeInputView& v = *view.record;
  v.state = &input.state;
  v.ctx = &input.ctx;
  v.stream = input.stream;
  v.scope = std::move(scope);
  // Reuses the cached GraphState only when nothing outside holds it, pointing it at this call. A
  // GraphState that Python kept from an earlier call is dropped from the cache instead. It keeps
  // its old, closed scope and raises on use rather than reading this call's state.
  if (v.state_record && held_only_here(v.state_view)) {
    v.state_record->state = v.state;
    v.state_record->scope = v.scope;
  } else {
    v.state_view = py::object();
    v.state_record = nullptr;
  }
  return view;
}

void NodeInputViews::give_back(View view) {
  // Keeps at most one spare, and only a view nothing else references. A view Python kept is left
  // alone with its closed scope, and the next take makes a new one.
  if (spare_view_ || !held_only_here(view.object)) return;
  spare_view_ = view.record;
  *spare_ = std::move(view.object);
}

namespace {

// The fast paths use these to confirm that their first argument is an instance of exactly these
// bound types before treating its record as one.
PyTypeObject* g_state_type = nullptr;  // GraphState and NodeInput, set at registration
PyTypeObject* g_input_type = nullptr;

// Converted from the value the state holds, without copying it first.
py::object channel_value(const GraphStateView& v, const std::string& channel) {
  tarnel::json spare;
  return json_to_py(v.get().read(channel, spare));
}

// `state.get(channel)` with a str channel; other forms take the binding's.
bool fast_state_get(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** result) {
  // Handles only state.get(channel) called with self and one positional argument. Returning false
  // hands the call to the ordinary binding, which also produces its errors.
  if (nargs != 2 || kwnames) return false;
  const auto* view = bound_record<GraphStateView>(args[0], g_state_type);
  if (!view || !PyUnicode_CheckExact(args[1])) return false;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(args[1], &size);
  if (!text) {
    PyErr_Clear();  // lone surrogates: the binding refuses them with its own error
    return false;
  }
  *result = guarded([&] { return channel_value(*view, std::string(text, static_cast<std::size_t>(size))).release().ptr(); });
  return true;
}

// The GraphState view of a NodeInput, made at the first read.
py::object state_of(const NodeInputView& v) {
  // The scope is checked before the cache, so a closed input fails even when its GraphState was
  // already made.
  v.check();
  // Built once and cached on the record. Within a call, `input.state is input.state` is True, and
  // every later read returns the same object.
  if (!v.state_view) {
    auto record = std::make_shared<GraphStateView>(GraphStateView{v.state, v.scope});
    v.state_record = record.get();
    v.state_view = py::cast(std::move(record));
  }
  return v.state_view;
}

bool fast_input_state(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** result) {
  if (nargs != 1 || kwnames) return false;
  const auto* view = bound_record<NodeInputView>(args[0], g_input_type);
  if (!view) return false;
  *result = guarded([&] { return state_of(*view).release().ptr(); });
  return true;
}

}  // namespace

void register_graph_state(py::module_& m) {
  py::class_<GraphStateView, std::shared_ptr<GraphStateView>> cl(m, "GraphState", kGraphStateDoc);
  cl.def("get", &channel_value, py::arg("channel"), "Read a channel's current value. Returns None for missing channels.");
  // The type pointer is recorded before the fast entry is installed, so the fast path recognises
  // GraphState instances from its first call. The get defined just above handles every form the
  // fast path declines.
  g_state_type = reinterpret_cast<PyTypeObject*>(cl.ptr());
  install_fast_method<fast_state_get>(cl, "get");
  cl.def("get_messages",
         [](const GraphStateView& v) {
           // The messages go into a new shared vector owned by the Python result, so the list does
           // not refer into the view's state.
           return std::make_shared<tarnel::stable_vector<tarnel::ChatMessage>>(v.get().get_messages());
         },
         "Convenience: parse the 'messages' channel as a list of ChatMessage objects.");
  cl.def("get_provider_messages",
         [](const GraphStateView& v, const std::string& channel) { return provider_messages_of(v.get(), channel); },
         py::arg("channel") = std::string("messages"), "Full typed history with authentic native replay ownership.");
  cl.def("captured_provider_messages",
         [](const GraphStateView& v, const std::string& channel) -> std::optional<std::vector<osk::Message>> {
           const auto* cs = dynamic_cast<const tarnel::graph::ChannelState*>(&v.get());
           // A state that is not a ChannelState has no capture and gives None rather than an
           // error.
           if (!cs) return std::nullopt;
           return cs->captured_provider_messages(channel);
         },
         py::arg("channel") = std::string("messages"));
  cl.def("provider_outcomes", [](const GraphStateView& v) -> std::vector<osk::SharedOutcome> {
    const auto* cs = dynamic_cast<const tarnel::graph::ChannelState*>(&v.get());
    if (!cs) return {};
    return cs->provider_outcomes();
  });
  cl.def("serialize", [](const GraphStateView& v) { return json_to_py(v.get().serialize()); },
         "Whole-state JSON snapshot (channels + global version). Mostly useful for debugging custom nodes.");
  cl.def("channel_names", [](const GraphStateView& v) { return v.get().channel_names(); },
         "List of all channel names declared by the graph definition.");
  cl.def("channel_version", [](const GraphStateView& v, const std::string& channel) { return v.get().channel_version(channel); },
         py::arg("channel"), "Per-channel version counter (incremented on each write).");
  cl.def("global_version", [](const GraphStateView& v) { return v.get().global_version(); },
         "Sum of all channel versions; useful for detecting any change since a given snapshot.");
}

void register_run_context(py::module_& m) {
  using R = RunContextView;
  py::class_<R, std::shared_ptr<R>> cl(m, "RunContext", kRunContextDoc);
  cl.def_property_readonly("cancel_token",
                           [](const R& v) {
                             const auto& token = v.get().cancel_token;
                             // A token for which made_for_interrupt holds reads as None, like a
                             // run with no token. Any other token is returned as it is.
                             return made_for_interrupt(token) ? py::none() : shared_or_none(token);
                           },
                           "The active CancelToken for this run. Assign it to ``request.cancel_token`` before provider "
                           "invocation.");
  cl.def_property_readonly("step", [](const R& v) { return v.get().step; },
                           "Current super-step index, updated by the engine at the top of each super-step iteration.");
  cl.def_property_readonly("thread_id", [](const R& v) { return v.get().thread_id; }, "Mirrors ``RunConfig.thread_id``.");
  cl.def_property_readonly("run_id", [](const R& v) { return v.get().run_id; },
                           "Durable Program run identity supplied through RunMetadata.");
  cl.def_property_readonly("trace_id", [](const R& v) { return v.get().trace_id; },
                           "Trace correlator supplied through RunMetadata.");
  cl.def_property_readonly("model_token_budget", [](const R& v) { return v.get().model_token_budget; });
  cl.def_property_readonly("usage", [](const R& v) { return shared_or_none(v.get().usage); });
  cl.def_property_readonly("provider_outcomes", [](const R& v) { return shared_or_none(v.get().provider_outcomes); });
  cl.def_property_readonly("provider_loop_history",
                           [](const R& v) { return shared_or_none(v.get().provider_loop_history); });
  cl.def_property_readonly("native_history_archive",
                           [](const R& v) { return shared_or_none(v.get().native_history_archive); });
  cl.def_property_readonly("on_provider_event",
                           [](const R& v) { return provider_observer_to_python(v.get().on_provider_event); });
  cl.def_property_readonly("budget_cancel_token", [](const R& v) { return shared_or_none(v.get().budget_cancel_token); });
  cl.def_property_readonly("has_deadline", [](const R& v) { return v.get().deadline.has_value(); });
  cl.def_property_readonly("deadline_remaining_ms", [](const R& v) -> py::object {
    const auto& d = v.get().deadline;
    if (!d) return py::none();
    // The deadline and steady_now_ns are in nanoseconds. Division truncates toward zero, and a
    // deadline already passed reads as 0. For example, 2,700,000 ns left gives 2, and -500,000 ns
    // gives 0.
    const std::int64_t left = (*d - tarnel::graph::steady_now_ns()) / 1000000;
    return py::int_(left <= 0 ? 0 : left);
  });
  cl.def_property_readonly("stream_mode", [](const R& v) { return static_cast<int>(v.get().stream_mode); },
                           "Mirrors ``RunConfig.stream_mode`` as the underlying flag bits.");
  cl.def_property_readonly("store", [](const R& v) { return shared_or_none(v.get().store); }, kStoreDoc);
  cl.def_property_readonly("resume_value", [](const R& v) -> py::object {
    const auto& rv = v.get().resume_value;
    return rv ? json_to_py(*rv) : py::none();
  }, kResumeValueDoc);
}

void register_node_input(py::module_& m) {
  using N = NodeInputView;
  py::class_<N, std::shared_ptr<N>> cl(m, "NodeInput", kNodeInputDoc);
  cl.def_property_readonly("state", &state_of, "Read-only ``GraphState`` for this dispatch.");
  // As with GraphState, the type pointer is set before install_fast_getter, so fast_input_state
  // recognises NodeInput instances. The getter defined above serves every other form.
  g_input_type = reinterpret_cast<PyTypeObject*>(cl.ptr());
  install_fast_getter<fast_input_state>(cl, "state");
  cl.def_property_readonly("ctx", [](const N& v) {
    v.check();
    // Not cached: each read builds a new RunContextView over the same run context and scope.
    return std::make_shared<RunContextView>(RunContextView{v.ctx, v.scope});
  }, "``RunContext`` carrying cancel_token, step, thread_id, etc.");
  cl.def_property_readonly("stream_cb", [](const N& v) -> py::object {
    v.check();
    // The scope is checked only here, when stream_cb is read. It is not checked when the returned
    // function is called later.
    if (!v.stream) return py::none();
    // Its own copy of the sink: the executor's node sink goes quiet once the
    // run has ended, so a kept callable never reaches a finished run.
    tarnel::graph::GraphEventSink sink = *v.stream;
    return py::cpp_function([sink](const tarnel::graph::GraphEvent& event) { sink(event); }, py::arg("event"));
  }, kStreamCbDoc);
}

}  // namespace tarnel::pybind
