// The durable context runtime area: its nine enums, the record classes in
// their fixed order and the ContextBudgetBlocked exception.
#include "bindings/common/prelude.hpp"
#include "bindings/common/python_errors.hpp"
#include "bindings/context_runtime/context_area.hpp"

#include <pybind11/gil_safe_call_once.h>

#include "tarnel/context/enums.hpp"
#include "tarnel/context/errors.hpp"

namespace tarnel::pybind {

namespace {

// Each enum is registered under the same Python name as its C++ type.
void register_enums(py::module_& m) {
  // The context runtime enumerations carry no docstring, not even the member list.
  py::options options;
  // py::options is scoped: its settings revert when options is destroyed at the end of this
  // function, so the suppressed member docstring affects only the enums registered here.
  options.disable_enum_members_docstring();
  py::enum_<tarnel::RuntimeTrustClass>(m, "RuntimeTrustClass")
      .value("UntrustedInput", tarnel::RuntimeTrustClass::UntrustedInput)
      .value("ModelOutput", tarnel::RuntimeTrustClass::ModelOutput)
      .value("ToolOutput", tarnel::RuntimeTrustClass::ToolOutput)
      .value("Developer", tarnel::RuntimeTrustClass::Developer)
      .value("HostPolicy", tarnel::RuntimeTrustClass::HostPolicy);
  py::enum_<tarnel::ContextArtifactKind>(m, "ContextArtifactKind")
      .value("RawHistory", tarnel::ContextArtifactKind::RawHistory)
      .value("DerivedContext", tarnel::ContextArtifactKind::DerivedContext)
      .value("RequiredSkill", tarnel::ContextArtifactKind::RequiredSkill)
      .value("HookOutput", tarnel::ContextArtifactKind::HookOutput)
      .value("HardConstraint", tarnel::ContextArtifactKind::HardConstraint);
  py::enum_<tarnel::ContextPlacement>(m, "ContextPlacement")
      .value("BeforeLatestUser", tarnel::ContextPlacement::BeforeLatestUser)
      .value("AfterLatestUser", tarnel::ContextPlacement::AfterLatestUser);
  py::enum_<tarnel::RuntimeGuaranteeProfile>(m, "RuntimeGuaranteeProfile")
      .value("Legacy", tarnel::RuntimeGuaranteeProfile::Legacy)
      .value("Recorded", tarnel::RuntimeGuaranteeProfile::Recorded)
      .value("Strict", tarnel::RuntimeGuaranteeProfile::Strict);
  // The three store put or append results share member names but are separate Python types. A
  // result should be compared against the enum of the operation that returned it.
  py::enum_<tarnel::ContextStoreAppendResult>(m, "ContextStoreAppendResult")
      .value("Appended", tarnel::ContextStoreAppendResult::Appended)
      .value("AlreadyPresent", tarnel::ContextStoreAppendResult::AlreadyPresent)
      .value("Conflict", tarnel::ContextStoreAppendResult::Conflict);
  py::enum_<tarnel::ContextArtifactPutResult>(m, "ContextArtifactPutResult")
      .value("Stored", tarnel::ContextArtifactPutResult::Stored)
      .value("AlreadyPresent", tarnel::ContextArtifactPutResult::AlreadyPresent)
      .value("Conflict", tarnel::ContextArtifactPutResult::Conflict);
  py::enum_<tarnel::ProviderDispatchReceiptPutResult>(m, "ProviderDispatchReceiptPutResult")
      .value("Stored", tarnel::ProviderDispatchReceiptPutResult::Stored)
      .value("AlreadyPresent", tarnel::ProviderDispatchReceiptPutResult::AlreadyPresent)
      .value("Conflict", tarnel::ProviderDispatchReceiptPutResult::Conflict);
  // The outcome put result is the one result enum with a fourth member, MissingDispatch.
  py::enum_<tarnel::ProviderDispatchOutcomePutResult>(m, "ProviderDispatchOutcomePutResult")
      .value("Stored", tarnel::ProviderDispatchOutcomePutResult::Stored)
      .value("AlreadyPresent", tarnel::ProviderDispatchOutcomePutResult::AlreadyPresent)
      .value("Conflict", tarnel::ProviderDispatchOutcomePutResult::Conflict)
      .value("MissingDispatch", tarnel::ProviderDispatchOutcomePutResult::MissingDispatch);
  py::enum_<tarnel::ProviderDispatchState>(m, "ProviderDispatchState")
      .value("Unavailable", tarnel::ProviderDispatchState::Unavailable)
      .value("Missing", tarnel::ProviderDispatchState::Missing)
      .value("AdmittedPending", tarnel::ProviderDispatchState::AdmittedPending)
      .value("Succeeded", tarnel::ProviderDispatchState::Succeeded)
      .value("Failed", tarnel::ProviderDispatchState::Failed)
      .value("ReconciliationRequired", tarnel::ProviderDispatchState::ReconciliationRequired);
}

// The Python type lives for the whole process: the translator reads it long
// after the module object that first made it.
PYBIND11_CONSTINIT py::gil_safe_call_once_and_store<py::object> budget_blocked_type;

// Translators can be called with a null pointer, so that case returns at once. Any exception other
// than ContextBudgetBlocked leaves the try uncaught and goes on to the next translator in pybind's
// chain.
void translate_budget_blocked(std::exception_ptr p) {
  if (!p) return;
  try {
    std::rethrow_exception(p);
  } catch (const tarnel::ContextBudgetBlocked& e) {
    // The Python error uses the stored type and the engine exception's message.
    set_python_error(budget_blocked_type.get_stored().ptr(), e.message());
  }
}

// Waiting for the once-flag releases the interpreter lock, so a second
// importing thread cannot deadlock against the first.
void register_budget_blocked(py::module_& m) {
  // The lambda runs only on the first call. Later calls reuse the stored type, so the translator
  // is registered once however many times this module is initialised.
  auto& type = budget_blocked_type
                   .call_once_and_store_result([&m] {
                     // The new Python class derives from Exception, so a plain except Exception
                     // catches it, and it is named from the module through dotted_name_in.
                     py::object made = new_exception_type(dotted_name_in(m, "ContextBudgetBlocked"), PyExc_Exception);
                     py::register_exception_translator(&translate_budget_blocked);
                     return made;
                   })
                   .get_stored();
  // Each call attaches the same stored object, so every module set up here exposes one identical
  // exception class.
  m.attr("ContextBudgetBlocked") = type;
}

}  // namespace

// Classes are registered before the registrations whose signatures name them. For example,
// artifacts and epochs come before assembly receipts, so the generated signatures show Python
// class names rather than C++ ones.
void init_context_runtime(py::module_& m) {
  register_enums(m);
  register_history_records(m);
  register_artifacts(m);
  register_epochs(m);
  register_assembly_receipts(m);
  register_context_stores(m);
  register_context_requirements(m);
  register_transform_receipts(m);
  register_budget_blocked(m);
  register_turn_assembler(m);
  register_dispatch_receipts(m);
  register_dispatch_receipt_stores(m);
  register_journaled_dispatch(m);
}

}  // namespace tarnel::pybind
