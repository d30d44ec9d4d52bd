// Records that travel with a program run: its budget, usage, failure, core
// checkpoint, pending inputs and effects, and the terminal result.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/json.hpp"
#include "tarnel/program/enums.hpp"
#include "tarnel/provider/usage.hpp"

namespace osk {
// Only declared here; ProgramFailure holds it through a shared_ptr, which needs no complete type.
struct Outcome;
}

namespace tarnel::program {

// 0 means unlimited for every field.
struct RunBudget {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint32_t max_concurrency = 0;
  // The budget-taking compile overload checks a program against this operation count.
  std::uint64_t max_program_operations = 0;
  std::uint64_t max_core_steps = 0;
  std::uint64_t max_dynamic_compiles = 0;
  // A 32-bit width, like max_concurrency, while the other limits are 64-bit.
  std::uint32_t max_child_depth = 0;
  std::uint64_t max_total_children = 0;
};

// Every field by name, as records carry it.
json to_json(const RunBudget& budget);

// What a run has consumed, field for field beside RunBudget's limits; peak_concurrency is the
// counterpart of max_concurrency.
struct ProgramUsage {
  std::uint64_t wall_time_ms = 0;
  std::uint64_t model_tokens = 0;
  std::uint64_t monetary_microunits = 0;
  std::uint64_t program_operations = 0;
  std::uint64_t core_steps = 0;
  std::uint32_t peak_concurrency = 0;
};

// Why a run failed; operation_id and core_node say where, and attempts counts tries.
struct ProgramFailure {
  std::string code;
  std::string message;
  std::string operation_id;
  std::string core_node;
  std::uint32_t attempts = 0;
  // Free-form JSON attached to the failure, like a diagnostic's witness.
  json witness;
  // Live only: canonical results carry neither.
  std::shared_ptr<const osk::Outcome> provider_outcome;
  std::exception_ptr provider_cause;
};

// Names the core checkpoint that a run can resume from: which core, which generation, which thread
// and which checkpoint.
struct CoreCheckpointIdentity {
  std::string core_name;
  std::string core_generation_id;
  std::string core_thread_id;
  std::string checkpoint_id;
  // Zero by default; nothing in this struct checks the value.
  std::uint32_t checkpoint_schema_version = 0;
};

// What an interrupted run waits for: an outside input.
class ProgramPendingInput {
 public:
  // Takes every field at once; with no expiry, expires_at_unix_ms stays empty.
  ProgramPendingInput(std::string operation_id, std::string call_id, ProgramPendingInputKind kind,
                      ProgramPendingState state, json payload, json result_schema,
                      std::optional<std::uint64_t> expires_at_unix_ms);

  const std::string& operation_id() const noexcept { return operation_id_; }
  const std::string& call_id() const noexcept { return call_id_; }
  ProgramPendingInputKind kind() const noexcept { return kind_; }
  ProgramPendingState state() const noexcept { return state_; }
  const json& payload() const noexcept { return payload_; }
  const json& result_schema() const noexcept { return result_schema_; }
  std::optional<std::uint64_t> expires_at_unix_ms() const noexcept { return expires_at_unix_ms_; }
  // The only mutator. It assigns the state directly, so a holder can mark the input Consumed,
  // Expired and so on without rebuilding it.
  void set_state(ProgramPendingState state) noexcept { state_ = state; }

  // to_fields and from_fields are the JSON pair that record code builds on.
  json to_fields() const;
  static ProgramPendingInput from_fields(const json& fields);
  // Returns a new string by value, unlike ProgramResult, which keeps its canonical text.
  std::string serialize_canonical() const;

 private:
  std::string operation_id_;
  std::string call_id_;
  ProgramPendingInputKind kind_;
  ProgramPendingState state_;
  json payload_;
  json result_schema_;
  std::optional<std::uint64_t> expires_at_unix_ms_;
};

// What an interrupted run waits for: the settlement of an effect.
class ProgramPendingEffect {
 public:
  // Has the same shape as ProgramPendingInput, with an effect_id in place of the input kind.
  ProgramPendingEffect(std::string operation_id, std::string call_id, std::string effect_id,
                       ProgramPendingState state, json payload, json result_schema,
                       std::optional<std::uint64_t> expires_at_unix_ms);

