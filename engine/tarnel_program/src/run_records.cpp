/*
 * Converts run records to and from JSON fields: pending inputs and effects, and program results
 * with their budget, usage, failure, checkpoint, interrupt and authority sections. Readers require
 * exact key sets through exact() and typed field helpers, throwing std::invalid_argument on any
 * mismatch. Pending records and results are sealed with seal_record. ProgramResult seals when it
 * is constructed. parse opens a record, rebuilds the result, and requires the resealed text to
 * equal its input.
 */
#include "tarnel/program/run_records.hpp"

#include <stdexcept>

#include "tarnel/program/records.hpp"

namespace tarnel::program {

namespace {

// An absent value is written as null rather than omitted; read_optional_u64 reverses this, but the
// key must still be present.
json optional_u64(const std::optional<std::uint64_t>& v) { return v ? json(*v) : json(nullptr); }

std::optional<std::uint64_t> read_optional_u64(const json& f, std::string_view key) {
  if (f.at(std::string(key)).is_null()) return std::nullopt;
  return field_u64(f, key);
}

std::uint32_t field_u32(const json& f, std::string_view key) {
  const auto v = field_u64(f, key);
  // Example: 4294967295 passes and 4294967296 is rejected.
  if (v > 0xFFFFFFFFu) throw std::invalid_argument("field '" + std::string(key) + "' is out of range");
  return static_cast<std::uint32_t>(v);
}

// Checks that `f` is an object with exactly `keys`.
const json& exact(const json& f, std::initializer_list<const char*> keys, const char* what) {
  // A matching size plus every listed key present means the object has exactly those keys.
  if (!f.is_object() || f.size() != keys.size()) throw std::invalid_argument(std::string("malformed ") + what);
  for (const auto* k : keys)
    if (!f.contains(k)) throw std::invalid_argument(std::string(what) + " lacks '" + k + "'");
  return f;
}

}  // namespace

json to_json(const RunBudget& b) {
  return {{"wall_time_ms", b.wall_time_ms},
          {"model_tokens", b.model_tokens},
          {"monetary_microunits", b.monetary_microunits},
          {"max_concurrency", b.max_concurrency},
          {"max_program_operations", b.max_program_operations},
          {"max_core_steps", b.max_core_steps},
          {"max_dynamic_compiles", b.max_dynamic_compiles},
          {"max_child_depth", b.max_child_depth},
          {"max_total_children", b.max_total_children}};
}

namespace {

// Values are read in RunBudget's member order for aggregate initialisation; max_concurrency and
// max_child_depth are limited to 32 bits.
RunBudget read_budget(const json& f) {
  exact(f, {"wall_time_ms", "model_tokens", "monetary_microunits", "max_concurrency", "max_program_operations",
            "max_core_steps", "max_dynamic_compiles", "max_child_depth", "max_total_children"},
        "budget");
  return {field_u64(f, "wall_time_ms"),           field_u64(f, "model_tokens"),   field_u64(f, "monetary_microunits"),
          field_u32(f, "max_concurrency"),        field_u64(f, "max_program_operations"),
          field_u64(f, "max_core_steps"),         field_u64(f, "max_dynamic_compiles"),
          field_u32(f, "max_child_depth"),        field_u64(f, "max_total_children")};
}

json usage_json(const ProgramUsage& u) {
  return {{"wall_time_ms", u.wall_time_ms},         {"model_tokens", u.model_tokens},
          {"monetary_microunits", u.monetary_microunits}, {"program_operations", u.program_operations},
          {"core_steps", u.core_steps},             {"peak_concurrency", u.peak_concurrency}};
}

// peak_concurrency is the only usage field limited to 32 bits.
ProgramUsage read_usage(const json& f) {
  exact(f, {"wall_time_ms", "model_tokens", "monetary_microunits", "program_operations", "core_steps",
            "peak_concurrency"},
        "usage");
  return {field_u64(f, "wall_time_ms"),       field_u64(f, "model_tokens"), field_u64(f, "monetary_microunits"),
          field_u64(f, "program_operations"), field_u64(f, "core_steps"),   field_u32(f, "peak_concurrency")};
}

json failure_json(const ProgramFailure& x) {
  return {{"code", x.code},           {"message", x.message}, {"operation_id", x.operation_id},
          {"core_node", x.core_node}, {"attempts", x.attempts}, {"witness", x.witness}};
}

ProgramFailure read_failure(const json& f) {
  exact(f, {"code", "message", "operation_id", "core_node", "attempts", "witness"}, "failure");
  ProgramFailure x;
  x.code = field_string(f, "code");
  x.message = field_string(f, "message");
  x.operation_id = field_string(f, "operation_id");
  x.core_node = field_string(f, "core_node");
  x.attempts = field_u32(f, "attempts");
  // witness may be any JSON value, including null.
  x.witness = f.at("witness");
  return x;
}

json checkpoint_json(const CoreCheckpointIdentity& c) {
  return {{"core_name", c.core_name},         {"core_generation_id", c.core_generation_id},
          {"core_thread_id", c.core_thread_id}, {"checkpoint_id", c.checkpoint_id},
          {"checkpoint_schema_version", c.checkpoint_schema_version}};
}

CoreCheckpointIdentity read_checkpoint(const json& f) {
  exact(f, {"core_name", "core_generation_id", "core_thread_id", "checkpoint_id", "checkpoint_schema_version"},
        "checkpoint");
  return {field_string(f, "core_name"), field_string(f, "core_generation_id"), field_string(f, "core_thread_id"),
          field_string(f, "checkpoint_id"), field_u32(f, "checkpoint_schema_version")};
}

json interrupt_json(const ProgramInterrupt& i) {
  // pending_input and pending_effect are omitted when absent, not written as null.
  json out = {{"core_node", i.core_node}, {"value", i.value}};
  if (i.pending_input) out["pending_input"] = i.pending_input->to_fields();
  if (i.pending_effect) out["pending_effect"] = i.pending_effect->to_fields();
  return out;
}

ProgramInterrupt read_interrupt(const json& f) {
  // exact() is not used here because two keys are optional; the key check below does its job.
  if (!f.is_object() || !f.contains("core_node") || !f.contains("value"))
    throw std::invalid_argument("malformed interrupt");
  for (const auto& [k, v] : f.items())
    if (k != "core_node" && k != "value" && k != "pending_input" && k != "pending_effect")
      throw std::invalid_argument("interrupt has unknown key '" + k + "'");
  ProgramInterrupt i{field_string(f, "core_node"), f.at("value"), std::nullopt, std::nullopt};
  if (f.contains("pending_input")) i.pending_input = ProgramPendingInput::from_fields(f.at("pending_input"));
  if (f.contains("pending_effect")) i.pending_effect = ProgramPendingEffect::from_fields(f.at("pending_effect"));
  return i;
}

json authority_json(const UsageAccumulator::AuthoritySnapshot& a) {
  return {{"charged", a.charged},
          {"reserved", a.reserved},
          {"provider_effects", string_array(a.provider_effects)},
          {"has_report", a.has_report}};
}

UsageAccumulator::AuthoritySnapshot read_authority(const json& f) {
  exact(f, {"charged", "reserved", "provider_effects", "has_report"}, "provider budget authority");
  UsageAccumulator::AuthoritySnapshot a;
  a.charged = field_u64(f, "charged");
  a.reserved = field_u64(f, "reserved");
  a.provider_effects = field_strings(f, "provider_effects");
  // has_report must be a real JSON boolean; numbers or strings are not converted.
  if (!f.at("has_report").is_boolean()) throw std::invalid_argument("has_report must be a boolean");
  a.has_report = f.at("has_report").get<bool>();
  return a;
}

json result_fields(const ResultContent& c) {
  json f = {{"status", to_text(c.status)},
            {"run_id", c.run_id},
            {"program_version_id", c.program_version_id},
            {"bundle_id", c.bundle_id},
            {"operation_id", c.operation_id},
            {"attempt", c.attempt},
            {"output", c.output},
            {"usage", usage_json(c.usage)},
            {"remaining_budget", to_json(c.remaining_budget)},
            {"execution_trace", string_array(c.execution_trace)}};
  // Optional sections are omitted when empty; parse lists these four as optional keys.
  if (c.checkpoint) f["checkpoint"] = checkpoint_json(*c.checkpoint);
  if (c.interrupt) f["interrupt"] = interrupt_json(*c.interrupt);
  if (c.provider_budget_authority) f["provider_budget_authority"] = authority_json(*c.provider_budget_authority);
  if (c.failure) f["failure"] = failure_json(*c.failure);
  return f;
}

}  // namespace

ProgramPendingInput::ProgramPendingInput(std::string operation_id, std::string call_id, ProgramPendingInputKind kind,
                                         ProgramPendingState state, json payload, json result_schema,
                                         std::optional<std::uint64_t> expires_at_unix_ms)
    : operation_id_(std::move(operation_id)),
      call_id_(std::move(call_id)),
      kind_(kind),
      state_(state),
      payload_(std::move(payload)),
      result_schema_(std::move(result_schema)),
      expires_at_unix_ms_(expires_at_unix_ms) {}

json ProgramPendingInput::to_fields() const {
  return {{"operation_id", operation_id_}, {"call_id", call_id_},          {"kind", to_text(kind_)},
          {"state", to_text(state_)},       {"payload", payload_},          {"result_schema", result_schema_},
          {"expires_at_unix_ms", optional_u64(expires_at_unix_ms_)}};
}

ProgramPendingInput ProgramPendingInput::from_fields(const json& f) {
  exact(f, {"operation_id", "call_id", "kind", "state", "payload", "result_schema", "expires_at_unix_ms"},
        "pending input");
  // kind and state are read as text and converted by their parse functions; the braces follow the
  // constructor's parameter order.
  return {field_string(f, "operation_id"), field_string(f, "call_id"), parse_pending_input_kind(field_string(f, "kind")),
          parse_pending_state(field_string(f, "state")), f.at("payload"), f.at("result_schema"),
          read_optional_u64(f, "expires_at_unix_ms")};
}

std::string ProgramPendingInput::serialize_canonical() const {
  // Sealed with its own record kind; the id is part of the text.
  return seal_record("program_pending_input", to_fields()).text;
}

ProgramPendingEffect::ProgramPendingEffect(std::string operation_id, std::string call_id, std::string effect_id,
                                           ProgramPendingState state, json payload, json result_schema,
                                           std::optional<std::uint64_t> expires_at_unix_ms)
    : operation_id_(std::move(operation_id)),
      call_id_(std::move(call_id)),
      effect_id_(std::move(effect_id)),
      state_(state),
      payload_(std::move(payload)),
      result_schema_(std::move(result_schema)),
      expires_at_unix_ms_(expires_at_unix_ms) {}

json ProgramPendingEffect::to_fields() const {
  return {{"operation_id", operation_id_}, {"call_id", call_id_},          {"effect_id", effect_id_},
          {"state", to_text(state_)},       {"payload", payload_},          {"result_schema", result_schema_},
          {"expires_at_unix_ms", optional_u64(expires_at_unix_ms_)}};
}

ProgramPendingEffect ProgramPendingEffect::from_fields(const json& f) {
  exact(f, {"operation_id", "call_id", "effect_id", "state", "payload", "result_schema", "expires_at_unix_ms"},
        "pending effect");
  return {field_string(f, "operation_id"), field_string(f, "call_id"), field_string(f, "effect_id"),
          parse_pending_state(field_string(f, "state")), f.at("payload"), f.at("result_schema"),
          read_optional_u64(f, "expires_at_unix_ms")};
}

std::string ProgramPendingEffect::serialize_canonical() const {
  return seal_record("program_pending_effect", to_fields()).text;
}

ProgramResult::ProgramResult(ResultContent content) : c_(std::move(content)) {
  // Sealing happens once at construction, so id_ and canonical_ always match the content passed
  // in.
  auto sealed = seal_record("program_result", result_fields(c_));
  id_ = std::move(sealed.id);
  canonical_ = std::move(sealed.text);
}

ProgramResult ProgramResult::parse(std::string_view text) {
  // open_record has already verified the canonical text, the allowed keys and the id before any
  // field is read.
  const json f = open_record(text, "program_result",
                             {"status", "run_id", "program_version_id", "bundle_id", "operation_id", "attempt",
                              "output", "usage", "remaining_budget", "execution_trace"},
                             {"checkpoint", "interrupt", "provider_budget_authority", "failure"});
  ResultContent c;
  c.status = parse_terminal_status(field_string(f, "status"));
  c.run_id = field_string(f, "run_id");
  c.program_version_id = field_string(f, "program_version_id");
  c.bundle_id = field_string(f, "bundle_id");
  c.operation_id = field_string(f, "operation_id");
  c.attempt = field_u64(f, "attempt");
  c.output = f.at("output");
  c.usage = read_usage(f.at("usage"));
  c.remaining_budget = read_budget(f.at("remaining_budget"));
  c.execution_trace = field_strings(f, "execution_trace");
  if (f.contains("checkpoint")) c.checkpoint = read_checkpoint(f.at("checkpoint"));
  if (f.contains("interrupt")) c.interrupt = read_interrupt(f.at("interrupt"));
  if (f.contains("provider_budget_authority")) c.provider_budget_authority = read_authority(f.at("provider_budget_authority"));
  if (f.contains("failure")) c.failure = read_failure(f.at("failure"));
  ProgramResult out(std::move(c));
  // Rebuilding and resealing must reproduce the input exactly; any field a reader accepts but
  // writes back differently makes parse throw.
  if (out.serialize_canonical() != text) throw std::invalid_argument("tarnel.program_result: text does not round-trip");
  return out;
}

}  // namespace tarnel::program
