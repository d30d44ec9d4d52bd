// Closed vocabularies of the durable context runtime. Records spell them by
// member name and bindings by number, so both are part of the interface:
// append only.
#pragma once

#include <cstdint>

namespace tarnel {

enum class RuntimeTrustClass : std::uint8_t { UntrustedInput, ModelOutput, ToolOutput, Developer, HostPolicy };

enum class ContextArtifactKind : std::uint8_t { RawHistory, DerivedContext, RequiredSkill, HookOutput, HardConstraint };

enum class ContextPlacement : std::uint8_t { BeforeLatestUser, AfterLatestUser };

enum class RuntimeGuaranteeProfile : std::uint8_t { Legacy, Recorded, Strict };

enum class ContextStoreAppendResult : std::uint8_t { Appended, AlreadyPresent, Conflict };

enum class ContextArtifactPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };

enum class ProviderDispatchReceiptPutResult : std::uint8_t { Stored, AlreadyPresent, Conflict };

enum class ProviderDispatchOutcomePutResult : std::uint8_t { Stored, AlreadyPresent, Conflict, MissingDispatch };

enum class ProviderDispatchState : std::uint8_t {
  Unavailable,
  Missing,
  AdmittedPending,
  Succeeded,
  Failed,
  ReconciliationRequired,
};

}  // namespace tarnel
