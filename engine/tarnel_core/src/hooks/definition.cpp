/*
 * Defines hook definitions as fixed-shape data with a canonical JSON text and a content id.
 * validate_hook_definition checks every field against limits and the name tables, body_json
 * renders the canonical body, and id hashes that body with SHA-256. parse reads text through a
 * strict reader that demands exact key counts, then rebuilds the definition through create. It
 * refuses the text unless the recomputed id and the re-serialized text match the input byte for
 * byte. The same name tables serve both writing and reading, so enum values, printed names and ids
 * stay tied together; a small JSON Pointer resolver used at runtime closes the file.
 */
#include "tarnel/hooks/definition.hpp"

#include <array>
#include <cmath>
#include <stdexcept>

#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

namespace {

// Enum values index the table directly; a value at or past N, such as a cast 9 against kPhases,
// yields an empty view, which check_member treats as naming no member.
template <class E, std::size_t N>
std::string_view member_name(E v, const std::array<std::string_view, N>& names) noexcept {
  auto i = static_cast<std::size_t>(v);
  return i < N ? names[i] : std::string_view{};
}

// Entry i names enum value i. body_json writes these names and enum_of reads them back, so
// reordering or renaming any entry changes every id that uses it.
constexpr std::array<std::string_view, 9> kPhases{"MessageAdmitted",     "BeforeProviderRequest", "AfterProviderResponse",
                                                  "BeforeToolExecution", "AfterToolExecution",    "CheckpointPublished",
                                                  "BeforeTerminalPublication", "RunFailed",       "RunCancelled"};
constexpr std::array<std::string_view, 2> kDeliveries{"BlockingMandatory", "DurableObservational"};
constexpr std::array<std::string_view, 2> kFailureModes{"FailClosed", "Continue"};
constexpr std::array<std::string_view, 2> kIdempotency{"Idempotent", "NonIdempotent"};
constexpr std::array<std::string_view, 6> kPredicateKinds{"True", "All", "Any", "Not", "Equals", "Exists"};
constexpr std::array<std::string_view, 4> kEventFields{"Type", "OwnerScope", "RunId", "DataPointer"};
constexpr std::array<std::string_view, 3> kMapperKinds{"JsonPointer", "Template", "HostMapper"};
constexpr std::array<std::string_view, 5> kEffects{"Unknown", "ReadOnly", "ExternalRead", "WorkspaceWrite",
                                                   "ExternalWrite"};

// Every semantic refusal is std::invalid_argument with this prefix; the strict reader below uses
// its own prefix.
[[noreturn]] void refuse(const std::string& what) { throw std::invalid_argument("Invalid hook definition: " + what); }

// Only identifiers, passed with limit_length true, get the byte limit and the control-character
// scan; pointers pass false and need only be valid UTF-8. Length is in bytes, so a multi-byte
// character counts several times.
void check_text(std::string_view text, const char* field, bool limit_length) {
  if (!support::valid_utf8(text)) refuse(std::string(field) + " is not valid UTF-8");
  if (limit_length && text.size() > kMaxHookIdBytes) refuse(std::string(field) + " is longer than 256 bytes");
  if (!limit_length) return;
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) refuse(std::string(field) + " contains a control character");
}

template <class E, std::size_t N>
void check_member(E v, const std::array<std::string_view, N>& names, const char* field) {
  if (member_name(v, names).empty()) refuse(std::string(field) + " names no member");
}

// Every number finite and every text valid UTF-8, without recursing past the
// depth the strict writer accepts.
void check_value(const json& value, const char* field) {
  // The dumped text is discarded; only whether dump_strict throws matters.
  if (support::json_depth(value, support::kMaxJsonDepth) > support::kMaxJsonDepth)
    refuse(std::string(field) + " is nested too deeply");
  try {
    (void)support::dump_strict(value);
  } catch (const support::JsonError&) {
    refuse(std::string(field) + " holds NaN, an infinity or invalid UTF-8");
  }
}

void check_pointer(std::string_view pointer, const char* field) {
  check_text(pointer, field, false);
  if (!valid_json_pointer(pointer)) refuse(std::string(field) + " is not a JSON pointer");
}

// Leaves are True, Equals and Exists. All and Any may have any number of children, zero included,
// while Not needs exactly one.
bool is_leaf(HookPredicateKind kind) {
  return kind == HookPredicateKind::True || kind == HookPredicateKind::Equals || kind == HookPredicateKind::Exists;
}

