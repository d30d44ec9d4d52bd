// The provider area: chat values, the portable message model, provider
// exceptions, request options, providers, descriptors and runtime options.
// The order is part of the interface: a signature or default argument can
// only name a type registered before it.
#include "bindings/common/prelude.hpp"
#include "bindings/provider/provider_area.hpp"

namespace tarnel::pybind {

void init_provider(py::module_& m) {
  register_chat_values(m);
  init_portable_model(m);
  register_provider_exceptions(m);
  register_request_modes(m);
  init_family_options(m);
  register_provider_controls(m);
  register_observer_limits_and_retry(m);
  register_provider_request(m);
  register_prepared_request(m);
  register_provider(m);
  register_make_provider_request(m);
  register_native_tool(m);
  register_descriptors(m);
  register_runtime_options(m);
  register_schema_provider_defaults(m);
  register_schema_provider(m);
}

}  // namespace tarnel::pybind
