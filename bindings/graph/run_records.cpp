// Run configuration, metadata, retry policy, cache scope, run results and
// the usage accounting classes.
#include "bindings/common/prelude.hpp"
#include "bindings/graph/engine_area.hpp"

#include <limits>

#include "osk/native_archive.hpp"
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/graph/run.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/provider/usage.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::CacheScope;
using tarnel::CancelToken;
using tarnel::graph::ProviderLoopHistory;
using tarnel::graph::ProviderOutcomes;
using tarnel::graph::RetryPolicy;
using tarnel::graph::RunConfig;
using tarnel::graph::RunMetadata;
using tarnel::graph::RunResult;
using tarnel::graph::RunStatus;
using tarnel::graph::StreamMode;

// An absolute monotonic deadline `ms` from now.
tarnel::graph::SteadyNanos deadline_from_timeout_ms(py::handle ms) {
  // PyLong_AsUnsignedLongLong accepts only a non-negative Python int; a negative value or a
  // non-integer object sets a Python error and returns a sentinel, so the error check comes before
  // the value is used and the caller sees that same Python exception.
  const unsigned long long timeout = PyLong_AsUnsignedLongLong(ms.ptr());
  if (PyErr_Occurred()) throw py::error_already_set();
  const std::int64_t now = tarnel::graph::steady_now_ns();
  // The clock reads as signed nanoseconds, so room is the largest whole number of milliseconds
  // that can still be added to now without passing INT64_MAX; e.g. with now at 1,000,000,000 ns,
  // room is (9223372036854775807 - 1000000000) / 1000000 = 9223372035854 ms.
  const auto room = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() - now) / 1000000u;
  // Rejecting before the multiply keeps both timeout * 1000000 and the later sum inside int64;
  // because the division rounds down, a timeout exactly equal to room still fits.
  if (timeout > room) throw py::value_error("timeout_ms exceeds the remaining steady-clock range");
  // A timeout of zero yields a deadline equal to now, so the run is already due when the deadline
  // is checked.
  return now + static_cast<std::int64_t>(timeout) * 1000000;
}

// Reads output["_tarnel"][key] as a boolean, with false standing in for every absent level: output
// that is not an object, a missing or non-object "_tarnel" entry, or a missing or null flag.
bool run_output_flag(const RunResult& r, const char* key) {
  try {
    if (!r.output.is_object()) return false;
    const tarnel::json flags = r.output.value("_tarnel", tarnel::json());
    if (!flags.is_object()) return false;
    const tarnel::json flag = flags.value(key, tarnel::json());
    if (flag.is_null()) return false;
    // Any exception thrown while reading or converting, such as a flag stored as a non-boolean, is
    // turned into false by the catch-all below, so a malformed flag never fails the Python
    // property that asks for it.
    return flag.get<bool>();
  } catch (...) {
    return false;
  }
}

// The order of the checks sets precedence: a result that is interrupted and also flagged
// safe_point reports Interrupted, and one flagged both safe_point and max_steps_exhausted reports
// SafePoint.
RunStatus run_result_status(const RunResult& r) {
  if (r.interrupted) return RunStatus::Interrupted;
  if (run_output_flag(r, "safe_point")) return RunStatus::SafePoint;
  if (run_output_flag(r, "max_steps_exhausted")) return RunStatus::StepLimit;
  return RunStatus::Completed;
}

constexpr const char* kResumeIfExistsDoc =
    "Opt-in: when True and a checkpoint store is configured, engine.run/run_async/run_stream loads the latest "
    "checkpoint for thread_id (if any) and applies input on top before running.\n\n"
    "The default False keeps the fresh-start behaviour. A human-in-the-loop resume of an interrupted run uses "
    "engine.resume() instead.";
constexpr const char* kUsageDoc =
    "Optional UsageAccumulator. When left None the engine makes one per run; supplying one totals tokens across "
    "several runs on the same conversation.";