// depth is 1 for the root, and nodes is shared across the whole tree and counted in pre-order, so
// the size limit covers all branches together. Each node's pointer and value are checked even when
// its kind does not use them.
void check_predicate(const HookPredicate& p, std::size_t depth, std::size_t& nodes) {
  if (depth > kMaxHookPredicateDepth) refuse("predicate is nested deeper than 32 levels");
  if (++nodes > kMaxHookPredicateNodes) refuse("predicate has more than 1024 nodes");
  check_member(p.kind, kPredicateKinds, "predicate kind");
  check_member(p.field, kEventFields, "predicate field");
  check_pointer(p.pointer, "predicate pointer");
  check_value(p.value, "predicate value");
  if (is_leaf(p.kind) && !p.children.empty()) refuse("a leaf predicate has children");
  if (p.kind == HookPredicateKind::Not && p.children.size() != 1) refuse("Not needs exactly one child");
  for (const auto& child : p.children) check_predicate(child, depth + 1, nodes);
}

// All four fields are checked whatever the kind, so unused ones must still be valid; only
// HostMapper requires a non-empty host_mapper_id.
void check_mapper(const HookInputMapper& m) {
  check_member(m.kind, kMapperKinds, "input mapper kind");
  check_pointer(m.json_pointer, "input mapper json_pointer");
  check_value(m.value_template, "input mapper value_template");
  check_text(m.host_mapper_id, "input mapper host_mapper_id", true);
  if (m.kind == HookInputMapperKind::HostMapper && m.host_mapper_id.empty()) refuse("HostMapper needs a host_mapper_id");
}

// ---- canonical form ----------------------------------------------------

json predicate_json(const HookPredicate& p) {
  // Every field is written even when unused, which gives each predicate exactly the five keys
  // read_predicate expects.
  json children = json::array();
  for (const auto& c : p.children) children.push_back(predicate_json(c));
  return json{{"kind", member_name(p.kind, kPredicateKinds)},
              {"field", member_name(p.field, kEventFields)},
              {"pointer", p.pointer},
              {"value", p.value},
              {"children", std::move(children)}};
}

// Thirteen keys with the id excluded, matching the count read_data expects. Adding a field means
// changing both functions, and it changes every existing id.
json body_json(const HookDefinitionData& d) {
  const auto& m = d.input_mapper;
  return json{{"type", "tarnel.hook_definition"},
              {"v", 1},
              {"definition_id", d.definition_id},
              {"priority", d.priority},
              {"phase", member_name(d.phase, kPhases)},
              {"delivery", member_name(d.delivery, kDeliveries)},
              {"failure_mode", member_name(d.failure_mode, kFailureModes)},
              {"idempotency", member_name(d.idempotency, kIdempotency)},
              {"effect", member_name(d.effect, kEffects)},
              {"target_id", d.target_id},
              {"required_capabilities", d.required_capabilities},
              {"predicate", predicate_json(d.predicate)},
              {"input_mapper", json{{"kind", member_name(m.kind, kMapperKinds)},
                                    {"json_pointer", m.json_pointer},
                                    {"value_template", m.value_template},
                                    {"host_mapper_id", m.host_mapper_id}}}};
}

// This text is what id hashes, so equal data always yields equal ids.
std::string canonical_without_id(const HookDefinitionData& d) { return support::dump_canonical(body_json(d)); }

// ---- strict reader -----------------------------------------------------

[[noreturn]] void malformed(const std::string& what) {
  throw std::invalid_argument("Invalid hook definition text: " + what);
}

// Reports a missing key by its name; callers first check the object shape with expect_keys.
const json& member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) malformed(std::string("missing ") + key);
  return *it;
}

// Counts keys only: a wrong name with the right count passes here and then fails in member as
// missing. For example, a predicate with an extra key in place of children has five keys and is
// refused as "missing children".
void expect_keys(const json& obj, std::size_t count, const char* what) {
  if (!obj.is_object()) malformed(std::string(what) + " is not an object");
  if (obj.size() != count) malformed(std::string(what) + " has unknown or missing keys");
}

std::string text_of(const json& obj, const char* key) {
  const json& v = member(obj, key);
  if (!v.is_string()) malformed(std::string(key) + " is not a string");
  return v.get<std::string>();
}

// Linear search of the table that returns the matching index as the enum value. malformed never
// returns, so control cannot fall off the end.
template <class E, std::size_t N>
E enum_of(const json& obj, const char* key, const std::array<std::string_view, N>& names) {
  std::string name = text_of(obj, key);
  for (std::size_t i = 0; i < N; ++i)
    if (names[i] == name) return static_cast<E>(i);
  malformed(std::string(key) + " names no member");
}

