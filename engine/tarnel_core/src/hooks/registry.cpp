/*
 * Holds admitted hook definitions and evaluates them against runtime events. admit re-validates a
 * definition, checks it against the contract found for its target and against the allowed host
 * mappers, then stores it by definition_id; for_phase lists one phase's hooks by priority.
 * hook_predicate_matches decides whether a hook applies to a RuntimeEvent built by
 * make_runtime_event, and hook_input produces that hook's input. Receipts are checked when
 * created, and the in-memory journal guards its entries with a mutex.
 */
#include <algorithm>
#include <stdexcept>

#include "tarnel/hooks/runtime.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

namespace {

// Refusals here name the definition, unlike the content-only messages from
// validate_hook_definition.
[[noreturn]] void refuse(const std::string& definition_id, const std::string& why) {
  throw std::invalid_argument("Hook definition '" + definition_id + "' refused: " + why);
}

}  // namespace

HookRegistry::HookRegistry(HookContractLookup lookup, std::set<std::string> allowed_host_mappers)
    : lookup_(std::move(lookup)), allowed_host_mappers_(std::move(allowed_host_mappers)) {}

void HookRegistry::admit(const HookDefinition& definition) {
  const auto& d = definition.data();
  // The data of a definition can change after it was made; admit what it is now.
  validate_hook_definition(d);
  // validate_hook_definition accepts empty ids, but admission does not: definition_id keys
  // definitions_ and target_id is what the contract lookup receives.
  if (d.definition_id.empty()) refuse(d.definition_id, "definition_id is empty");
  if (d.target_id.empty()) refuse(d.definition_id, "target_id is empty");
  if (definitions_.count(d.definition_id)) refuse(d.definition_id, "duplicate definition_id");
  // An empty lookup_ behaves like a lookup that finds nothing, so every admission is then refused.
  auto contract = lookup_ ? lookup_(d.target_id) : std::nullopt;
  if (!contract) refuse(d.definition_id, "no contract for target '" + d.target_id + "'");
  for (const auto& capability : d.required_capabilities)
    if (!contract->capabilities.count(capability))
      refuse(d.definition_id, "capability '" + capability + "' is outside the target's contract");
  // Compares by enum order, which runs from Unknown lowest to ExternalWrite highest as kEffects
  // lists them, so a hook may claim the target's effect or a lower one.
  if (d.effect > contract->effect) refuse(d.definition_id, "effect is stronger than the target's contract");
  if (d.input_mapper.kind == HookInputMapperKind::HostMapper &&
      !allowed_host_mappers_.count(d.input_mapper.host_mapper_id))
    refuse(d.definition_id, "host mapper '" + d.input_mapper.host_mapper_id + "' is not allowed");
  // Stored as a copy keyed by id; any refusal above leaves the registry unchanged.
  definitions_.emplace(d.definition_id, definition);
}

// Returns copies, so later admissions do not change a list already returned.
std::vector<HookDefinition> HookRegistry::for_phase(HookPhase phase) const {
  std::vector<HookDefinition> out;
  for (const auto& [id, definition] : definitions_)
    if (definition.data().phase == phase) out.push_back(definition);
  // definitions_ is ordered by id, so a stable sort by priority breaks ties by id.
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.data().priority < b.data().priority; });
  return out;
}

// ---- events, predicates and input mappers ------------------------------

RuntimeEvent make_runtime_event(HookPhase phase, std::string owner_scope, std::string run_id, json data) {
  // type is the phase's table name, which Type predicates and "{{$type}}" templates compare
  // against.
  return RuntimeEvent{phase, std::string(hook_phase_name(phase)), std::move(owner_scope), std::move(run_id),
                      std::move(data)};
}

namespace {

// The three text fields are copied into scratch so a pointer can be returned; for DataPointer the
// result points into event.data itself, so it lives only as long as both. pointer is ignored for
// the other fields.
const json* event_field(const HookPredicate& p, const RuntimeEvent& event, json& scratch) {
  switch (p.field) {
    case RuntimeEventField::Type: scratch = event.type; return &scratch;
    case RuntimeEventField::OwnerScope: scratch = event.owner_scope; return &scratch;
    case RuntimeEventField::RunId: scratch = event.run_id; return &scratch;
    case RuntimeEventField::DataPointer: return resolve_json_pointer(event.data, p.pointer);
  }
  return nullptr;
}

// An empty string counts as absent, while null, false, 0 and empty containers count as present.
bool exists(const json* v) {
  if (!v) return false;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  return true;
}

}  // namespace

