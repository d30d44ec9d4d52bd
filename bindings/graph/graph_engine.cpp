// GraphEngine: compilation, synchronous runs and run settings; and the
// translator that hands a failed node's own exception back to Python.
#include "bindings/common/prelude.hpp"
#include "bindings/common/fast_entry.hpp"
#include "bindings/common/python_errors.hpp"
#include "bindings/common/python_refs.hpp"
#include "bindings/graph/engine_area.hpp"
#include "bindings/graph/graph_area.hpp"
#include "bindings/graph/tool_area.hpp"
#include "bindings/graph_values/tools.hpp"

#include <optional>

#include "tarnel/context/runtime_interposition.hpp"
#include "tarnel/graph/engine.hpp"
#include "tarnel/hooks/runtime.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::CheckpointStore;
using tarnel::graph::GraphEngine;
using tarnel::graph::GraphEvent;
using tarnel::graph::GraphEventSink;
using tarnel::graph::GraphRegistry;
using tarnel::graph::NodeContext;
using tarnel::graph::NodeExecutionError;
using tarnel::graph::RetryPolicy;
using tarnel::graph::RunConfig;
using tarnel::graph::RunMetadata;
using tarnel::graph::RunResult;

// True when `obj` has `name`; an error of the test counts as taken.
bool attribute_taken(PyObject* obj, const char* name) {
  PyObject* v = PyObject_GetAttrString(obj, name);
  if (v) {
    Py_DECREF(v);
    return true;
  }
  const bool missing = PyErr_ExceptionMatches(PyExc_AttributeError);
  PyErr_Clear();
  return !missing;
}

// Stores `value` under `name`, or under `fallback` when `name` is taken;
// drops it when both are. Bypasses the class's __setattr__.
void set_attribute_or_fallback(py::handle obj, const char* name, const char* fallback, py::object value) {
  const char* chosen = attribute_taken(obj.ptr(), name) ? fallback : name;
  if (chosen == fallback && attribute_taken(obj.ptr(), fallback)) return;
  py::str key(chosen);
  if (PyObject_GenericSetAttr(obj.ptr(), key.ptr(), value.ptr()) != 0) PyErr_Clear();
}

void translate_node_execution_error(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const NodeExecutionError& e) {
    py::object exc = provider_cause_to_python(e.inner());
    if (exc.is_none()) {
      set_python_error(PyExc_RuntimeError, e.what());
      return;
    }
    set_attribute_or_fallback(exc, "node_name", "_tarnel_node_name", py::str(e.node_name()));
    set_attribute_or_fallback(exc, "attempts", "_tarnel_attempts", py::int_(e.attempts()));
    set_python_error(exc);
  }
}

// The sink of run_stream: each event, copied into a new GraphEvent, goes to
// the callback under the interpreter lock; the callback's errors are printed
// and the run goes on.
GraphEventSink python_event_sink(py_holder callback) {
  return [callback](const GraphEvent& event) {
    callback_gil gil;
    py::object copy = py::cast(event, py::return_value_policy::copy);
    try {
      call_python(*callback, {copy});
    } catch (py::error_already_set& err) {
      // The interpreter's standard printout: traceback, type and message.
      try {
        py::module_::import("traceback").attr("print_exception")(err.value());
      } catch (py::error_already_set&) {
      }
    }
  };
}

// Calls `run` (an engine call returning a RunResult by value) without the
// interpreter lock. The result is constructed once, straight from the
// engine's return value, inside the shared block its Python object will own:
// it is never default-constructed, assigned or moved on its way out.
template <class Run>
std::shared_ptr<RunResult> run_unlocked(Run&& run) {
  struct block {
    RunResult result;
    explicit block(Run& run) : result([&run] {
      gil_release nogil;
      return run();
    }()) {}
  };
  auto held = std::make_shared<block>(run);
  RunResult* result = &held->result;
  return std::shared_ptr<RunResult>(std::move(held), result);  // shares the block's ownership
}

std::shared_ptr<RunResult> run_sync(GraphEngine& engine, const RunConfig& config, py::handle metadata) {
  // Copied under the lock: another thread may change the Python object
  // while the run goes on without it.
  RunConfig copy = config;
  RunMetadata md;
  if (!metadata.is_none()) md = metadata.cast<const RunMetadata&>();
  return run_unlocked([&] { return engine.run(std::move(copy), md); });
}

PyTypeObject* g_engine_type = nullptr;  // GraphEngine and RunConfig, set at registration
PyTypeObject* g_config_type = nullptr;

// `engine.run(config)`: a run costs a few microseconds, of which the
// binding's dispatch would be a noticeable part.
bool fast_run(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** result) {
  if (nargs != 2 || kwnames) return false;
  auto* engine = bound_record<GraphEngine>(args[0], g_engine_type);
  const auto* config = bound_record<RunConfig>(args[1], g_config_type);
  if (!engine || !config) return false;
  *result = guarded([&] { return run_result_object(run_sync(*engine, *config, py::none())).release().ptr(); });
  return true;
}

