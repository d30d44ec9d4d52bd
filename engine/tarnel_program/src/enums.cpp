/*
 * Converts each program enum to and from its text form through one array per enum, where an
 * enumerator's underlying value is its index in the array. name_of range-checks the cast value,
 * while value_of scans the array for an exact, case-sensitive match; both throw
 * std::invalid_argument on a miss. weakest compares guarantees by that same underlying value.
 */
#include "tarnel/program/enums.hpp"

#include <array>
#include <stdexcept>

namespace tarnel::program {

namespace {

// The bound check catches values cast from integers outside the enum, which would otherwise index
// past the array.
template <class E, std::size_t N>
std::string name_of(E value, const std::array<const char*, N>& names, const char* what) {
  const auto index = static_cast<std::size_t>(value);
  if (index >= N) throw std::invalid_argument(std::string(what) + " value names no member");
  return names[index];
}

// A linear scan is enough because the longest array has eight entries. The index found is cast
// straight back to the enum.
template <class E, std::size_t N>
E value_of(std::string_view text, const std::array<const char*, N>& names, const char* what) {
  for (std::size_t i = 0; i < N; ++i)
    if (text == names[i]) return static_cast<E>(i);
  throw std::invalid_argument(std::string("unknown ") + what + " '" + std::string(text) + "'");
}

// Each array must list its names in the enumerators' value order, since both directions of the
// conversion use the array index as the value.
constexpr std::array<const char*, 3> kSourceKinds{"canonical_json", "cpp_builder", "javascript"};
constexpr std::array<const char*, 3> kGuarantees{"strict", "recorded", "unmanaged"};
constexpr std::array<const char*, 8> kStatuses{"completed", "interrupted",       "cancelled",
                                               "budget_exhausted", "timed_out", "failed",
                                               "ambiguous_effect", "checkpoint_incompatible"};
constexpr std::array<const char*, 2> kInputKinds{"input", "capability_result"};
constexpr std::array<const char*, 5> kPendingStates{"awaiting", "consumed", "expired", "cancelled", "ambiguous"};
constexpr std::array<const char*, 3> kExecutableKinds{"node", "reducer", "condition"};
constexpr std::array<const char*, 1> kAdmissionModes{"verified"};
constexpr std::array<const char*, 1> kEffectModes{"declared"};

}  // namespace

std::string to_text(SourceKind v) { return name_of(v, kSourceKinds, "source kind"); }
std::string to_text(ExecutionGuarantee v) { return name_of(v, kGuarantees, "execution guarantee"); }
std::string to_text(ProgramTerminalStatus v) { return name_of(v, kStatuses, "terminal status"); }
std::string to_text(ProgramPendingInputKind v) { return name_of(v, kInputKinds, "pending input kind"); }
std::string to_text(ProgramPendingState v) { return name_of(v, kPendingStates, "pending state"); }
std::string to_text(ExecutableKind v) { return name_of(v, kExecutableKinds, "executable kind"); }
std::string to_text(AdmissionMode v) { return name_of(v, kAdmissionModes, "admission mode"); }
std::string to_text(EffectMode v) { return name_of(v, kEffectModes, "effect mode"); }

SourceKind parse_source_kind(std::string_view t) { return value_of<SourceKind>(t, kSourceKinds, "source kind"); }
ExecutionGuarantee parse_execution_guarantee(std::string_view t) {
  return value_of<ExecutionGuarantee>(t, kGuarantees, "execution guarantee");
}
ProgramTerminalStatus parse_terminal_status(std::string_view t) {
  return value_of<ProgramTerminalStatus>(t, kStatuses, "terminal status");
}
ProgramPendingInputKind parse_pending_input_kind(std::string_view t) {
  return value_of<ProgramPendingInputKind>(t, kInputKinds, "pending input kind");
}
ProgramPendingState parse_pending_state(std::string_view t) {
  return value_of<ProgramPendingState>(t, kPendingStates, "pending state");
}
ExecutableKind parse_executable_kind(std::string_view t) {
  return value_of<ExecutableKind>(t, kExecutableKinds, "executable kind");
}

// The larger underlying value wins, and a tie returns a. With the text order strict, recorded,
// unmanaged, weakest(Strict, Recorded) is Recorded.
ExecutionGuarantee weakest(ExecutionGuarantee a, ExecutionGuarantee b) noexcept {
  return static_cast<std::uint8_t>(a) >= static_cast<std::uint8_t>(b) ? a : b;
}

}  // namespace tarnel::program