// All with no children is true and Any with none is false. Not without exactly one child, or an
// unknown kind, is false. Equals uses JSON equality and fails when the field is absent.
bool hook_predicate_matches(const HookPredicate& p, const RuntimeEvent& event) {
  json scratch;
  switch (p.kind) {
    case HookPredicateKind::True: return true;
    case HookPredicateKind::All:
      return std::all_of(p.children.begin(), p.children.end(),
                         [&](const auto& c) { return hook_predicate_matches(c, event); });
    case HookPredicateKind::Any:
      return std::any_of(p.children.begin(), p.children.end(),
                         [&](const auto& c) { return hook_predicate_matches(c, event); });
    case HookPredicateKind::Not: return p.children.size() == 1 && !hook_predicate_matches(p.children[0], event);
    case HookPredicateKind::Equals: {
      const json* v = event_field(p, event, scratch);
      return v && *v == p.value;
    }
    case HookPredicateKind::Exists: return exists(event_field(p, event, scratch));
  }
  return false;
}

namespace {

constexpr std::size_t kTemplateDepth = support::kMaxJsonDepth;

// Only whole-string placeholders are replaced: "{{$type}}", "{{$owner_scope}}", "{{$run_id}}", and
// "{{/ptr}}" or "{{}}" for a pointer into event data, with a missing target becoming null. Other
// strings such as "run {{$run_id}}" or "{{x}}", and all keys, stay literal. Example:
// {"r":"{{$run_id}}","n":"{{/count}}"} with run_id "r1" and data {"count":3} gives
// {"r":"r1","n":3}.
json fill_template(const json& node, const RuntimeEvent& event, std::size_t depth) {
  if (depth > kTemplateDepth) throw std::invalid_argument("hook input template is nested too deeply");
  if (node.is_string()) {
    const auto& s = node.get_ref<const std::string&>();
    if (s == "{{$type}}") return event.type;
    if (s == "{{$owner_scope}}") return event.owner_scope;
    if (s == "{{$run_id}}") return event.run_id;
    if (s.size() >= 4 && s.rfind("{{", 0) == 0 && s.compare(s.size() - 2, 2, "}}") == 0) {
      std::string_view ptr(s.data() + 2, s.size() - 4);
      if (ptr.empty() || ptr.front() == '/') {
        const json* v = resolve_json_pointer(event.data, ptr);
        return v ? *v : json(nullptr);
      }
    }
    return node;
  }
  if (node.is_array()) {
    json out = json::array();
    for (const auto& item : node) out.push_back(fill_template(item, event, depth + 1));
    return out;
  }
  if (node.is_object()) {
    json out = json::object();
    for (const auto& [key, value] : node.items()) out[key] = fill_template(value, event, depth + 1);
    return out;
  }
  return node;
}

}  // namespace

// A pointer with no target yields null rather than an error.
json hook_input(const HookInputMapper& mapper, const RuntimeEvent& event) {
  switch (mapper.kind) {
    case HookInputMapperKind::JsonPointer: {
      const json* v = resolve_json_pointer(event.data, mapper.json_pointer);
      return v ? *v : json(nullptr);
    }
    case HookInputMapperKind::Template: return fill_template(mapper.value_template, event, 1);
    case HookInputMapperKind::HostMapper: break;
  }
  // No host mappers are built into the engine; admission refuses them unless
  // the host allowed one, and then the host maps the event data itself.
  return event.data;
}

// ---- receipts and journal ----------------------------------------------

HookExecutionReceipt HookExecutionReceipt::create(HookExecutionReceiptData data) {
  // Refuses any state whose numeric value is above Skipped.
  if (static_cast<std::uint8_t>(data.state) > static_cast<std::uint8_t>(HookExecutionState::Skipped))
    throw std::invalid_argument("Invalid hook execution receipt: state names no member");
  for (const auto* text : {&data.invocation_id, &data.idempotency_key, &data.message, &data.error})
    if (!support::valid_utf8(*text)) throw std::invalid_argument("Invalid hook execution receipt: invalid UTF-8");
  return HookExecutionReceipt(std::move(data));
}

// Appends under the mutex, so records from several threads are kept in one order.
void InMemoryHookJournal::record(HookJournalEntry entry) {
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

// Returns a copy taken under the lock: a snapshot that later records do not change.
std::vector<HookJournalEntry> InMemoryHookJournal::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

}  // namespace tarnel