  const std::string& operation_id() const noexcept { return operation_id_; }
  const std::string& call_id() const noexcept { return call_id_; }
  const std::string& effect_id() const noexcept { return effect_id_; }
  ProgramPendingState state() const noexcept { return state_; }
  const json& payload() const noexcept { return payload_; }
  const json& result_schema() const noexcept { return result_schema_; }
  std::optional<std::uint64_t> expires_at_unix_ms() const noexcept { return expires_at_unix_ms_; }
  void set_state(ProgramPendingState state) noexcept { state_ = state; }

  json to_fields() const;
  static ProgramPendingEffect from_fields(const json& fields);
  std::string serialize_canonical() const;

 private:
  std::string operation_id_;
  std::string call_id_;
  std::string effect_id_;
  ProgramPendingState state_;
  json payload_;
  json result_schema_;
  std::optional<std::uint64_t> expires_at_unix_ms_;
};

// The interrupting node and its value. The struct does not limit how many of the two pending
// records are present.
struct ProgramInterrupt {
  std::string core_node;
  json value;
  std::optional<ProgramPendingInput> pending_input;
  std::optional<ProgramPendingEffect> pending_effect;
};

// Everything a result holds; ProgramResult seals it.
struct ResultContent {
  // Defaults to Completed, so callers must set the status for any other ending.
  ProgramTerminalStatus status = ProgramTerminalStatus::Completed;
  std::string run_id;
  std::string program_version_id;
  std::string bundle_id;
  std::string operation_id;
  std::uint64_t attempt = 0;
  // Present only when a core checkpoint exists to resume from.
  std::optional<CoreCheckpointIdentity> checkpoint;
  std::optional<ProgramInterrupt> interrupt;
  // Canonical text keeps charged, reserved, provider_effects and has_report,
  // not the usage reports.
  std::optional<UsageAccumulator::AuthoritySnapshot> provider_budget_authority;
  json output;
  ProgramUsage usage;
  // The same type as the run's budget, so its fields use the same units.
  RunBudget remaining_budget;
  // An ordered list of strings, kept as given.
  std::vector<std::string> execution_trace;
  std::optional<ProgramFailure> failure;
};

// The constructor seals the content once, computing id and canonical text, and every accessor then
// reads the stored content.
class ProgramResult {
 public:
  // Throws std::invalid_argument when a value cannot be written canonically.
  explicit ProgramResult(ResultContent content);
  // Reads a result back from its canonical text; the live-only failure fields cannot come back,
  // since canonical results omit them.
  static ProgramResult parse(std::string_view text);

  const std::string& id() const noexcept { return id_; }
  ProgramTerminalStatus status() const noexcept { return c_.status; }
  const std::string& run_id() const noexcept { return c_.run_id; }
  const std::string& program_version_id() const noexcept { return c_.program_version_id; }
  const std::string& bundle_id() const noexcept { return c_.bundle_id; }
  const std::string& operation_id() const noexcept { return c_.operation_id; }
  std::uint64_t attempt() const noexcept { return c_.attempt; }
  const std::optional<CoreCheckpointIdentity>& checkpoint() const noexcept { return c_.checkpoint; }
  const std::optional<ProgramInterrupt>& interrupt() const noexcept { return c_.interrupt; }
  const std::optional<UsageAccumulator::AuthoritySnapshot>& provider_budget_authority() const noexcept {
    return c_.provider_budget_authority;
  }
  const json& output() const noexcept { return c_.output; }
  const ProgramUsage& usage() const noexcept { return c_.usage; }
  const RunBudget& remaining_budget() const noexcept { return c_.remaining_budget; }
  const std::vector<std::string>& execution_trace() const noexcept { return c_.execution_trace; }
  const std::optional<ProgramFailure>& failure() const noexcept { return c_.failure; }
  // Stored at construction and returned by reference.
  const std::string& serialize_canonical() const noexcept { return canonical_; }

 private:
  ResultContent c_;
  std::string id_;
  std::string canonical_;
};

}  // namespace tarnel::program