// Exposes a shared_ptr member of RunConfig as a Python property: the getter hands back a copy of
// the pointer, so Python and the config refer to the same object, and the setter swaps the
// pointer, so assigning None leaves the field empty.
template <class T>
void def_shared(py::class_<RunConfig, std::shared_ptr<RunConfig>>& cl, const char* name, std::shared_ptr<T> RunConfig::*field,
                const char* doc = nullptr) {
  auto get = [field](const RunConfig& c) { return c.*field; };
  auto set = [field](RunConfig& c, std::shared_ptr<T> v) { c.*field = std::move(v); };
  // The docstring is optional; passing nullptr registers the property with no docstring.
  if (doc)
    cl.def_property(name, get, set, doc);
  else
    cl.def_property(name, get, set);
}

// RunResult's binding record, taken at registration.
const py::detail::type_info* g_result_info = nullptr;

}  // namespace

void register_run_settings(py::module_& m) {
  py::class_<RetryPolicy, std::shared_ptr<RetryPolicy>>(
      m, "RetryPolicy",
      "Runtime retry policy. It can be installed after compile and overridden per node; graph-definition "
      "retry_policy remains the declarative default.")
      .def(py::init<>())
      .def_readwrite("max_retries", &RetryPolicy::max_retries)
      .def_readwrite("initial_delay_ms", &RetryPolicy::initial_delay_ms)
      .def_readwrite("backoff_multiplier", &RetryPolicy::backoff_multiplier)
      .def_readwrite("max_delay_ms", &RetryPolicy::max_delay_ms)
      .def_readwrite("jitter_pct", &RetryPolicy::jitter_pct);

  py::enum_<CacheScope>(m, "CacheScope")
      .value("Execution", CacheScope::Execution)
      .value("Reusable", CacheScope::Reusable);

  // timeout_ms is turned into an absolute deadline at the moment the metadata is built, or when
  // set_timeout_ms is called, not when the run starts, so time spent before engine.run already
  // counts against it.
  py::class_<RunMetadata, std::shared_ptr<RunMetadata>>(
      m, "RunMetadata",
      "Invocation metadata copied into RunContext. timeout_ms becomes an absolute monotonic deadline when assigned.")
      .def(py::init([](py::object timeout_ms, std::string trace_id, std::string run_id, std::string owner_scope,
                       std::shared_ptr<CancelToken> budget_cancel_token) {
             auto md = std::make_shared<RunMetadata>();
             // None leaves deadline unset, so has_deadline stays False until set_timeout_ms is
             // called; clear_deadline returns it to that state.
             if (!timeout_ms.is_none()) md->deadline = deadline_from_timeout_ms(timeout_ms);
             md->trace_id = std::move(trace_id);
             md->run_id = std::move(run_id);
             md->owner_scope = std::move(owner_scope);
             md->budget_cancel_token = std::move(budget_cancel_token);
             return md;
           }),
           py::arg("timeout_ms") = py::none(), py::arg("trace_id") = "", py::arg("run_id") = "",
           py::arg("owner_scope") = "", py::arg("budget_cancel_token") = py::none())
      .def_readwrite("trace_id", &RunMetadata::trace_id)
      .def_readwrite("run_id", &RunMetadata::run_id)
      .def_readwrite("owner_scope", &RunMetadata::owner_scope)
      .def_readwrite("budget_cancel_token", &RunMetadata::budget_cancel_token)
      .def_property_readonly("has_deadline", [](const RunMetadata& md) { return md.deadline.has_value(); })
      .def("set_timeout_ms", [](RunMetadata& md, py::object ms) { md.deadline = deadline_from_timeout_ms(ms); })
      .def("clear_deadline", [](RunMetadata& md) { md.deadline.reset(); });
}

