// Activations, the admission policy and the in-memory catalog.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "tarnel/program/records.hpp"
#include "tarnel/program/runtime.hpp"

namespace tarnel::program {

namespace {

[[noreturn]] void refuse(const std::string& reason) {
  throw std::invalid_argument("program admission refused: " + reason);
}

bool subset(const std::vector<std::string>& wanted, const std::vector<std::string>& allowed) {
  return std::all_of(wanted.begin(), wanted.end(),
                     [&](const std::string& w) { return std::binary_search(allowed.begin(), allowed.end(), w); });
}

}  // namespace

ProgramActivation::ProgramActivation(std::string owner_scope, std::string active_version_id, std::uint64_t generation,
                                     std::string policy_snapshot_hash)
    : owner_scope_(std::move(owner_scope)),
      active_version_id_(std::move(active_version_id)),
      generation_(generation),
      policy_snapshot_hash_(std::move(policy_snapshot_hash)) {
  auto sealed = seal_record("program_activation", {{"owner_scope", owner_scope_},
                                                   {"active_version_id", active_version_id_},
                                                   {"generation", generation_},
                                                   {"policy_snapshot_hash", policy_snapshot_hash_}});
  id_ = std::move(sealed.id);
  canonical_ = std::move(sealed.text);
}

ProgramActivation ProgramActivation::parse(std::string_view text) {
  const json f = open_record(text, "program_activation",
                             {"owner_scope", "active_version_id", "generation", "policy_snapshot_hash"});
  return ProgramActivation(field_string(f, "owner_scope"), field_string(f, "active_version_id"),
                           field_u64(f, "generation"), field_string(f, "policy_snapshot_hash"));
}

AdmissionPolicy make_admission_policy(const RegistrySnapshot& registry, std::string owner_scope,
                                      std::string compiler_build_id, const RunBudget& ceiling) {
  AdmissionPolicy p;
  p.owner_scope = std::move(owner_scope);
  p.registry_fingerprint = registry.fingerprint();
  p.compiler_build_id = std::move(compiler_build_id);
  p.budget_ceiling = ceiling;
  std::set<std::string> capabilities;
  std::set<std::string> effects;
  for (const auto& e : registry.executables()) {
    capabilities.insert(e.manifest.required_capabilities.begin(), e.manifest.required_capabilities.end());
    effects.insert(e.manifest.declared_effects.begin(), e.manifest.declared_effects.end());
  }
  p.allowed_capabilities.assign(capabilities.begin(), capabilities.end());
  p.allowed_effects.assign(effects.begin(), effects.end());
  p.policy_snapshot_hash = seal_record("program_policy", {{"owner_scope", p.owner_scope},
                                                          {"registry_fingerprint", p.registry_fingerprint},
                                                          {"compiler_build_id", p.compiler_build_id},
                                                          {"max_program_schema_version", p.max_program_schema_version},
                                                          {"allowed_capabilities", string_array(p.allowed_capabilities)},
                                                          {"allowed_effects", string_array(p.allowed_effects)},
                                                          {"budget_ceiling", to_json(ceiling)}})
                               .id;
  return p;
}

ProgramCatalog::ProgramCatalog(AdmissionPolicy policy) : policy_(std::move(policy)) {}

ProgramVersion ProgramCatalog::admit(const ProgramBundle& bundle) {
  // Re-reading the canonical text recomputes the id and every definition
  // hash, so a bundle altered after sealing cannot pass.
  auto checked = std::make_shared<const ProgramBundle>(ProgramBundle::parse(bundle.serialize_canonical()));
  if (checked->id() != bundle.id()) refuse("bundle id does not match its content");
  if (checked->source_kind() != SourceKind::JavaScript) refuse("only JavaScript sources are admitted");
  if (checked->registry_fingerprint() != policy_.registry_fingerprint) refuse("registry fingerprint differs");
  if (checked->build_id() != policy_.compiler_build_id) refuse("compiler build id differs");
  if (!subset(checked->capabilities(), policy_.allowed_capabilities)) refuse("capability not allowed by the policy");
  if (!subset(checked->effects(), policy_.allowed_effects)) refuse("effect not allowed by the policy");
  auto version = ProgramVersion::create(checked->id(), policy_.owner_scope, policy_.policy_snapshot_hash,
                                        checked->execution_guarantee());
  std::lock_guard lock(mu_);
  admitted_.try_emplace(version.id(), AdmittedProgram{std::move(checked), version});
  return version;
}

AdmittedProgram ProgramCatalog::find_id(std::string_view owner_scope, const std::string& version_id) const {
  std::lock_guard lock(mu_);
  auto it = admitted_.find(version_id);
  if (it == admitted_.end() || it->second.version.ownership_scope() != owner_scope)
    throw std::invalid_argument("program version was not admitted by this host for its owner scope");
  return it->second;
}

AdmittedProgram ProgramCatalog::find(std::string_view owner_scope, const ProgramVersion& version) const {
  auto found = find_id(owner_scope, version.id());
  if (found.version.serialize_canonical() != version.serialize_canonical())
    throw std::invalid_argument("program version was not admitted by this host for its owner scope");
  return found;
}

ProgramActivationResult ProgramCatalog::activate(std::string_view owner_scope, const std::string& version_id,
                                                 std::uint64_t expected_generation) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[std::string(owner_scope)];
  if (!slot.active.empty() && slot.active == version_id) return ProgramActivationResult::AlreadyPresent;
  auto it = admitted_.find(version_id);
  if (it == admitted_.end() || it->second.version.ownership_scope() != owner_scope) return ProgramActivationResult::Conflict;
  if (expected_generation != slot.generation) return ProgramActivationResult::Conflict;
  slot.previous = std::move(slot.active);
  slot.active = version_id;
  ++slot.generation;
  return ProgramActivationResult::Activated;
}

ProgramActivationResult ProgramCatalog::rollback(std::string_view owner_scope, const std::string& version_id,
                                                 std::uint64_t expected_generation) {
  std::lock_guard lock(mu_);
  auto& slot = slots_[std::string(owner_scope)];
  if (!slot.active.empty() && slot.active == version_id) return ProgramActivationResult::AlreadyPresent;
  if (slot.previous.empty() || slot.previous != version_id || expected_generation != slot.generation)
    return ProgramActivationResult::Conflict;
  // One step only: the rolled-back-from version is not kept as a target.
  slot.active = std::move(slot.previous);
  slot.previous.clear();
  ++slot.generation;
  return ProgramActivationResult::Activated;
}

std::optional<ProgramActivation> ProgramCatalog::activation(std::string_view owner_scope) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(owner_scope);
  if (it == slots_.end() || it->second.active.empty()) return std::nullopt;
  return ProgramActivation(std::string(owner_scope), it->second.active, it->second.generation,
                           policy_.policy_snapshot_hash);
}

}  // namespace tarnel::program
