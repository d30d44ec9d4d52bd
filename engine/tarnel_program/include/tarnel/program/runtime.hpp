// The program host's engine side: activations, the catalog that admits and
// activates versions per owner scope, handles of started runs, and the
// runtime that executes a bundle's operations over its graph cores.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/program/bundle.hpp"
#include "tarnel/program/registry.hpp"
#include "tarnel/program/run_records.hpp"

namespace osk {
class NativeArchive;
}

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

// What a catalog admits under: the owner scope, the registry and build the
// bundle must have been compiled for, and what the policy allows.
struct AdmissionPolicy {
  std::string owner_scope;
  std::string registry_fingerprint;
  std::string compiler_build_id;
  std::uint32_t max_program_schema_version = 4;
  std::vector<std::string> allowed_capabilities;  // sorted, unique
  std::vector<std::string> allowed_effects;       // sorted, unique
  RunBudget budget_ceiling;
  std::string policy_snapshot_hash;  // set by make_admission_policy
};

// Fills the capabilities and effects from the registry and hashes the policy.
AdmissionPolicy make_admission_policy(const RegistrySnapshot& registry, std::string owner_scope,
                                      std::string compiler_build_id, const RunBudget& ceiling);

struct AdmittedProgram {
  std::shared_ptr<const ProgramBundle> bundle;
  ProgramVersion version;
};

// In memory, one mutex, never held across anything but its own maps.
class ProgramCatalog {
 public:
  explicit ProgramCatalog(AdmissionPolicy policy);

  // Re-verifies the bundle against the policy; throws std::invalid_argument
  // "program admission refused: <reason>". Idempotent.
  ProgramVersion admit(const ProgramBundle& bundle);
  ProgramActivationResult activate(std::string_view owner_scope, const std::string& version_id,
                                   std::uint64_t expected_generation);
  // Back to the one previous activation only.
  ProgramActivationResult rollback(std::string_view owner_scope, const std::string& version_id,
                                   std::uint64_t expected_generation);
  std::optional<ProgramActivation> activation(std::string_view owner_scope) const;
  // The admitted program whose version equals `version` exactly; throws
  // std::invalid_argument for one this catalog never admitted in the scope.
  AdmittedProgram find(std::string_view owner_scope, const ProgramVersion& version) const;
  AdmittedProgram find_id(std::string_view owner_scope, const std::string& version_id) const;

  const AdmissionPolicy& policy() const noexcept { return policy_; }

 private:
  struct Slot {
    std::uint64_t generation = 0;
    std::string active;
    std::string previous;
  };
  AdmissionPolicy policy_;
  mutable std::mutex mu_;
  std::map<std::string, AdmittedProgram> admitted_;  // by version id
  std::map<std::string, Slot, std::less<>> slots_;   // by owner scope
};

struct RunShared;

// One started run attempt. Copies share the run's state.
class ProgramHandle {
 public:
  explicit ProgramHandle(std::shared_ptr<RunShared> state);
  const std::string& run_id() const noexcept;
  const std::string& program_version_id() const noexcept;
  std::uint64_t attempt() const noexcept;
  // True while the attempt runs or when it ended Interrupted.
  bool cancel();
  // Blocks (in a blocking region) until the result exists; repeatable.
  ProgramResult wait() const;
  std::optional<ProgramResult> try_result() const;

 private:
  std::shared_ptr<RunShared> state_;
};

struct RuntimeConfig {
  std::shared_ptr<ProgramCatalog> catalog;
  std::shared_ptr<graph::CheckpointStore> checkpoint_store;
  RegistrySnapshot registry;
  std::uint64_t scheduler_threads = 1;
  std::shared_ptr<osk::NativeArchive> native_history_archive;  // shared with the caller; may be empty
};

struct ProgramResumeRequest {
  json value;
  std::string trace_id;
  std::string pending_id;  // "" = the only awaiting input
};

class ProgramRuntime {
 public:
  // Throws std::invalid_argument "scheduler_threads must be positive".
  explicit ProgramRuntime(RuntimeConfig config);
  // Cancels every run, completes open handles Cancelled (runtime.shutdown)
  // and joins the pool in a blocking region.
  ~ProgramRuntime();
  ProgramRuntime(const ProgramRuntime&) = delete;
  ProgramRuntime& operator=(const ProgramRuntime&) = delete;

  // On the calling thread.
  ProgramResult run(std::string_view owner_scope, const ProgramVersion& version, json input, const RunBudget& budget,
                    std::string trace_id);
  // On the pool.
  ProgramHandle start(std::string_view owner_scope, const ProgramVersion& version, json input,
                      const RunBudget& budget, std::string trace_id);
  std::pair<ProgramActivation, ProgramHandle> start_active(std::string_view owner_scope, json input,
                                                           const RunBudget& budget, std::string trace_id);
  // Validates everything before anything changes (std::invalid_argument).
  ProgramHandle resume(std::string_view owner_scope, const std::string& run_id, ProgramResumeRequest request);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnel::program
