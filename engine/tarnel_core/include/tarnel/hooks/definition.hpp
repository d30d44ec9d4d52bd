// Lifecycle hook definitions: when a hook fires, how it is delivered, which
// target receives it with which input, and what that target may do.
//
// A definition is a plain data record plus an identity and a canonical text.
// Both follow the current data, so a definition whose data was changed in
// place simply names the new content; admission validates it again.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/graph/hook_points.hpp"
#include "tarnel/json.hpp"

namespace tarnel {

enum class HookDelivery : std::uint8_t { BlockingMandatory, DurableObservational };
enum class HookFailureMode : std::uint8_t { FailClosed, Continue };
enum class HookIdempotency : std::uint8_t { Idempotent, NonIdempotent };
enum class HookPredicateKind : std::uint8_t { True, All, Any, Not, Equals, Exists };
enum class RuntimeEventField : std::uint8_t { Type, OwnerScope, RunId, DataPointer };
enum class HookInputMapperKind : std::uint8_t { JsonPointer, Template, HostMapper };
// Ordered by strength: a larger number may do more.
enum class ToolEffectClass : std::uint8_t { Unknown, ReadOnly, ExternalRead, WorkspaceWrite, ExternalWrite };

// Member names, as written in canonical texts and event types. An empty view
// means the number names no member.
std::string_view hook_phase_name(HookPhase v) noexcept;
std::string_view hook_delivery_name(HookDelivery v) noexcept;
std::string_view hook_failure_mode_name(HookFailureMode v) noexcept;
std::string_view hook_idempotency_name(HookIdempotency v) noexcept;
std::string_view hook_predicate_kind_name(HookPredicateKind v) noexcept;
std::string_view runtime_event_field_name(RuntimeEventField v) noexcept;
std::string_view hook_input_mapper_kind_name(HookInputMapperKind v) noexcept;
std::string_view tool_effect_class_name(ToolEffectClass v) noexcept;

struct HookPredicate {
  HookPredicateKind kind = HookPredicateKind::True;
  RuntimeEventField field = RuntimeEventField::Type;
  std::string pointer;
  json value;
  std::vector<HookPredicate> children;
};

struct HookInputMapper {
  HookInputMapperKind kind = HookInputMapperKind::JsonPointer;
  std::string json_pointer;
  json value_template;
  std::string host_mapper_id;
};

struct HookDefinitionData {
  std::string definition_id;
  std::uint32_t priority = 0;
  HookPhase phase = HookPhase::MessageAdmitted;
  HookDelivery delivery = HookDelivery::BlockingMandatory;
  HookFailureMode failure_mode = HookFailureMode::FailClosed;
  HookIdempotency idempotency = HookIdempotency::Idempotent;
  ToolEffectClass effect = ToolEffectClass::ReadOnly;
  std::string target_id;
  std::set<std::string> required_capabilities;
  HookPredicate predicate;
  HookInputMapper input_mapper;
};

// Limits of a predicate tree, so evaluation and copying stay bounded.
inline constexpr std::size_t kMaxHookPredicateDepth = 32;
inline constexpr std::size_t kMaxHookPredicateNodes = 1024;
inline constexpr std::size_t kMaxHookIdBytes = 256;

class HookDefinition {
 public:
  // Both throw std::invalid_argument for a record or text they refuse.
  static HookDefinition create(HookDefinitionData data);
  static HookDefinition parse(std::string_view text);

  // "sha256:<hex>" of the canonical text without its id.
  std::string id() const;
  const HookDefinitionData& data() const noexcept { return data_; }
  HookDefinitionData& data() noexcept { return data_; }
  std::string serialize_canonical() const;

 private:
  explicit HookDefinition(HookDefinitionData data) : data_(std::move(data)) {}
  HookDefinitionData data_;
};

// Throws std::invalid_argument naming the first fault of `data`.
void validate_hook_definition(const HookDefinitionData& data);

// True for "" and for RFC 6901 pointers ("/a~1b/0").
bool valid_json_pointer(std::string_view pointer) noexcept;
// The value `pointer` names inside `root`, or nullptr when it does not resolve.
const json* resolve_json_pointer(const json& root, std::string_view pointer);

}  // namespace tarnel
