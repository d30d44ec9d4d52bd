// The provider exception family and its module-local translator.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_errors.hpp"
#include "bindings/provider/provider_area.hpp"

#include "tarnel/provider/provider_errors.hpp"

namespace tarnel::pybind {

namespace {

// Created once at start-up and never released.
PyObject* outcome_error_type = nullptr;
// Both subtypes derive from the outcome type; all three are set in register_provider_exceptions
// before the translator is registered.
PyObject* observer_error_type = nullptr;
PyObject* budget_error_type = nullptr;

// The released reference is kept in the global, so the type stays alive for the process as well as
// through the module attribute.
PyObject* add_exception_type(py::module_& m, const char* short_name, const char* dotted_name, PyObject* base) {
  PyObject* type = new_exception_type(dotted_name, base).release().ptr();
  m.add_object(short_name, py::handle(type));
  return type;
}

void raise_provider_outcome_error(PyObject* type, const tarnel::ProviderOutcomeError& error) {
  // set_python_error builds the instance and this callback fills its attributes; the cause is
  // stored both as cause and as __cause__, so Python chains it in tracebacks.
  set_python_error(type, error.what(), [&error](py::object& instance) {
    instance.attr("outcome") = py::cast(error.outcome());
    py::object cause = provider_cause_to_python(error.cause());
    instance.attr("cause") = cause;
    instance.attr("__cause__") = cause;
    // The subtype attributes are added by dynamic_cast on the concrete error, so a budget error
    // also carries every base attribute.
    if (const auto* observer = dynamic_cast<const tarnel::ProviderObserverError*>(&error))
      instance.attr("error_kind") = py::cast(observer->error_kind());
    if (const auto* budget = dynamic_cast<const tarnel::ProviderBudgetSettlementError*>(&error))
      instance.attr("dispatch_error") = provider_cause_to_python(budget->dispatch_error());
  });
}

// The catch order is most derived first; with the base listed first, budget and observer errors
// would surface as plain outcome errors. Any other exception leaves the try block uncaught and
// passes on to the next translator.
void translate_provider_outcome_error(std::exception_ptr pointer) {
  try {
    std::rethrow_exception(pointer);
  } catch (const tarnel::ProviderBudgetSettlementError& error) {
    raise_provider_outcome_error(budget_error_type, error);
  } catch (const tarnel::ProviderObserverError& error) {
    raise_provider_outcome_error(observer_error_type, error);
  } catch (const tarnel::ProviderOutcomeError& error) {
    raise_provider_outcome_error(outcome_error_type, error);
  }
}

}  // namespace

void register_provider_exceptions(py::module_& m) {
  outcome_error_type = add_exception_type(m, "ProviderOutcomeError", "tarnel_engine._tarnel.ProviderOutcomeError",
                                          PyExc_RuntimeError);
  observer_error_type = add_exception_type(m, "ProviderObserverError", "tarnel_engine._tarnel.ProviderObserverError",
                                           outcome_error_type);
  budget_error_type = add_exception_type(m, "ProviderBudgetSettlementError",
                                         "tarnel_engine._tarnel.ProviderBudgetSettlementError", outcome_error_type);
  // Being module-local, this translator handles only exceptions thrown from this module's bound
  // functions.
  py::register_local_exception_translator(&translate_provider_outcome_error);
}

}  // namespace tarnel::pybind
