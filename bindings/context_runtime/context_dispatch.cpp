// Journaled dispatch: the controlled provider, the runtime interposition
// controller and the strict runtime profile. Their calls release the
// interpreter lock for the whole engine call; the engine calls back into
// Python (providers, receipt stores, hooks, observers) on its own.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_refs.hpp"
#include "bindings/common/strict_sequence.hpp"
#include "bindings/context_runtime/context_area.hpp"
#include "bindings/provider/provider_holders.hpp"

#include "tarnel/context/controlled_provider.hpp"
#include "tarnel/context/runtime_interposition.hpp"
#include "tarnel/graph/engine.hpp"
#include "tarnel/hooks/runtime.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::ContextAssemblyReceipt;
using tarnel::ControlledProvider;
using tarnel::ProviderRequest;
using tarnel::RuntimeInterpositionController;
using tarnel::StrictRuntimeProfile;

using ProviderPtr = std::shared_ptr<tarnel::Provider>;
using ReceiptStorePtr = std::shared_ptr<tarnel::ProviderDispatchReceiptStore>;
using Texts = Sequence<std::string>;

// The engine holds Python-written providers and stores through leases, so
// they outlive every Python reference for as long as an engine object holds
// them (a controller installed on a graph engine included).
ProviderPtr leased(const ProviderPtr& provider) { return own_python_provider(py::cast(provider)); }

osk::SharedOutcome invoke_unlocked(RuntimeInterpositionController& controller, const ProviderRequest& request) {
  ProviderRequest copy = request;
  gil_release release;
  return controller.invoke(std::move(copy), {});
}

void register_controlled_provider(py::module_& m) {
  // Owns its leases and keeps what it was given, as the controller does.
  py::class_<ControlledProvider, std::shared_ptr<ControlledProvider>>(m, "ControlledProvider", collected())
      .def(py::init([](const ProviderPtr& provider, const ReceiptStorePtr& receipts, std::string identity) {
             held_by owned;
             auto controlled = std::make_shared<ControlledProvider>(
                 leased(provider), own_python_receipt_store(py::cast(receipts)), std::move(identity));
             owned.adopt(controlled);
             for (py::handle given : {py::cast(provider), py::cast(receipts)})
               if (!given.is_none()) keep_alive_with(controlled, given);
             return controlled;
           }),
           py::arg("provider"), py::arg("receipts"), py::arg("provider_binding_identity"))
      .def(
          "dispatch",
          [](ControlledProvider& self, std::string dispatch_id, const ContextAssemblyReceipt& assembly,
             const ProviderRequest& request) {
            ProviderRequest copy = request;
            gil_release release;
            return self.dispatch(std::move(dispatch_id), assembly, std::move(copy));
          },
          py::arg("dispatch_id"), py::arg("assembly"), py::arg("request"))
      .def(
          "dispatch_prepared",
          [](ControlledProvider& self, std::string dispatch_id, const ContextAssemblyReceipt& assembly,
             PreparedHandle& prepared) {
            // Consumed under the lock, before anything else can happen: a
            // failed dispatch does not give the request back.
            tarnel::PreparedProviderRequest request = prepared.consume();
            gil_release release;
            return self.dispatch_prepared(std::move(dispatch_id), assembly, std::move(request),
                                          tarnel::ProviderBudgetClaim{});
          },
          py::arg("dispatch_id"), py::arg("assembly"), py::arg("prepared"));
}

void register_interposition_controller(py::module_& m) {
  using Controller = RuntimeInterpositionController;
  // The controller's Python object owns the leases it was made with and
  // keeps every object it was given, one reference per call.
  py::class_<Controller, std::shared_ptr<Controller>>(m, "RuntimeInterpositionController", collected())
      .def(py::init([](const ProviderPtr& provider, std::shared_ptr<tarnel::ContextStore> context_store,
                       const ReceiptStorePtr& dispatch_store, std::string identity, std::uint64_t max_input_tokens,
                       Texts skills) {
             held_by owned;
             auto controller = std::make_shared<Controller>(leased(provider), context_store,
                                                            own_python_receipt_store(py::cast(dispatch_store)),
                                                            std::move(identity), max_input_tokens, std::move(skills.items));
             owned.adopt(controller);
             for (py::handle given : {py::cast(provider), py::cast(context_store), py::cast(dispatch_store)})
               if (!given.is_none()) keep_alive_with(controller, given);
             return controller;
           }),
           py::arg("provider"), py::arg("context_store"), py::arg("dispatch_store"),
           py::arg("provider_binding_identity"), py::arg("max_input_tokens") = 0,
           py::arg("static_required_skill_artifact_ids") = Texts{})
      .def(
          "activate",
          [](Controller& self, std::string owner_id, const tarnel::ContextEpoch& epoch) {
            self.activate(std::move(owner_id), epoch);
          },
          py::arg(), py::arg().none(false), py::pos_only())
      .def("clear", &Controller::clear)
      .def_property_readonly("active", &Controller::active)
      .def(
          "set_hook_runtime",
          [](const std::shared_ptr<Controller>& self, std::shared_ptr<tarnel::HookRuntime> runtime) {
            if (runtime) keep_alive_with(self, py::cast(runtime));
            self->set_hook_runtime(std::move(runtime));
          },
          py::arg("runtime"))
      .def("invoke", &invoke_unlocked, py::arg("request"));
}