void register_accounting(py::module_& m) {
  using Authority = tarnel::UsageAccumulator::AuthoritySnapshot;
  // Bound with no constructor, so Python only gets these records from
  // UsageAccumulator.authority_snapshot; provider_effects goes through a lambda that returns it by
  // value, so Python receives a copy, not a view into the snapshot.
  py::class_<Authority>(m, "ProviderBudgetAuthority")
      .def_readonly("charged", &Authority::charged)
      .def_readonly("reserved", &Authority::reserved)
      .def_property_readonly("provider_effects", [](const Authority& a) { return a.provider_effects; })
      .def_readonly("reports", &Authority::reports)
      .def_readonly("has_report", &Authority::has_report);

  // The shared_ptr holder lets one accumulator be assigned to RunConfig.usage for several runs and
  // still be read from Python afterwards.
  py::class_<tarnel::UsageAccumulator, std::shared_ptr<tarnel::UsageAccumulator>>(
      m, "UsageAccumulator", "Nullable provider reports, separate from conservative budget reservations.")
      .def(py::init<>())
      .def("snapshot", &tarnel::UsageAccumulator::snapshot)
      .def("add", &tarnel::UsageAccumulator::add, py::arg("usage"))
      .def("observe", &tarnel::UsageAccumulator::observe, py::arg("usage"))
      .def("authority_snapshot", &tarnel::UsageAccumulator::authority_snapshot)
      .def_property_readonly("total_tokens_wide", &tarnel::UsageAccumulator::total_tokens_wide);

  py::class_<ProviderOutcomes, std::shared_ptr<ProviderOutcomes>>(m, "ProviderOutcomes")
      .def(py::init<>())
      .def("snapshot", &ProviderOutcomes::snapshot);

  using Entry = ProviderLoopHistory::Entry;
  py::class_<Entry>(m, "ProviderLoopEntry")
      .def_property_readonly("messages", [](const Entry& e) { return e.messages; })
      .def_readonly("turns", &Entry::turns)
      .def_readonly("client_calls_ready", &Entry::client_calls_ready);

  py::class_<ProviderLoopHistory, std::shared_ptr<ProviderLoopHistory>>(m, "ProviderLoopHistory")
      .def(py::init<>())
      .def("snapshot", [](const ProviderLoopHistory& h) {
        auto copy = h.snapshot();
        py::dict out;
        for (auto& [key, entry] : copy) out[py::str(key)] = py::cast(std::move(entry));
        return out;
      });
}

void register_run_config(py::module_& m) {
  py::class_<RunConfig, std::shared_ptr<RunConfig>> cl(
      m, "RunConfig",
      "Per-run configuration: thread_id, input dict, max_steps, stream_mode for run_stream(), and resume_if_exists for "
      "multi-turn chat semantics.");
  // input is converted to json here, so later changes to the Python dict passed in do not reach
  // the config; max_steps defaults to 50 and stream_mode to StreamMode.ALL.
  cl.def(py::init([](std::string thread_id, py::object input, std::int32_t max_steps, StreamMode stream_mode,
                     bool resume_if_exists) {
           auto c = std::make_shared<RunConfig>();
           c->thread_id = std::move(thread_id);
           c->input = py_to_json(input);
           c->max_steps = max_steps;
           c->stream_mode = stream_mode;
           c->resume_if_exists = resume_if_exists;
           return c;
         }),
         py::arg("thread_id") = "", py::arg("input") = py::dict(), py::arg("max_steps") = 50,
         py::arg("stream_mode") = StreamMode::ALL, py::arg("resume_if_exists") = false);
  cl.def_readwrite("thread_id", &RunConfig::thread_id);
  // The json field goes through the shared json getter and setter pair, so reading and assigning
  // from Python convert between Python objects and json values.
  cl.def_property("input", json_property_getter(&RunConfig::input), json_property_setter(&RunConfig::input));
  cl.def_readwrite("max_steps", &RunConfig::max_steps);
  cl.def_readwrite("stream_mode", &RunConfig::stream_mode);
  cl.def_readwrite("provider_messages", &RunConfig::provider_messages,
                   "Detached full typed history snapshot; assign to replace the messages channel only.");
  def_shared(cl, "native_history_archive", &RunConfig::native_history_archive);
  def_shared(cl, "provider_outcomes", &RunConfig::provider_outcomes);
  def_shared(cl, "provider_loop_history", &RunConfig::provider_loop_history);
  // The callback is wrapped by provider_observer when assigned and turned back into a Python
  // object by provider_observer_to_python when read.
  cl.def_property(
      "on_provider_event", [](const RunConfig& c) { return provider_observer_to_python(c.on_provider_event); },
      [](RunConfig& c, py::object callback) { c.on_provider_event = provider_observer(std::move(callback)); });
  cl.def_readwrite("model_token_budget", &RunConfig::model_token_budget,
                   "Hard model-token ceiling enforced by budget-aware nodes. Zero disables it.");
  cl.def_readwrite("resume_if_exists", &RunConfig::resume_if_exists, kResumeIfExistsDoc);
  def_shared(cl, "usage", &RunConfig::usage, kUsageDoc);
  def_shared(cl, "cancel_token", &RunConfig::cancel_token,
             "Optional cooperative cancellation handle. Construct a CancelToken, assign it here, and call token.cancel() "
             "from another thread to stop engine.run() at the next cancellation point.");
}

