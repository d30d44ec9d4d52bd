// Program run records: plain values owned by their Python objects; nested
// pending records and the budget authority are views that keep their parent
// alive.
#include "bindings/common/prelude.hpp"

#include "program_area.hpp"
#include "tarnel/program/run_records.hpp"

namespace tarnel::pybind {

namespace {

namespace tp = tarnel::program;

// Adds the members both pending record classes share: state, expiry and canonical serialization,
// plus payload and result schema converted from JSON to a new Python object on every read. It
// takes and returns the class_ by value, so a caller can wrap a chain that has already added the
// type's own members.
template <class Pending>
py::class_<Pending> pending_common(py::class_<Pending> cl) {
  // Each chained call returns the class_, so the value of the whole chain is the finished class
  // object.
  return cl.def_property_readonly("state", &Pending::state)
      .def_property_readonly("payload", [](const Pending& p) { return json_to_py(p.payload()); })
      .def_property_readonly("result_schema", [](const Pending& p) { return json_to_py(p.result_schema()); })
      .def_property_readonly("expires_at_unix_ms", &Pending::expires_at_unix_ms)
      .def("serialize_canonical", &Pending::serialize_canonical);
}

// Compares six fields one by one; provider_outcome and provider_cause are not part of the
// comparison, so two failures that differ only there compare equal from Python.
bool same_failure(const tp::ProgramFailure& a, const tp::ProgramFailure& b) {
  return a.code == b.code && a.message == b.message && a.operation_id == b.operation_id &&
         a.core_node == b.core_node && a.attempts == b.attempts && a.witness == b.witness;
}

// All fields are read-only. The witness is converted from JSON on each read, and the provider
// getters return values rather than views into the failure.
void register_failure(py::module_& m) {
  using F = tp::ProgramFailure;
  py::class_<F>(m, "ProgramFailure")
      .def_readonly("code", &F::code)
      .def_readonly("message", &F::message)
      .def_readonly("operation_id", &F::operation_id)
      .def_readonly("core_node", &F::core_node)
      .def_readonly("attempts", &F::attempts)
      .def_property_readonly("witness", [](const F& f) { return json_to_py(f.witness); })
      .def_property_readonly("provider_outcome", [](const F& f) { return f.provider_outcome; })
      .def_property_readonly("provider_cause", [](const F& f) { return provider_cause_to_python(f.provider_cause); })
      .def("__eq__", [](const F& a, py::object other) -> py::object {
        // Returning NotImplemented for any other type lets Python try the other operand's
        // reflected __eq__ and then fall back to identity, instead of raising from a failed cast.
        if (!py::isinstance<F>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        // Casting to a const reference compares against the other object's own storage without
        // copying it.
        return py::bool_(same_failure(a, other.cast<const F&>()));
      });

  using C = tp::CoreCheckpointIdentity;
  // Plain read-only identity fields with no constructor, so Python only receives these objects and
  // never builds them.
  py::class_<C>(m, "ProgramCoreCheckpointIdentity")
      .def_readonly("core_name", &C::core_name)
      .def_readonly("core_generation_id", &C::core_generation_id)
      .def_readonly("core_thread_id", &C::core_thread_id)
      .def_readonly("checkpoint_id", &C::checkpoint_id)
      .def_readonly("checkpoint_schema_version", &C::checkpoint_schema_version);
}

void register_pending(py::module_& m) {
  // The options object is scoped, so the docstring setting covers both enums registered below and
  // ends when this function returns.
  py::options options;
  options.disable_enum_members_docstring();
  py::enum_<tp::ProgramPendingInputKind>(m, "ProgramPendingInputKind")
      .value("Input", tp::ProgramPendingInputKind::Input)
      .value("CapabilityResult", tp::ProgramPendingInputKind::CapabilityResult);
  py::enum_<tp::ProgramPendingState>(m, "ProgramPendingState")
      .value("Awaiting", tp::ProgramPendingState::Awaiting)
      .value("Consumed", tp::ProgramPendingState::Consumed)
      .value("Expired", tp::ProgramPendingState::Expired)
      .value("Cancelled", tp::ProgramPendingState::Cancelled)
      .value("Ambiguous", tp::ProgramPendingState::Ambiguous);

  using In = tp::ProgramPendingInput;
  // The input record adds its operation and call ids and its kind to the shared members.
  pending_common(py::class_<In>(m, "ProgramPendingInput")
                     .def_property_readonly("operation_id", &In::operation_id)
                     .def_property_readonly("call_id", &In::call_id)
                     .def_property_readonly("kind", &In::kind));
  using Ef = tp::ProgramPendingEffect;
  // The effect record has the same ids as an input but carries effect_id where an input carries a
  // kind.
  pending_common(py::class_<Ef>(m, "ProgramPendingEffect")
                     .def_property_readonly("operation_id", &Ef::operation_id)
                     .def_property_readonly("call_id", &Ef::call_id)
                     .def_property_readonly("effect_id", &Ef::effect_id));

  using I = tp::ProgramInterrupt;
  // The pending getters return pointers into the optional stored inside the interrupt, and an
  // empty optional yields nullptr, which reaches Python as None. The returned object is a live
  // view of the interrupt's own storage, not a snapshot.
  py::class_<I>(m, "ProgramInterrupt")
      .def_readonly("core_node", &I::core_node)
      .def_property_readonly("value", [](const I& i) { return json_to_py(i.value); })
      .def_property_readonly(
          "pending_input", [](const I& i) { return i.pending_input ? &*i.pending_input : nullptr; },
          py::return_value_policy::reference_internal)
      .def_property_readonly(
          "pending_effect", [](const I& i) { return i.pending_effect ? &*i.pending_effect : nullptr; },
          py::return_value_policy::reference_internal);
}

// Most getters are lambdas without a reference return type, so checkpoint, interrupt, usage,
// budget, trace and failure are handed to Python as owned values. Only provider_budget_authority
// is a view into the result, and it reads as None when absent.
void register_result(py::module_& m) {
  using R = tp::ProgramResult;
  py::class_<R>(m, "ProgramResult")
      .def_static("parse", [](const std::string& text) { return R::parse(text); })
      .def_property_readonly("id", &R::id)
      .def_property_readonly("status", &R::status)
      .def_property_readonly("run_id", &R::run_id)
      .def_property_readonly("program_version_id", &R::program_version_id)
      .def_property_readonly("bundle_id", &R::bundle_id)
      .def_property_readonly("operation_id", &R::operation_id)
      .def_property_readonly("attempt", &R::attempt)
      .def_property_readonly("checkpoint", [](const R& r) { return r.checkpoint(); })
      .def_property_readonly("interrupt", [](const R& r) { return r.interrupt(); })
      .def_property_readonly(
          "provider_budget_authority",
          [](const R& r) { return r.provider_budget_authority() ? &*r.provider_budget_authority() : nullptr; },
          py::return_value_policy::reference_internal)
      .def_property_readonly("output", [](const R& r) { return json_to_py(r.output()); })
      .def_property_readonly("usage", [](const R& r) { return r.usage(); })
      .def_property_readonly("remaining_budget", [](const R& r) { return r.remaining_budget(); })
      .def_property_readonly("execution_trace", [](const R& r) { return r.execution_trace(); })
      .def_property_readonly("failure", [](const R& r) { return r.failure(); })
      .def("serialize_canonical", &R::serialize_canonical);
}

}  // namespace

// The budget can be default-constructed and every limit is read-write, so Python can fill a budget
// field by field. ProgramUsage binds no constructor and only read-only fields, so Python can read
// the usage figures but never create or change them.
void register_run_budget(py::module_& m) {
  using B = tp::RunBudget;
  py::class_<B>(m, "ProgramRunBudget")
      .def(py::init<>())
      .def_readwrite("wall_time_ms", &B::wall_time_ms)
      .def_readwrite("model_tokens", &B::model_tokens)
      .def_readwrite("monetary_microunits", &B::monetary_microunits)
      .def_readwrite("max_concurrency", &B::max_concurrency)
      .def_readwrite("max_program_operations", &B::max_program_operations)
      .def_readwrite("max_core_steps", &B::max_core_steps)
      .def_readwrite("max_dynamic_compiles", &B::max_dynamic_compiles)
      .def_readwrite("max_child_depth", &B::max_child_depth)
      .def_readwrite("max_total_children", &B::max_total_children);

  using U = tp::ProgramUsage;
  py::class_<U>(m, "ProgramUsage")
      .def_readonly("wall_time_ms", &U::wall_time_ms)
      .def_readonly("model_tokens", &U::model_tokens)
      .def_readonly("monetary_microunits", &U::monetary_microunits)
      .def_readonly("program_operations", &U::program_operations)
      .def_readonly("core_steps", &U::core_steps)
      .def_readonly("peak_concurrency", &U::peak_concurrency);
}

// ProgramResult's getters return failures, interrupts and pending records, so the types those
// getters hand out are registered first.
void register_run_records(py::module_& m) {
  register_failure(m);
  register_pending(m);
  register_result(m);
}

}  // namespace tarnel::pybind