std::shared_ptr<CheckpointStore> checkpoint_store_of(py::handle store) {
  if (store.is_none()) return nullptr;
  return store.cast<std::shared_ptr<CheckpointStore>>();
}

constexpr const char* kCompileDoc =
    "Compile a graph from a JSON-shaped Python dict.\n\n"
    "Args:\n"
    "    definition: the JSON graph definition (nodes, edges, channels).\n"
    "    ctx: the NodeContext providing the LLM provider, tools, model and system instructions.\n"
    "    store: optional CheckpointStore for human-in-the-loop interrupts, resume and multi-turn use.\n"
    "    registry: optional engine-scoped GraphRegistry. If omitted, the process-global registrations are used; if "
    "supplied, its built-ins and local registrations are snapshotted before compilation and later mutation cannot "
    "affect this engine.\n\n"
    "A bad shape raises RuntimeError.";
constexpr const char* kResumeDoc =
    "Continue an interrupted run, synchronously.\n\n"
    "resume_value is the human's answer: the resumed node reads it from ``input.ctx.resume_value``, and graphs with a "
    "``messages`` channel also receive it there as a user turn.\n\n"
    "Note: this synchronous form spares callers an asyncio loop when they answer an approval prompt.";
constexpr const char* kSetWorkerCountDoc =
    "Resize (or install) the engine-owned worker pool used for parallel fan-out.\n\n"
    "The default after compile() is set_worker_count(1): no engine-owned pool, fan-out branches dispatch inline on the "
    "coroutine's own executor (cheap for sequential or single-Send workloads, safe for nodes holding non-thread-safe "
    "state). Calling it with N >= 2 opts into real CPU parallelism for multi-Send fan-out or several outgoing edges "
    "(for example set_worker_count(4) for a 4-way Send). set_worker_count_auto() picks the hardware concurrency "
    "instead. Must be called before any run(); values below 1 clamp to 1; resizing mid-run is a hard error.";
constexpr const char* kSetWorkerCountAutoDoc =
    "Opt into a hardware_concurrency()-sized worker pool for parallel fan-out (fallback 4 if the platform fails to "
    "detect).\n\n"
    "Equivalent to set_worker_count(hardware_concurrency()). After compile() fan-out runs serially on a single thread "
    "until this or set_worker_count(N) is called explicitly. Must be called before any run().";
}  // namespace

py::object exception_object(const std::exception_ptr& p) {
  auto with_traceback = [](py::error_already_set& e) {
    py::object value = e.value();
    if (e.trace()) PyException_SetTraceback(value.ptr(), e.trace().ptr());
    return value;
  };
  try {
    std::rethrow_exception(p);
  } catch (py::error_already_set& e) {
    return with_traceback(e);
  } catch (...) {
  }
  // Translate it exactly as a binding call would, by raising it through one.
  py::cpp_function rethrow([p]() { std::rethrow_exception(p); });
  try {
    rethrow();
  } catch (py::error_already_set& e) {
    return with_traceback(e);
  }
  return py::none();
}

void register_node_execution_error(py::module_& m) { py::register_exception_translator(&translate_node_execution_error); }

