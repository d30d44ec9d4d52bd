// What a catalog admits under: the admission profile (which sources,
// executables and schema versions a bundle may use) and the policy snapshot
// (an owner scope's ceiling, capabilities and effects). Both are canonical
// records whose hash names them in versions and activations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarnel/program/enums.hpp"
#include "tarnel/program/registry.hpp"
#include "tarnel/program/run_records.hpp"

namespace tarnel::program {

class AdmissionProfile {
 public:
  const std::string& id() const noexcept { return id_; }
  const std::string& semantic_version() const noexcept { return semantic_version_; }
  const std::string& registry_fingerprint() const noexcept { return registry_fingerprint_; }
  AdmissionMode mode() const noexcept { return mode_; }
  std::uint32_t max_program_schema_version() const noexcept { return max_program_schema_version_; }
  ExecutionGuarantee minimum_execution_guarantee() const noexcept { return minimum_guarantee_; }
  const std::vector<SourceKind>& allowed_source_kinds() const noexcept { return source_kinds_; }
  const std::vector<EffectMode>& allowed_effect_modes() const noexcept { return effect_modes_; }
  const std::vector<ExecutableIdentity>& allowed_executables() const noexcept { return executables_; }
  bool allows(ExecutableKind kind, const std::string& name) const noexcept;

  // "sha256:<hex>" of the canonical text.
  const std::string& hash() const noexcept { return hash_; }
  const std::string& serialize_canonical() const noexcept { return canonical_; }

 private:
  friend class AdmissionProfileBuilder;
  std::string id_;
  std::string semantic_version_;
  std::string registry_fingerprint_;
  AdmissionMode mode_ = AdmissionMode::Verified;
  std::uint32_t max_program_schema_version_ = 0;
  ExecutionGuarantee minimum_guarantee_ = ExecutionGuarantee::Strict;
  std::vector<SourceKind> source_kinds_;
  std::vector<EffectMode> effect_modes_;
  std::vector<ExecutableIdentity> executables_;
  std::string hash_;
  std::string canonical_;
};

// Settings apply in call order; build() seals the profile. The registry is
// named by its fingerprint: executables are allowed one by one.
class AdmissionProfileBuilder {
 public:
  AdmissionProfileBuilder& id(std::string value);
  AdmissionProfileBuilder& semantic_version(std::string value);
  AdmissionProfileBuilder& registry(const RegistrySnapshot& snapshot);
  AdmissionProfileBuilder& mode(AdmissionMode value);
  AdmissionProfileBuilder& max_program_schema_version(std::uint32_t value);
  AdmissionProfileBuilder& minimum_execution_guarantee(ExecutionGuarantee value);
  AdmissionProfileBuilder& allow_source_kind(SourceKind kind);
  AdmissionProfileBuilder& allow_effect_mode(EffectMode mode);
  AdmissionProfileBuilder& allow_executable(ExecutableIdentity identity);
  // Throws std::invalid_argument for an empty id or a value that cannot be
  // written canonically.
  AdmissionProfile build() const;

 private:
  AdmissionProfile profile_;
};

// A run budget's ceiling as a policy holds it; dynamic compiles are 32-bit.
struct BudgetLimits {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint32_t max_concurrency = 0;
  std::uint64_t max_program_operations = 0;
  std::uint64_t max_core_steps = 0;
  std::uint32_t max_dynamic_compiles = 0;
  std::uint32_t max_child_depth = 0;
  std::uint64_t max_total_children = 0;
};

// Throws std::invalid_argument "max_dynamic_compiles exceeds uint32 range".
BudgetLimits budget_limits(const RunBudget& budget);
RunBudget as_run_budget(const BudgetLimits& limits);

class PolicySnapshot {
 public:
  const std::string& id() const noexcept { return id_; }
  const std::string& semantic_version() const noexcept { return semantic_version_; }
  const std::string& owner_scope() const noexcept { return owner_scope_; }
  const std::string& admission_profile_hash() const noexcept { return profile_hash_; }
  const BudgetLimits& budget_ceiling() const noexcept { return ceiling_; }
  ExecutionGuarantee minimum_execution_guarantee() const noexcept { return minimum_guarantee_; }
  const std::vector<std::string>& allowed_capabilities() const noexcept { return capabilities_; }
  const std::vector<std::string>& allowed_effects() const noexcept { return effects_; }

  const std::string& hash() const noexcept { return hash_; }
  const std::string& serialize_canonical() const noexcept { return canonical_; }

 private:
  friend class PolicySnapshotBuilder;
  std::string id_;
  std::string semantic_version_;
  std::string owner_scope_;
  std::string profile_hash_;
  BudgetLimits ceiling_;
  ExecutionGuarantee minimum_guarantee_ = ExecutionGuarantee::Strict;
  std::vector<std::string> capabilities_;
  std::vector<std::string> effects_;
  std::string hash_;
  std::string canonical_;
};

// Capabilities and effects are kept in the order given; build() refuses a
// repeated one, so the policy's text is the caller's decision, not ours.
class PolicySnapshotBuilder {
 public:
  PolicySnapshotBuilder& id(std::string value);
  PolicySnapshotBuilder& semantic_version(std::string value);
  PolicySnapshotBuilder& owner_scope(std::string value);
  PolicySnapshotBuilder& admission_profile(const AdmissionProfile& profile);
  PolicySnapshotBuilder& budget_ceiling(BudgetLimits limits);
  PolicySnapshotBuilder& minimum_execution_guarantee(ExecutionGuarantee value);
  PolicySnapshotBuilder& allow_capability(std::string capability);
  PolicySnapshotBuilder& allow_effect(std::string effect);
  // Throws std::invalid_argument for an empty id or owner scope, a missing
  // profile or a repeated capability or effect.
  PolicySnapshot build() const;

 private:
  PolicySnapshot policy_;
};

// One admission request: the scope it is for and what it is judged by.
struct ProgramAdmission {
  std::string owner_scope;
  AdmissionProfile profile;
  PolicySnapshot policy;
  // Capabilities withheld from this admission although the policy allows them.
  std::vector<std::string> withheld_capabilities;
};

}  // namespace tarnel::program