// Checks shape only. Kind rules, child counts and text limits are left to create, which parse
// calls next; depth starts at 1, as in check_predicate.
HookPredicate read_predicate(const json& j, std::size_t depth) {
  if (depth > kMaxHookPredicateDepth) malformed("predicate is nested too deeply");
  expect_keys(j, 5, "predicate");
  HookPredicate p;
  p.kind = enum_of<HookPredicateKind>(j, "kind", kPredicateKinds);
  p.field = enum_of<RuntimeEventField>(j, "field", kEventFields);
  p.pointer = text_of(j, "pointer");
  p.value = member(j, "value");
  const json& children = member(j, "children");
  if (!children.is_array()) malformed("children is not an array");
  for (const auto& c : children) p.children.push_back(read_predicate(c, depth + 1));
  return p;
}

HookInputMapper read_mapper(const json& j) {
  expect_keys(j, 4, "input_mapper");
  HookInputMapper m;
  m.kind = enum_of<HookInputMapperKind>(j, "kind", kMapperKinds);
  m.json_pointer = text_of(j, "json_pointer");
  m.value_template = member(j, "value_template");
  m.host_mapper_id = text_of(j, "host_mapper_id");
  return m;
}

// Fields are read in a fixed order, so when several are wrong the first one reached is the one
// reported.
HookDefinitionData read_data(const json& j) {
  expect_keys(j, 13, "definition");
  if (text_of(j, "type") != "tarnel.hook_definition") malformed("type is not tarnel.hook_definition");
  if (member(j, "v") != json(1)) malformed("unsupported version");
  HookDefinitionData d;
  d.definition_id = text_of(j, "definition_id");
  const json& priority = member(j, "priority");
  // Negative numbers and fractions are not unsigned integers and are refused. For example,
  // 4294967296 passes the type test but fails the range test.
  if (!priority.is_number_unsigned() || priority.get<std::uint64_t>() > UINT32_MAX) malformed("bad priority");
  d.priority = priority.get<std::uint32_t>();
  d.phase = enum_of<HookPhase>(j, "phase", kPhases);
  d.delivery = enum_of<HookDelivery>(j, "delivery", kDeliveries);
  d.failure_mode = enum_of<HookFailureMode>(j, "failure_mode", kFailureModes);
  d.idempotency = enum_of<HookIdempotency>(j, "idempotency", kIdempotency);
  d.effect = enum_of<ToolEffectClass>(j, "effect", kEffects);
  d.target_id = text_of(j, "target_id");
  const json& caps = member(j, "required_capabilities");
  if (!caps.is_array()) malformed("required_capabilities is not an array");
  for (const auto& c : caps) {
    if (!c.is_string()) malformed("a capability is not a string");
    d.required_capabilities.insert(c.get<std::string>());
  }
  d.predicate = read_predicate(member(j, "predicate"), 1);
  d.input_mapper = read_mapper(member(j, "input_mapper"));
  return d;
}

}  // namespace

// Each name function returns the table name, or an empty view for a value outside its enum's
// table.
std::string_view hook_phase_name(HookPhase v) noexcept { return member_name(v, kPhases); }
std::string_view hook_delivery_name(HookDelivery v) noexcept { return member_name(v, kDeliveries); }
std::string_view hook_failure_mode_name(HookFailureMode v) noexcept { return member_name(v, kFailureModes); }
std::string_view hook_idempotency_name(HookIdempotency v) noexcept { return member_name(v, kIdempotency); }
std::string_view hook_predicate_kind_name(HookPredicateKind v) noexcept { return member_name(v, kPredicateKinds); }
std::string_view runtime_event_field_name(RuntimeEventField v) noexcept { return member_name(v, kEventFields); }
std::string_view hook_input_mapper_kind_name(HookInputMapperKind v) noexcept { return member_name(v, kMapperKinds); }
std::string_view tool_effect_class_name(ToolEffectClass v) noexcept { return member_name(v, kEffects); }

// Empty definition_id and target_id pass here; HookRegistry::admit refuses them. The order of the
// checks decides which message a definition with several faults gets.
void validate_hook_definition(const HookDefinitionData& d) {
  check_text(d.definition_id, "definition_id", true);
  check_text(d.target_id, "target_id", true);
  check_member(d.phase, kPhases, "phase");
  check_member(d.delivery, kDeliveries, "delivery");
  check_member(d.failure_mode, kFailureModes, "failure_mode");
  check_member(d.idempotency, kIdempotency, "idempotency");
  check_member(d.effect, kEffects, "effect");
  for (const auto& c : d.required_capabilities) check_text(c, "a required capability", true);
  std::size_t nodes = 0;
  check_predicate(d.predicate, 1, nodes);
  check_mapper(d.input_mapper);
}