void register_graph_engine(py::module_& m) {
  GraphEngineClass cl(
      m, "GraphEngine", py::dynamic_attr(), collected(),
      "Compiled graph runtime. Construct via GraphEngine.compile(), then call run() or run_stream(). Single instance is "
      "safe to share across threads with distinct thread_ids.");

  cl.def_static(
      "compile",
      [](py::object definition, py::object ctx, py::object store, std::shared_ptr<GraphRegistry> registry) {
        // A reference cast error would make the dispatcher try the next
        // overload and report a TypeError; None is a plain RuntimeError here.
        if (ctx.is_none()) throw std::runtime_error("ctx must be a NodeContext, not None");
        held_by owned;  // the nodes, tools and slots made for the engine are its own
        // The engine's copies of the context's and the registry's holders keep
        // their Python objects alive.
        const py::object registry_object = py::cast(registry);
        NodeContext context = ctx.cast<const NodeContext&>();
        if (py::hasattr(ctx, "_pytools"))
          context.tools = tarnel::graph::ToolSet(convert_python_tools(checked_tool_list(ctx.attr("_pytools"))));
        auto checkpoints = checkpoint_store_of(store);
        const tarnel::json def = py_to_json(definition);
        std::unique_ptr<GraphEngine> engine;
        if (!registry) {
          engine = GraphEngine::compile(def, context, std::move(checkpoints));
        } else {
          tarnel::graph::EngineConfig config;
          config.context = context;
          config.checkpoint_store = std::move(checkpoints);
          tarnel::graph::EngineResources resources;
          resources.registry = std::move(registry);
          engine = GraphEngine::build(def, std::move(config), std::move(resources));
        }
        std::shared_ptr<GraphEngine> shared(std::move(engine));
        owned.adopt(shared);
        keep_alive_with(shared, ctx);
        if (!registry_object.is_none()) keep_alive_with(shared, registry_object);
        py::object obj = py::cast(std::move(shared));
        obj.attr("_pycontext") = ctx;
        obj.attr("_pycheckpointstore") = store;
        return obj;
      },
      py::arg("definition"), py::arg("ctx"), py::arg("store") = py::none(), py::arg("registry") = py::none(), kCompileDoc);

  cl.def(
      "run",
      [](GraphEngine& engine, const RunConfig& config, py::object metadata) { return run_sync(engine, config, metadata); },
      py::arg("config"), py::arg("metadata") = py::none(), "Run the graph synchronously to completion (or interrupt).");
  g_engine_type = reinterpret_cast<PyTypeObject*>(cl.ptr());
  g_config_type = reinterpret_cast<PyTypeObject*>(py::type::of<RunConfig>().ptr());
  install_fast_method<fast_run>(cl, "run");

  def_engine_store_methods(cl);
  def_engine_tool_methods(cl);
  // The engine object keeps every runtime it was given, one reference per call.
  cl.def(
      "set_hook_runtime",
      [](const std::shared_ptr<GraphEngine>& self, std::shared_ptr<tarnel::HookRuntime> runtime) {
        if (runtime) keep_alive_with(self, py::cast(runtime));
        self->set_hook_runtime(std::move(runtime));
      },
      py::arg("runtime"), "Install the host-owned mandatory lifecycle Hook runtime. Pass None to clear it.");
  cl.def(
      "set_runtime_interposition",
      [](const std::shared_ptr<GraphEngine>& self, std::shared_ptr<tarnel::RuntimeInterpositionController> controller) {
        if (controller) keep_alive_with(self, py::cast(controller));
        self->set_runtime_interposition(std::move(controller));
      },
      py::arg("controller"),
         "Opt into epoch-assembled, receipt-journaled dispatch for built-in LLMCallNode instances. Pass None to "
         "retain direct provider behavior.");

  cl.def(
      "resume",
      [](GraphEngine& engine, const std::string& thread_id, py::object resume_value) {
        tarnel::json value = resume_value.is_none() ? tarnel::json() : py_to_json(resume_value);
        return run_unlocked([&] { return engine.resume(thread_id, std::move(value), nullptr); });
      },
      py::arg("thread_id"), py::arg("resume_value") = py::none(), kResumeDoc);

  cl.def(
      "resume_from",
      [](GraphEngine& engine, const RunConfig& config, const std::string& checkpoint_id, py::object resume_value,
         py::object metadata) {
        RunConfig copy = config;
        tarnel::json value = resume_value.is_none() ? tarnel::json() : py_to_json(resume_value);
        RunMetadata md = metadata.is_none() ? RunMetadata{} : metadata.cast<const RunMetadata&>();
        return run_unlocked(
            [&] { return engine.resume_from(std::move(copy), checkpoint_id, std::move(value), nullptr, std::move(md), {}); });
      },
      py::arg("config"), py::arg("checkpoint_id"), py::arg("resume_value") = py::none(), py::arg("metadata") = py::none(),
      "Resume from exactly checkpoint_id. Never substitutes a newer checkpoint.");

  cl.def(
      "run_stream",
      [](GraphEngine& engine, const RunConfig& config, py::function callback) {
        RunConfig copy = config;
        py_holder holder = hold_py(callback);
        return run_unlocked([&] { return engine.run_stream(copy, python_event_sink(holder)); });
      },
      py::arg("config"), py::arg("callback"),
      "Run the graph and invoke `callback(GraphEvent)` for every event admitted by config.stream_mode. Exceptions "
      "raised from the Python callback are printed to stderr and swallowed; they do not abort the run.");

  def_engine_state_methods(cl);

  cl.def("set_worker_count", &GraphEngine::set_worker_count, py::arg("n"), kSetWorkerCountDoc);
  cl.def("set_worker_count_auto", &GraphEngine::set_worker_count_auto, kSetWorkerCountAutoDoc);
  cl.def("set_retry_policy", &GraphEngine::set_retry_policy, py::arg("policy"),
         "Install the runtime default retry policy after compile.");
  cl.def("set_node_retry_policy", &GraphEngine::set_node_retry_policy, py::arg("node_name"), py::arg("policy"),
         "Override the runtime retry policy for one node.");

  def_engine_cache_methods(cl);

  def_engine_set_checkpoint_store(cl);

  def_engine_async_methods(cl);

  cl.def_property_readonly("name", &GraphEngine::get_graph_name);
}

}  // namespace tarnel::pybind
