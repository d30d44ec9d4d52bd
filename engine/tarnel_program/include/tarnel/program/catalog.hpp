// The catalog: admits bundles as versions per owner scope, and keeps which
// version is active for each scope, with a bounded rollback history.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarnel/program/admission.hpp"
#include "tarnel/program/generation_cache.hpp"
#include "tarnel/program/stores.hpp"

namespace tarnel::program {

// Which admitted version is active for an owner scope; generation 0 = none.
class ProgramActivation {
 public:
  ProgramActivation(std::string owner_scope, std::string active_version_id, std::uint64_t generation,
                    std::string policy_snapshot_hash);
  static ProgramActivation parse(std::string_view text);

  const std::string& id() const noexcept { return id_; }
  const std::string& owner_scope() const noexcept { return owner_scope_; }
  const std::string& active_version_id() const noexcept { return active_version_id_; }
  std::uint64_t generation() const noexcept { return generation_; }
  const std::string& policy_snapshot_hash() const noexcept { return policy_snapshot_hash_; }
  const std::string& serialize_canonical() const noexcept { return canonical_; }

 private:
  std::string owner_scope_;
  std::string active_version_id_;
  std::uint64_t generation_ = 0;
  std::string policy_snapshot_hash_;
  std::string id_;
  std::string canonical_;
};

struct CatalogConfig {
  std::shared_ptr<ProgramStore> program_store;
  RegistrySnapshot registry;
  std::shared_ptr<EngineGenerationCache> generation_cache;
  std::string compiler_build_id;
  // Told of every new activation (activate or rollback), outside the lock.
  std::function<void(const ProgramActivation&)> on_activation;
  // How many earlier activations a scope keeps as rollback targets (0 = none).
  std::uint64_t rollback_depth = 0;
  // Journal of activations and rollbacks; empty = not journaled.
  std::shared_ptr<ProgramTransitionStore> journal;
  // When set, admissions must name this profile or policy id.
  std::string required_profile_id;
  std::string required_policy_id;
  // Told of every newly admitted version, outside the lock.
  std::function<void(const ProgramVersion&)> on_admission;
};

// One mutex over the activations, never held across a store, callback or
// anything that may enter Python.
class ProgramCatalog {
 public:
  // Throws std::invalid_argument without a program store or generation cache.
  explicit ProgramCatalog(CatalogConfig config);

  // Re-verifies the bundle against the admission; throws
  // std::invalid_argument "program admission refused: <reason>". Idempotent.
  ProgramVersion admit(const ProgramBundle& bundle, const ProgramAdmission& admission);
  ProgramActivationResult activate(std::string_view owner_scope, const std::string& version_id,
                                   std::uint64_t expected_generation);
  // Back to the most recent earlier activation only.
  ProgramActivationResult rollback(std::string_view owner_scope, const std::string& version_id,
                                   std::uint64_t expected_generation);
  std::optional<ProgramActivation> activation(std::string_view owner_scope) const;

  // The admitted program whose version equals `version` exactly; throws
  // std::invalid_argument for one this catalog never admitted in the scope.
  AdmittedProgram find(std::string_view owner_scope, const ProgramVersion& version) const;
  AdmittedProgram find_id(std::string_view owner_scope, const std::string& version_id) const;

  const RegistrySnapshot& registry() const noexcept { return config_.registry; }
  EngineGenerationCache& generation_cache() const noexcept { return *config_.generation_cache; }

 private:
  struct Slot {
    std::uint64_t generation = 0;
    std::string active;
    std::string policy_hash;
    std::deque<std::string> earlier;  // newest last
  };
  std::optional<AdmittedProgram> admitted(std::string_view owner_scope, const std::string& version_id) const;
  ProgramActivationResult move_to(std::string_view owner_scope, const std::string& version_id, bool back,
                                  std::uint64_t expected_generation);

  CatalogConfig config_;
  mutable std::mutex mu_;
  std::map<std::string, Slot, std::less<>> slots_;  // by owner scope
};

}  // namespace tarnel::program