// Validates before constructing, so invalid data throws instead of producing a definition.
HookDefinition HookDefinition::create(HookDefinitionData data) {
  validate_hook_definition(data);
  return HookDefinition(std::move(data));
}

// Four stages: a bounded parse, a shape read without the id, create's validation, then two
// round-trip checks. Requiring serialize_canonical to equal the input refuses any other key order,
// spacing or number spelling, even when content and id agree.
HookDefinition HookDefinition::parse(std::string_view text) {
  json j;
  try {
    // Deep enough for a full predicate tree whose values use the whole
    // value depth the engine allows.
    j = support::parse_json(text, {1u << 24, support::kMaxJsonDepth + 2 * kMaxHookPredicateDepth + 4});
  } catch (const support::JsonError& e) {
    malformed(e.what());
  }
  if (!j.is_object()) malformed("not an object");
  const json& id = member(j, "id");
  if (!id.is_string()) malformed("id is not a string");
  // The id is removed before reading because read_data expects exactly the thirteen body keys.
  json body = j;
  body.erase("id");
  auto definition = create(read_data(body));
  if (definition.id() != id.get<std::string>()) malformed("id does not match the content");
  if (definition.serialize_canonical() != text) malformed("text is not canonical");
  return definition;
}

// The id depends only on the body; changing priority from 1 to 2, for example, gives a different
// hash.
std::string HookDefinition::id() const { return "sha256:" + support::sha256_hex(canonical_without_id(data_)); }

// The id key is added to the body, and the canonical dump decides where it sits in the text that
// parse compares byte for byte.
std::string HookDefinition::serialize_canonical() const {
  json j = body_json(data_);
  j["id"] = id();
  return support::dump_canonical(j);
}

// An empty pointer means the whole document. Otherwise the pointer must start with '/' and each
// '~' must be followed by 0 or 1: "/a~1b" is valid, while "a", "/a~2" and "/a~" are not.
bool valid_json_pointer(std::string_view pointer) noexcept {
  if (pointer.empty()) return true;
  if (pointer.front() != '/') return false;
  for (std::size_t i = 0; i < pointer.size(); ++i) {
    if (pointer[i] != '~') continue;
    if (i + 1 >= pointer.size() || (pointer[i + 1] != '0' && pointer[i + 1] != '1')) return false;
  }
  return true;
}

namespace {

// "~0" becomes "~" and "~1" becomes "/". Callers validate first, so no other escape reaches here,
// and a lone trailing '~' is copied as is.
std::string unescape_token(std::string_view token) {
  std::string out;
  for (std::size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size()) {
      out.push_back(token[i + 1] == '0' ? '~' : '/');
      ++i;
    } else {
      out.push_back(token[i]);
    }
  }
  return out;
}

// Objects match the token as an exact key, digits included. Arrays accept only a plain decimal
// index with no leading zeros and at most 18 digits, which keeps stoull within range. "-", "01" or
// an index past the end all give nullptr.
const json* step_into(const json& node, const std::string& token) {
  if (node.is_object()) {
    auto it = node.find(token);
    return it == node.end() ? nullptr : &*it;
  }
  if (!node.is_array() || token.empty() || token.size() > 18) return nullptr;
  if (token.size() > 1 && token.front() == '0') return nullptr;
  for (char c : token)
    if (c < '0' || c > '9') return nullptr;
  auto index = std::stoull(token);
  return index < node.size() ? &node[index] : nullptr;
}

}  // namespace

// Splits at each '/' after pos and steps through one unescaped token at a time, stopping at the
// first missing step. For example, "/a~1b/0" on {"a/b":[7]} steps through key "a/b" then index 0
// and yields 7, while "" yields root.
const json* resolve_json_pointer(const json& root, std::string_view pointer) {
  if (!valid_json_pointer(pointer)) return nullptr;
  const json* node = &root;
  std::size_t pos = 0;
  while (node && pos < pointer.size()) {
    std::size_t next = pointer.find('/', pos + 1);
    if (next == std::string_view::npos) next = pointer.size();
    node = step_into(*node, unescape_token(pointer.substr(pos + 1, next - pos - 1)));
    pos = next;
  }
  return node;
}

}  // namespace tarnel