void register_run_result(py::module_& m) {
  py::enum_<RunStatus>(m, "RunStatus")
      .value("Completed", RunStatus::Completed)
      .value("Interrupted", RunStatus::Interrupted)
      .value("StepLimit", RunStatus::StepLimit)
      .value("SafePoint", RunStatus::SafePoint);

  // RunResult gets a default constructor, and most fields are read-only; status and the two flag
  // properties are computed from output on each access rather than stored.
  py::class_<RunResult, std::shared_ptr<RunResult>>(
      m, "RunResult", "Run completion record: serialized final state, interrupt info, checkpoint id, and execution trace.")
      .def(py::init<>())
      .def_property_readonly("output", [](const RunResult& r) { return json_to_py(r.output); })
      .def_property_readonly("max_steps_exhausted", [](const RunResult& r) { return run_output_flag(r, "max_steps_exhausted"); },
                             "True when max_steps stopped execution while runnable work remained.")
      .def_readonly("interrupted", &RunResult::interrupted)
      .def_readonly("interrupt_node", &RunResult::interrupt_node)
      .def_property_readonly("interrupt_value", [](const RunResult& r) { return json_to_py(r.interrupt_value); })
      .def_readonly("checkpoint_id", &RunResult::checkpoint_id)
      .def_property_readonly("execution_trace", [](const RunResult& r) { return r.execution_trace; })
      .def_property_readonly("native_messages", [](const RunResult& r) { return r.native_messages; })
      .def_property_readonly("provider_outcomes", [](const RunResult& r) { return r.provider_outcomes; })
      .def_property_readonly("usage", [](const RunResult& r) { return &r.usage; }, py::return_value_policy::reference_internal,
                             "Actual nullable cumulative provider reports, not conservative reservations.")
      .def_property_readonly("status", &run_result_status)
      .def_property_readonly("safe_point_reached", [](const RunResult& r) { return run_output_flag(r, "safe_point"); });
  // run_result_object dereferences this pointer, so it may only be called after
  // register_run_result has run; before that it is null.
  g_result_info = py::detail::get_type_info(typeid(RunResult));
}

// The steps of the binding library's cast of a holder, less its type lookup
// and its search for an object already standing for the same result, which
// a result fresh from a run never has. The object is registered and holds a
// copy of `result`, as after the cast.
py::object run_result_object(std::shared_ptr<RunResult> result) {
  // make_new_instance allocates an empty instance of the registered RunResult type, with no value
  // or holder set up yet.
  auto obj = py::reinterpret_steal<py::object>(py::detail::make_new_instance(g_result_info->type));
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  // The value pointer is set before init_instance because init_instance builds the holder around
  // whatever pointer is already stored there.
  inst->get_value_and_holder(g_result_info).value_ptr() = result.get();
  // Marks the instance as owning its value, so its holder is destroyed along with the Python
  // object.
  inst->owned = true;
  // Passing &result as the holder argument makes the new Python object share ownership of the same
  // RunResult through its shared_ptr holder.
  g_result_info->init_instance(inst, &result);
  return obj;
}

}  // namespace tarnel::pybind
