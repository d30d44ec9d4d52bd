/*
 * Builds the admission profile and the policy snapshot, and converts budgets between their two
 * shapes. Each builder setter edits a private draft and returns the builder, so calls chain.
 * build() checks the required fields, then seals a copy through seal_record, whose id and text
 * become the record's hash and canonical text. A policy snapshot holds only the profile's hash, so
 * the profile must be built before it is passed to admission_profile().
 */
#include "tarnel/program/admission.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <stdexcept>

#include "tarnel/program/records.hpp"

namespace tarnel::program {

namespace {

// Turns each enum value into its text, keeping the list's order, so the sealed array lists values
// in the order they were first allowed.
template <class E>
json names(const std::vector<E>& values) {
  json out = json::array();
  for (auto v : values) out.push_back(to_text(v));
  return out;
}

// Each identity becomes a four-field object; all four fields go into the sealed profile, although
// allows() compares only kind and name.
json identities(const std::vector<ExecutableIdentity>& list) {
  json out = json::array();
  for (const auto& i : list)
    out.push_back({{"kind", to_text(i.kind)},
                   {"name", i.name},
                   {"semantic_version", i.semantic_version},
                   {"implementation_digest", i.implementation_digest}});
  return out;
}

// Linear search, fine for short lists: a repeated allow call leaves the list unchanged.
template <class T>
void add_once(std::vector<T>& list, T value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

// Compares the distinct count with the full count: {"a","b","a"} gives 2 against 3, so it throws
// "policy snapshot lists a capability twice".
void refuse_repeats(const std::vector<std::string>& list, const char* what) {
  if (std::set<std::string>(list.begin(), list.end()).size() != list.size())
    throw std::invalid_argument(std::string("policy snapshot lists ") + what + " twice");
}

}  // namespace

// Matches on kind and name only, so an identity allowed under any version or digest admits that
// name; an empty list allows nothing.
bool AdmissionProfile::allows(ExecutableKind kind, const std::string& name) const noexcept {
  return std::any_of(executables_.begin(), executables_.end(),
                     [&](const ExecutableIdentity& i) { return i.kind == kind && i.name == name; });
}

AdmissionProfileBuilder& AdmissionProfileBuilder::id(std::string value) {
  profile_.id_ = std::move(value);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::semantic_version(std::string value) {
  profile_.semantic_version_ = std::move(value);
  return *this;
}
// Only the fingerprint is kept; the snapshot itself is not held.
AdmissionProfileBuilder& AdmissionProfileBuilder::registry(const RegistrySnapshot& snapshot) {
  profile_.registry_fingerprint_ = snapshot.fingerprint();
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::mode(AdmissionMode value) {
  profile_.mode_ = value;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::max_program_schema_version(std::uint32_t value) {
  profile_.max_program_schema_version_ = value;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::minimum_execution_guarantee(ExecutionGuarantee value) {
  profile_.minimum_guarantee_ = value;
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_source_kind(SourceKind kind) {
  add_once(profile_.source_kinds_, kind);
  return *this;
}
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_effect_mode(EffectMode mode) {
  add_once(profile_.effect_modes_, mode);
  return *this;
}
// Unlike source kinds and effect modes, executables are not de-duplicated, so a repeated call
// lists the identity twice in the sealed record.
AdmissionProfileBuilder& AdmissionProfileBuilder::allow_executable(ExecutableIdentity identity) {
  profile_.executables_.push_back(std::move(identity));
  return *this;
}

// Seals a copy, so the builder stays usable and can build again; the id is the only required
// field.
AdmissionProfile AdmissionProfileBuilder::build() const {
  if (profile_.id_.empty()) throw std::invalid_argument("admission profile needs an id");
  AdmissionProfile out = profile_;
  auto sealed = seal_record("program_admission_profile",
                            {{"profile_id", out.id_},
                             {"semantic_version", out.semantic_version_},
                             {"registry_fingerprint", out.registry_fingerprint_},
                             {"mode", to_text(out.mode_)},
                             {"max_program_schema_version", out.max_program_schema_version_},
                             {"minimum_execution_guarantee", to_text(out.minimum_guarantee_)},
                             {"allowed_source_kinds", names(out.source_kinds_)},
                             {"allowed_effect_modes", names(out.effect_modes_)},
                             {"allowed_executables", identities(out.executables_)}});
  out.hash_ = std::move(sealed.id);
  out.canonical_ = std::move(sealed.text);
  return out;
}

// RunBudget's max_dynamic_compiles is checked against the uint32 maximum before narrowing:
// 4294967296 throws, 4294967295 passes. The other fields are copied by position, so this list must
// follow BudgetLimits' field order.
BudgetLimits budget_limits(const RunBudget& b) {
  if (b.max_dynamic_compiles > std::numeric_limits<std::uint32_t>::max())
    throw std::invalid_argument("max_dynamic_compiles exceeds uint32 range");
  return BudgetLimits{b.wall_time_ms,           b.model_tokens,   b.monetary_microunits,
                      b.max_concurrency,        b.max_program_operations, b.max_core_steps,
                      static_cast<std::uint32_t>(b.max_dynamic_compiles), b.max_child_depth, b.max_total_children};
}

// The reverse copy needs no range check, since each value fits its RunBudget field.
RunBudget as_run_budget(const BudgetLimits& l) {
  return RunBudget{l.wall_time_ms,           l.model_tokens,   l.monetary_microunits,
                   l.max_concurrency,        l.max_program_operations, l.max_core_steps,
                   l.max_dynamic_compiles,   l.max_child_depth, l.max_total_children};
}

PolicySnapshotBuilder& PolicySnapshotBuilder::id(std::string value) {
  policy_.id_ = std::move(value);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::semantic_version(std::string value) {
  policy_.semantic_version_ = std::move(value);
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::owner_scope(std::string value) {
  policy_.owner_scope_ = std::move(value);
  return *this;
}
// Copies only the profile's hash, so later changes to the profile builder do not reach this
// policy.
PolicySnapshotBuilder& PolicySnapshotBuilder::admission_profile(const AdmissionProfile& profile) {
  policy_.profile_hash_ = profile.hash();
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::budget_ceiling(BudgetLimits limits) {
  policy_.ceiling_ = limits;
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::minimum_execution_guarantee(ExecutionGuarantee value) {
  policy_.minimum_guarantee_ = value;
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_capability(std::string capability) {
  policy_.capabilities_.push_back(std::move(capability));
  return *this;
}
PolicySnapshotBuilder& PolicySnapshotBuilder::allow_effect(std::string effect) {
  policy_.effects_.push_back(std::move(effect));
  return *this;
}

// Needs an id, an owner scope and an admission profile, and refuses repeated capabilities or
// effects rather than dropping them. The ceiling is sealed in RunBudget's JSON form through
// as_run_budget.
PolicySnapshot PolicySnapshotBuilder::build() const {
  if (policy_.id_.empty()) throw std::invalid_argument("policy snapshot needs an id");
  if (policy_.owner_scope_.empty()) throw std::invalid_argument("policy snapshot needs an owner scope");
  if (policy_.profile_hash_.empty()) throw std::invalid_argument("policy snapshot needs an admission profile");
  refuse_repeats(policy_.capabilities_, "a capability");
  refuse_repeats(policy_.effects_, "an effect");
  PolicySnapshot out = policy_;
  auto sealed = seal_record("program_policy_snapshot",
                            {{"policy_id", out.id_},
                             {"semantic_version", out.semantic_version_},
                             {"owner_scope", out.owner_scope_},
                             {"admission_profile_hash", out.profile_hash_},
                             {"budget_ceiling", to_json(as_run_budget(out.ceiling_))},
                             {"minimum_execution_guarantee", to_text(out.minimum_guarantee_)},
                             {"allowed_capabilities", string_array(out.capabilities_)},
                             {"allowed_effects", string_array(out.effects_)}});
  out.hash_ = std::move(sealed.id);
  out.canonical_ = std::move(sealed.text);
  return out;
}

}  // namespace tarnel::program
