// The provider area: chat values, the portable message model, provider
// exceptions, request options, providers, descriptors and runtime options.
#include "bindings/common/prelude.hpp"
#include "bindings/provider/provider_area.hpp"

namespace tarnel::pybind {

void init_provider(py::module_& m) {
  register_chat_values(m);
  register_native_tool(m);
}

}  // namespace tarnel::pybind
