// The program layer's enumerations. Numbers are part of the Python surface and
// of nothing else: canonical records spell members as lowercase names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnel::program {

enum class SourceKind : std::int32_t { CanonicalJson = 0, CppBuilder = 1, JavaScript = 2 };

// Ordered from strongest to weakest: a bundle carries the weakest it uses.
enum class ExecutionGuarantee : std::uint8_t { Strict = 0, Recorded = 1, Unmanaged = 2 };

enum class ProgramTerminalStatus : std::uint8_t {
  Completed = 0,
  Interrupted = 1,
  Cancelled = 2,
  BudgetExhausted = 3,
  TimedOut = 4,
  Failed = 5,
  AmbiguousEffect = 6,
  CheckpointIncompatible = 7,
};

enum class ProgramPendingInputKind : std::uint8_t { Input = 0, CapabilityResult = 1 };

enum class ProgramPendingState : std::uint8_t { Awaiting = 0, Consumed = 1, Expired = 2, Cancelled = 3, Ambiguous = 4 };

enum class ProgramActivationResult : std::uint8_t { Activated = 0, AlreadyPresent = 1, Conflict = 2 };

enum class ExecutableKind : std::int32_t { Node = 0, Reducer = 1, Condition = 2 };

// How a catalog checks a bundle: Verified re-reads and re-hashes it whole.
enum class AdmissionMode : std::uint8_t { Verified = 0 };

// How effects are carried out: Declared runs them as the executables'
// manifests declare them, with no journal of their own.
enum class EffectMode : std::uint8_t { Declared = 0 };

// Record spellings ("canonical_json", "strict", "budget_exhausted", ...).
// to_text throws std::invalid_argument for a number naming no member; the
// parsers throw it for an unknown spelling.
std::string to_text(SourceKind value);
std::string to_text(ExecutionGuarantee value);
std::string to_text(ProgramTerminalStatus value);
std::string to_text(ProgramPendingInputKind value);
std::string to_text(ProgramPendingState value);
std::string to_text(ExecutableKind value);
std::string to_text(AdmissionMode value);
std::string to_text(EffectMode value);

SourceKind parse_source_kind(std::string_view text);
ExecutionGuarantee parse_execution_guarantee(std::string_view text);
ProgramTerminalStatus parse_terminal_status(std::string_view text);
ProgramPendingInputKind parse_pending_input_kind(std::string_view text);
ProgramPendingState parse_pending_state(std::string_view text);
ExecutableKind parse_executable_kind(std::string_view text);

// The weaker of two guarantees.
ExecutionGuarantee weakest(ExecutionGuarantee a, ExecutionGuarantee b) noexcept;

}  // namespace tarnel::program
