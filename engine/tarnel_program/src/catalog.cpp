// Activations, admission and the in-memory catalog.
#include "tarnel/program/catalog.hpp"

#include <algorithm>
#include <stdexcept>

#include "tarnel/graph/registry.hpp"
#include "tarnel/program/records.hpp"

namespace tarnel::program {

namespace {

// The only program document schema this engine compiles.
constexpr std::uint32_t kProgramSchemaVersion = 1;

// Every refusal throws std::invalid_argument with the shared prefix "program admission refused: ".
[[noreturn]] void refuse(const std::string& reason) {
  throw std::invalid_argument("program admission refused: " + reason);
}

bool listed(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// A smaller numeric value counts as the stronger guarantee: have 0 against minimum 1 passes (0 <=
// 1), have 2 against minimum 1 fails.
bool at_least(ExecutionGuarantee have, ExecutionGuarantee minimum) {
  return static_cast<std::uint8_t>(have) <= static_cast<std::uint8_t>(minimum);
}

// Every executable a core's definition names beyond the built-in reducers
// and conditions, which every registry has.
void check_executables(const json& definition, const AdmissionProfile& profile) {
  // A string name the profile does not allow refuses the whole bundle; a missing type or condition
  // reads as null and is not checked here.
  auto need = [&](ExecutableKind kind, const json& name) {
    if (!name.is_string() || profile.allows(kind, name.get<std::string>())) return;
    refuse(to_text(kind) + " '" + name.get<std::string>() + "' is not in the admission profile");
  };
  // Bound to locals: items() of a temporary would outlive it.
  const json nodes = definition.value("nodes", json::object());
  const json channels = definition.value("channels", json::object());
  const json edges = definition.value("conditional_edges", json::array());
  for (const auto& [_, node] : nodes.items()) need(ExecutableKind::Node, node.value("type", json()));
  for (const auto& [_, channel] : channels.items()) {
    // A channel without a reducer is read as "overwrite"; a name found in graph::builtin_reducers
    // needs no profile entry.
    const auto reducer = channel.value("reducer", json("overwrite"));
    if (!(reducer.is_string() && graph::builtin_reducers().count(reducer.get<std::string>())))
      need(ExecutableKind::Reducer, reducer);
  }
  for (const auto& edge : edges) {
    const auto condition = edge.value("condition", json());
    if (!(condition.is_string() && graph::builtin_conditions().count(condition.get<std::string>())))
      need(ExecutableKind::Condition, condition);
  }
}

// Runs the checks in order and throws at the first one that fails, so the reported reason is the
// earliest failing rule. Both the profile and the bundle must carry the catalog registry's
// fingerprint.
void check_admission(const ProgramBundle& b, const ProgramAdmission& a, const CatalogConfig& config) {
  const auto& profile = a.profile;
  const auto& policy = a.policy;
  if (a.owner_scope.empty() || a.owner_scope != policy.owner_scope()) refuse("policy is for another owner scope");
  if (policy.admission_profile_hash() != profile.hash()) refuse("policy names another admission profile");
  // An empty required id in the config accepts any profile or policy id.
  if (!config.required_profile_id.empty() && profile.id() != config.required_profile_id) refuse("admission profile not accepted here");
  if (!config.required_policy_id.empty() && policy.id() != config.required_policy_id) refuse("policy snapshot not accepted here");
  if (profile.registry_fingerprint() != config.registry.fingerprint() ||
      b.registry_fingerprint() != config.registry.fingerprint())
    refuse("registry fingerprint differs");
  if (b.build_id() != config.compiler_build_id) refuse("compiler build id differs");
  const auto& kinds = profile.allowed_source_kinds();
  if (std::find(kinds.begin(), kinds.end(), b.source_kind()) == kinds.end())
    refuse(to_text(b.source_kind()) + " sources are not admitted");
  // The engine compiles only schema 1, so a profile whose maximum is 0 refuses every bundle.
  if (kProgramSchemaVersion > profile.max_program_schema_version()) refuse("program schema version too new");
  const auto& modes = profile.allowed_effect_modes();
  // Only EffectMode::Declared is consulted; other allowed modes make no difference here.
  if (std::find(modes.begin(), modes.end(), EffectMode::Declared) == modes.end()) refuse("effect mode not allowed");
  if (!at_least(b.execution_guarantee(), profile.minimum_execution_guarantee()) ||
      !at_least(b.execution_guarantee(), policy.minimum_execution_guarantee()))
    refuse("execution guarantee weaker than the minimum");
  for (const auto& core : b.sealed_core_definitions()) check_executables(core.definition, profile);
  // A capability must be in the policy's list and must not be among the admission's withheld
  // capabilities.
  for (const auto& c : b.capabilities())
    if (!listed(policy.allowed_capabilities(), c) || listed(a.withheld_capabilities, c))
      refuse("capability '" + c + "' not allowed by the policy");
  for (const auto& e : b.effects())
    if (!listed(policy.allowed_effects(), e)) refuse("effect '" + e + "' not allowed by the policy");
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

// Both stores are required up front, so later calls can dereference them without checks.
ProgramCatalog::ProgramCatalog(CatalogConfig config) : config_(std::move(config)) {
  if (!config_.program_store) throw std::invalid_argument("program catalog needs a program store");
  if (!config_.generation_cache) throw std::invalid_argument("program catalog needs a generation cache");
}

// Validates a reparsed copy, stores it with a copy of the policy, and returns the derived version.
// on_admission fires only when the store held nothing under that version id before this call.
ProgramVersion ProgramCatalog::admit(const ProgramBundle& bundle, const ProgramAdmission& admission) {
  // Re-reading the canonical text recomputes the id and every definition
  // hash, so a bundle altered after sealing cannot pass.
  auto checked = std::make_shared<const ProgramBundle>(ProgramBundle::parse(bundle.serialize_canonical()));
  if (checked->id() != bundle.id()) refuse("bundle id does not match its content");
  check_admission(*checked, admission, config_);
  auto version = ProgramVersion::create(checked->id(), admission.owner_scope, admission.policy.hash(),
                                        checked->execution_guarantee());
  const bool fresh = !config_.program_store->find(version.id());
  // The store keeps the first program under a version id, so re-admitting an identical bundle
  // leaves the stored entry in place.
  config_.program_store->put(
      AdmittedProgram{std::move(checked), version, std::make_shared<const PolicySnapshot>(admission.policy)});
  if (fresh && config_.on_admission) config_.on_admission(version);
  return version;
}

// A version stored under a different owner scope is treated as not admitted.
std::optional<AdmittedProgram> ProgramCatalog::admitted(std::string_view owner_scope,
                                                        const std::string& version_id) const {
  auto found = config_.program_store->find(version_id);
  if (!found || found->version.ownership_scope() != owner_scope) return std::nullopt;
  return found;
}

AdmittedProgram ProgramCatalog::find_id(std::string_view owner_scope, const std::string& version_id) const {
  auto found = admitted(owner_scope, version_id);
  if (!found) throw std::invalid_argument("program version was not admitted by this host for its owner scope");
  return std::move(*found);
}

// Also requires the caller's version to serialize exactly like the stored one, not just share its
// id.
AdmittedProgram ProgramCatalog::find(std::string_view owner_scope, const ProgramVersion& version) const {
  auto found = find_id(owner_scope, version.id());
  if (found.version.serialize_canonical() != version.serialize_canonical())
    throw std::invalid_argument("program version was not admitted by this host for its owner scope");
  return found;
}

// Shared path for activate and rollback, guarded by the slot's generation: the call succeeds only
// when expected_generation equals the slot's current generation. Re-naming the active version
// returns AlreadyPresent before the generation is checked, so a repeated activation reports
// AlreadyPresent whatever generation it passes.
ProgramActivationResult ProgramCatalog::move_to(std::string_view owner_scope, const std::string& version_id,
                                                bool back, std::uint64_t expected_generation) {
  auto program = admitted(owner_scope, version_id);  // before the lock: the store is not ours
  std::optional<ProgramActivation> made;
  {
    std::lock_guard lock(mu_);
    auto& slot = slots_[std::string(owner_scope)];
    if (!slot.active.empty() && slot.active == version_id) return ProgramActivationResult::AlreadyPresent;
    // An unadmitted version and a stale generation both report Conflict.
    if (!program || expected_generation != slot.generation) return ProgramActivationResult::Conflict;
    // A rollback may only target the newest earlier version: with earlier [A, B] and active C,
    // rolling back to B leaves earlier [A] and active B, and C is not kept.
    if (back) {
      if (slot.earlier.empty() || slot.earlier.back() != version_id) return ProgramActivationResult::Conflict;
      // One step per rollback: the version rolled back from is not kept.
      slot.earlier.pop_back();
    } else if (!slot.active.empty() && config_.rollback_depth > 0) {
      // With rollback_depth 2, earlier [A, B] and active C, activating D gives [A, B, C], then A
      // is dropped, leaving [B, C]; depth 0 keeps nothing, so every rollback conflicts.
      slot.earlier.push_back(slot.active);
      if (slot.earlier.size() > config_.rollback_depth) slot.earlier.pop_front();
    }
    slot.active = version_id;
    slot.policy_hash = program->version.policy_snapshot_hash();
    // Each activation or rollback raises the generation by one, so a caller holding the old
    // generation gets Conflict on its next move.
    ++slot.generation;
    // The activation record is built under the lock, so it matches the slot state this call
    // produced.
    made.emplace(std::string(owner_scope), slot.active, slot.generation, slot.policy_hash);
  }
  // Journal and callback run after the lock is released; the entry carries the generation in its
  // attempt field and the activation id as its detail.
  if (config_.journal)
    config_.journal->append(ProgramTransition{std::string(owner_scope), "", made->generation(),
                                              back ? "rolled_back" : "activated", version_id, "", std::nullopt,
                                              made->id()});
  if (config_.on_activation) config_.on_activation(*made);
  return ProgramActivationResult::Activated;
}

ProgramActivationResult ProgramCatalog::activate(std::string_view owner_scope, const std::string& version_id,
                                                 std::uint64_t expected_generation) {
  return move_to(owner_scope, version_id, false, expected_generation);
}

ProgramActivationResult ProgramCatalog::rollback(std::string_view owner_scope, const std::string& version_id,
                                                 std::uint64_t expected_generation) {
  return move_to(owner_scope, version_id, true, expected_generation);
}

// Returns nothing for a scope never activated; the record is rebuilt, and so re-sealed, on each
// call.
std::optional<ProgramActivation> ProgramCatalog::activation(std::string_view owner_scope) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(owner_scope);
  if (it == slots_.end() || it->second.active.empty()) return std::nullopt;
  return ProgramActivation(std::string(owner_scope), it->second.active, it->second.generation, it->second.policy_hash);
}

}  // namespace tarnel::program
