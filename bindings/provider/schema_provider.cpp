// SchemaProvider: the descriptor-driven provider, bound by its constructor.
#include "bindings/common/prelude.hpp"
#include "bindings/provider/provider_area.hpp"
#include "bindings/provider/record_fields.hpp"

#include "osk/configuration/runtime_policy.hpp"
#include "tarnel/llm/schema_provider.hpp"

namespace tarnel::pybind {

void register_schema_provider(py::module_& m) {
  using tarnel::llm::SchemaProvider;
  py::class_<SchemaProvider, tarnel::Provider, std::shared_ptr<SchemaProvider>> cls(m, "SchemaProvider");
  // Built once: the runtime options exactly as the built-in runtime policy
  // gives them.
  const osk::runtime::Options default_options(osk::configuration::builtin_runtime_policy());
  // Taken by pointer so that None is refused as a reference error rather
  // than an argument mismatch.
  cls.def(py::init([](const osk::descriptor::ValidatedDescriptor* descriptor, const osk::runtime::Options* options,
                      const SchemaProvider::Defaults* defaults) {
            // Copies: later changes to the Python objects do not reach the
            // provider.
            SchemaProvider::Defaults defaults_copy = require_value(defaults);
            osk::runtime::Options options_copy = require_value(options);
            osk::descriptor::ValidatedDescriptor descriptor_copy = require_value(descriptor);
            return std::make_shared<SchemaProvider>(std::move(descriptor_copy), std::move(options_copy),
                                                    std::move(defaults_copy));
          }),
          py::arg("descriptor"), py::arg("options") = default_options,
          py::arg("defaults") = SchemaProvider::Defaults());
}

}  // namespace tarnel::pybind
