// Provider descriptors, descriptor and runtime policies, their loaders and
// the two built-in policy documents.
#include "bindings/common/prelude.hpp"
#include "bindings/provider/provider_area.hpp"

#include "bindings/provider/policy_views.hpp"
#include "bindings/provider/record_fields.hpp"
#include "osk/configuration/runtime_policy.hpp"
#include "osk/descriptor/descriptor.hpp"

namespace tarnel::pybind {
namespace {

namespace d = osk::descriptor;

// Result holds either the value or a ConfigError. An error becomes ValueError("code: message");
// otherwise the value is moved out.
template <class T>
T value_or_raise(d::Result<T>&& result) {
  if (auto* error = std::get_if<d::ConfigError>(&result)) throw py::value_error(error->code + ": " + error->message);
  return std::get<T>(std::move(result));
}

// Passing None for policy means the built-in descriptor policy.
std::shared_ptr<const d::DescriptorPolicy> policy_or_builtin(const DescriptorPolicyView* view) {
  return view ? view->policy : d::builtin_policy();
}

}  // namespace

void register_descriptors(py::module_& m) {
  using d::ValidatedDescriptor;
  using Overrides = std::vector<std::pair<std::string, std::string>>;

  // No constructor is bound and all four fields are read-only, so instances come only from the
  // load_provider_descriptor functions.
  py::class_<ValidatedDescriptor>(m, "ValidatedDescriptor")
      .def_readonly("id", &ValidatedDescriptor::id)
      .def_readonly("revision", &ValidatedDescriptor::revision)
      .def_readonly("family", &ValidatedDescriptor::family)
      .def_readonly("base_url", &ValidatedDescriptor::base_url);

  // Wraps a shared policy. Its identity is returned as bytes, not str.
  py::class_<DescriptorPolicyView>(m, "ProviderDescriptorPolicy")
      .def_property_readonly("identity", [](const DescriptorPolicyView& v) { return py::bytes(v.policy->identity()); });

  m.def("builtin_provider_policy", [] { return DescriptorPolicyView{d::builtin_policy()}; });
  // Returns the built-in policy document as a new Python str; builtin_provider_policy gives the
  // loaded form.
  m.def("provider_policy_json", [] { return std::string(d::builtin_policy_document()); });
  m.def("provider_codec_defaults_json", [] { return std::string(d::codec_defaults_document()); });
  m.def(
      "load_provider_policy",
      [](std::string_view family_json, std::string_view resource_json) {
        // Both JSON documents are required. Any ConfigError from parsing or checking them raises
        // ValueError.
        return DescriptorPolicyView{value_or_raise(d::load_policy(family_json, resource_json))};
      },
      py::arg("family_json"), py::arg("resource_json"));
  m.def(
      "load_provider_descriptor",
      [](std::string_view source, const DescriptorPolicyView* policy) {
        // Loads one descriptor source against the given policy, or the built-in one when policy is
        // None.
        return value_or_raise(d::load(source, policy_or_builtin(policy)));
      },
      py::arg("source"), py::arg("policy") = py::none());

  using Environment = d::DeploymentHeaderEnvironment;
  // Default-constructible, with two read-write fields that Python fills before calling the
  // deployment-headers loader.
  py::class_<Environment>(m, "ProviderDeploymentHeaderEnvironment")
      .def(py::init<>())
      .def_readwrite("anthropic_workspace_id", &Environment::anthropic_workspace_id)
      .def_readwrite("anthropic_beta", &Environment::anthropic_beta);

  m.def(
      "load_provider_descriptor_with_environment_headers",
      [](std::string_view source, const Overrides& overrides, const DescriptorPolicyView* policy) {
        // overrides is a list of (name, value) string pairs and defaults to empty.
        return value_or_raise(d::load_with_environment_headers(source, overrides, policy_or_builtin(policy)));
      },
      py::arg("source"), py::arg("overrides") = Overrides{}, py::arg("policy") = py::none());
  m.def(
      "load_provider_descriptor_with_deployment_headers",
      [](std::string_view source, const Overrides& overrides, const Environment* environment,
         const DescriptorPolicyView* policy) {
        // environment has no default, unlike policy; it is passed through require_value before the
        // load.
        return value_or_raise(d::load_with_deployment_headers(source, overrides, require_value(environment),
                                                              policy_or_builtin(policy)));
      },
      py::arg("source"), py::arg("overrides"), py::arg("environment"), py::arg("policy") = py::none());

  // Opaque: no constructor or members are bound, so Python only passes it along after getting one
  // from the two functions below.
  py::class_<RuntimePolicyView>(m, "ProviderRuntimePolicy");
  m.def("builtin_provider_runtime_policy", [] { return RuntimePolicyView{osk::configuration::builtin_runtime_policy()}; });
  m.def(
      "load_provider_runtime_policy",
      [](std::string_view runtime_json, std::string_view error_json) {
        // Both documents are required. A ConfigError raises ValueError through value_or_raise.
        return RuntimePolicyView{value_or_raise(osk::configuration::load_runtime_policy(runtime_json, error_json))};
      },
      py::arg("runtime_json"), py::arg("error_json"));
}

}  // namespace tarnel::pybind
