// Per-request settings: the request mode, OpenRouter routing, the response
// format, the controls record, observer limits and the retry policy.
#include "bindings/common/prelude.hpp"
#include "bindings/provider/provider_area.hpp"

#include "bindings/provider/record_fields.hpp"
#include "osk/options.hpp"
#include "osk/runtime/options.hpp"
#include "tarnel/provider_options.hpp"

namespace tarnel::pybind {
void register_request_modes(py::module_& m) {
  py::enum_<tarnel::ProviderMode>(m, "ProviderMode")
      .value("Collect", tarnel::ProviderMode::Collect)
      .value("Stream", tarnel::ProviderMode::Stream);

  using osk::OpenRouterRouting;
  py::class_<OpenRouterRouting> routing(m, "OpenRouterRouting");
  routing.def(py::init<>())
      .def_readwrite("zdr", &OpenRouterRouting::zdr)
      .def_readwrite("allow_fallbacks", &OpenRouterRouting::allow_fallbacks)
      .def_readwrite("require_parameters", &OpenRouterRouting::require_parameters);
  def_list_field(routing, "only", &OpenRouterRouting::only);
  def_list_field(routing, "order", &OpenRouterRouting::order);
  def_list_field(routing, "ignore", &OpenRouterRouting::ignore);
  routing.def_readwrite("data_collection", &OpenRouterRouting::data_collection);
}

void register_observer_limits_and_retry(py::module_& m) {
  using tarnel::ProviderObserverLimits;
  py::class_<ProviderObserverLimits>(m, "ProviderObserverLimits")
      .def(py::init<>())
      .def_readwrite("max_events", &ProviderObserverLimits::max_events)
      .def_readwrite("max_bytes", &ProviderObserverLimits::max_bytes);

  using osk::runtime::RetryPolicy;
  py::class_<RetryPolicy> retry(m, "ProviderRetryPolicy");
  retry.def(py::init<>())
      .def_readwrite("enabled", &RetryPolicy::enabled)
      .def_readwrite("allow_duplicate_billing_risk", &RetryPolicy::allow_duplicate_billing_risk)
      .def_readwrite("max_attempts", &RetryPolicy::max_attempts);
  def_count_field(retry, "base_delay_ms", &RetryPolicy::base_delay);
  def_count_field(retry, "max_delay_ms", &RetryPolicy::max_delay);
}

}  // namespace tarnel::pybind
