// GraphEngine's state queries and updates and its checkpoint-store setter.
// None of them releases the interpreter lock: a Python checkpoint store runs
// on the calling thread.
#include "bindings/common/prelude.hpp"
#include "bindings/graph/graph_area.hpp"

#include "tarnel/graph/engine.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::ChannelWrite;
using tarnel::graph::Checkpoint;
using tarnel::graph::CheckpointStore;
using tarnel::graph::GraphEngine;

// Binds GraphEngine's checkpoint-state methods for Python. get_state and get_state_history turn
// the engine's stored checkpoints into Python values. update_state turns a dict or a list of write
// objects into native writes before it calls the engine. fork is bound straight to the engine
// member, and set_checkpoint_store installs a native or Python store. The engine class's
// registration calls the two def functions, and class_name supplies the Python class name for
// update_state's TypeError messages.
std::string class_name(py::handle obj) { return py::str(obj.attr("__class__").attr("__name__")); }

constexpr const char* kGetStateDoc =
    "Latest serialized state for thread_id, or None if no checkpoint has been written.\n\n"
    "Soft-deprecated in favour of a state-view accessor that exposes channels as flat "
    "attributes and supports typed subclasses. This raw-dict accessor stays as the escape "
    "hatch for callers that need the nested ``{'channels': {name: {value, version}}}`` shape "
    "verbatim; it will be removed only once the deprecation has been loud enough.";

constexpr const char* kGetStateHistoryDoc =
    "Checkpoint history for thread_id, newest first. Returns an empty list when no checkpoint "
    "store or matching thread exists.";

constexpr const char* kUpdateStateDoc =
    "Apply channel writes to the latest checkpoint for thread_id and save a new checkpoint.\n\n"
    "Useful for injecting external state from a UI / REPL. Two shapes are accepted:\n\n"
    "- a dict ``{channel_name: value}``: the direct keyed form;\n"
    "- a list of ``ChannelWrite`` (for example ``[ChannelWrite('messages', [...])]``), applied "
    "in order, each keeping its mode.\n\n"
    "Other types raise TypeError, so that a silent no-op cannot happen.";

constexpr const char* kForkDoc =
    "Copy a checkpoint from source thread to a new thread, enabling branching execution paths.";

constexpr const char* kSetCheckpointStoreDoc =
    "Wire a CheckpointStore instance into the engine.\n\n"
    "A store is required before update_state() and fork(), which raise without one. An "
    "InMemoryCheckpointStore() serves for ephemeral in-process state. Must be called before "
    "any run().";

// Dispatches on the Python type of channel_writes. A dict goes whole through py_to_json to the
// engine's keyed update. A list or tuple is walked item by item into ChannelWrite records, and
// anything else raises TypeError. For example, {'messages': [...]} takes the first path and
// [ChannelWrite('messages', [...])] takes the second.
void update_state(GraphEngine& engine, const std::string& thread_id, py::handle channel_writes,
                  const std::string& as_node) {
  if (PyDict_Check(channel_writes.ptr())) {
    engine.update_state(thread_id, py_to_json(channel_writes), as_node);
    return;
  }
  // Tuples pass as well as lists; every other type, iterable or not, is refused before iteration
  // starts.
  if (!PyList_Check(channel_writes.ptr()) && !PyTuple_Check(channel_writes.ptr()))
    throw py::type_error(
        "update_state: channel_writes must be a dict {channel_name: value} or a list of ChannelWrite; got " +
        class_name(channel_writes));
  stable_vector<ChannelWrite> writes;
  writes.reserve(py::len(channel_writes));
  for (py::handle item : channel_writes) {
    // Items are checked by attribute, not by class, so any object with .channel and .value is
    // taken; one bad item aborts the whole call before the engine sees any write.
    if (!py::hasattr(item, "channel") || !py::hasattr(item, "value"))
      throw py::type_error(
          "update_state: list items must be ChannelWrite (or expose .channel / .value attributes); got " +
          class_name(item));
    ChannelWrite w;  // REDUCE, no portable messages
    // The cast raises if .channel does not convert to a string.
    w.channel = item.attr("channel").cast<std::string>();
    w.value = py_to_json(item.attr("value"));
    // Without a .mode attribute the write keeps the mode its default construction gave it.
    if (py::hasattr(item, "mode")) {
      // A reference-cast failure (None) must reach the caller as the
      // RuntimeError it is, not make the dispatcher report an overload
      // mismatch.
      try {
        w.mode = item.attr("mode").cast<ChannelWrite::Mode>();
      } catch (const py::reference_cast_error& e) {
        throw std::runtime_error(e.what());
      }
    }
    writes.push_back(std::move(w));
  }
  // Writes reach the engine in the order their items appeared in the sequence.
  engine.update_state_writes(thread_id, writes, as_node);
}

}  // namespace

// Adds the state methods to the engine class. get_state_history rejects a negative limit before
// the engine is called, and fork binds the engine's member function directly, so its argument
// checks are the engine's own.
void def_engine_state_methods(GraphEngineClass& cls) {
  cls.def(
         "get_state",
         [](const GraphEngine& engine, const std::string& thread_id) -> py::object {
           // An empty optional, meaning no checkpoint for the thread, becomes Python None rather
           // than an empty dict.
           std::optional<json> state = engine.get_state(thread_id);
           return state ? json_to_py(*state) : py::none();
         },
         py::arg("thread_id"), kGetStateDoc)
      .def(
          "get_state_history",
          [](const GraphEngine& engine, const std::string& thread_id, std::int32_t limit) {
            // Zero passes; only negatives are refused, so get_state_history(t, 0) reaches the
            // engine unchanged.
            if (limit < 0) throw py::value_error("get_state_history: limit must be non-negative");
            return engine.get_state_history(thread_id, limit);
          },
          py::arg("thread_id"), py::arg("limit") = 100, kGetStateHistoryDoc)
      .def("update_state", &update_state, py::arg("thread_id"), py::arg("channel_writes"), py::arg("as_node") = "",
           kUpdateStateDoc)
      .def("fork", &GraphEngine::fork, py::arg("source_thread_id"), py::arg("new_thread_id"),
           py::arg("checkpoint_id") = "", kForkDoc);
}

void def_engine_set_checkpoint_store(GraphEngineClass& cls) {
  cls.def(
      "set_checkpoint_store",
      [](py::object self, py::object store) {
        // An empty pointer stands for None, so set_checkpoint_store(None) hands the engine a null
        // store.
        std::shared_ptr<CheckpointStore> native;
        // A store that is not a CheckpointStore makes this cast raise before the engine or the
        // attribute is touched.
        if (!store.is_none()) native = store.cast<std::shared_ptr<CheckpointStore>>();
        self.cast<GraphEngine&>().set_checkpoint_store(std::move(native));
        // Only once the engine took the store: the attribute keeps a Python
        // store's methods alive while the engine holds its native half.
        py::setattr(self, "_pycheckpointstore", store);
      },
      py::arg("store"), kSetCheckpointStoreDoc);
}

}  // namespace tarnel::pybind