void register_strict_profile(py::module_& m) {
  using Profile = StrictRuntimeProfile;
  // Owns its leases and keeps what it was given, as the controller does; an
  // engine it is attached to, and its controller's Python object, keep it.
  py::class_<Profile, std::shared_ptr<Profile>>(m, "StrictRuntimeProfile", collected())
      .def(py::init([](const ProviderPtr& provider, std::shared_ptr<tarnel::DurableContextStore> context_store,
                       const std::shared_ptr<tarnel::DurableProviderDispatchReceiptStore>& dispatch_store,
                       std::shared_ptr<tarnel::HookRuntime> hook_runtime, std::string identity,
                       std::uint64_t max_input_tokens, Texts required_context, Texts required_skills) {
             held_by owned;
             const py::object given[] = {py::cast(provider), py::cast(context_store), py::cast(dispatch_store),
                                         py::cast(hook_runtime)};
             tarnel::StrictRuntimeProfileConfig config;
             config.provider = leased(provider);
             config.context_store = std::move(context_store);
             config.dispatch_store = own_python_durable_receipt_store(py::cast(dispatch_store));
             config.hook_runtime = std::move(hook_runtime);
             config.provider_binding_identity = std::move(identity);
             config.max_input_tokens = max_input_tokens;
             config.required_context_artifact_ids = std::move(required_context.items);
             config.required_skill_artifact_ids = std::move(required_skills.items);
             auto profile = std::make_shared<Profile>(std::move(config));
             owned.adopt(profile);
             for (const py::object& object : given)
               if (!object.is_none()) keep_alive_with(profile, object);
             return profile;
           }),
           py::arg("provider"), py::arg("context_store"), py::arg("dispatch_store"), py::arg("hook_runtime"),
           py::arg("provider_binding_identity"), py::arg("max_input_tokens"),
           py::arg("required_context_artifact_ids") = Texts{}, py::arg("required_skill_artifact_ids") = Texts{})
      .def(
          "activate",
          [](Profile& self, std::string owner_id, const tarnel::ContextEpoch& epoch) {
            self.activate(std::move(owner_id), epoch);
          },
          py::arg(), py::arg().none(false), py::pos_only())
      .def("clear", &Profile::clear)
      .def_property_readonly("active", &Profile::active)
      // The graph engine's Python object keeps the profile alive.
      .def(
          "attach",
          [](const std::shared_ptr<Profile>& self, tarnel::graph::GraphEngine& engine) {
            py::object engine_object = py::cast(&engine, py::return_value_policy::reference);
            keep_alive_with(engine_object.cast<std::shared_ptr<tarnel::graph::GraphEngine>>(), py::cast(self));
            self->attach(engine);
          },
          py::arg("engine"))
      .def(
          "invoke",
          [](const Profile& self, const ProviderRequest& request) {
            // A share of the controller for the whole call, taken under the lock.
            std::shared_ptr<RuntimeInterpositionController> controller = self.interposition();
            return invoke_unlocked(*controller, request);
          },
          py::arg("request"), "Invoke through this profile's strict context, Hook, and receipt boundary.")
      .def_property_readonly("interposition",
                             [](const std::shared_ptr<Profile>& self) {
                               // The controller shares the profile's leases.
                               keep_alive_with(self->interposition(), py::cast(self));
                               return self->interposition();
                             })
      .def_property_readonly("hooks", &Profile::hooks)
      .def_property_readonly("context_store", &Profile::context_store)
      .def_property_readonly("dispatch_store", &Profile::dispatch_store);
}

}  // namespace

void register_journaled_dispatch(py::module_& m) {
  register_controlled_provider(m);
  register_interposition_controller(m);
  register_strict_profile(m);
}

}  // namespace tarnel::pybind
