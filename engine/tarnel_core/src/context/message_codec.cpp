#include "tarnel/context/message_codec.hpp"

#include <array>
#include <variant>

#include "osk/json/document.hpp"
#include "record_form.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

namespace {

using namespace context_detail;

constexpr std::string_view kWhat = "portable message";

constexpr std::array<std::string_view, 5> kRoleNames{"System", "Developer", "User", "Assistant", "Tool"};
constexpr std::array<std::string_view, 3> kToolCallKindNames{"ClientExecuted", "ServerExecuted", "ApprovalRequest"};
constexpr std::array<std::string_view, 6> kInvalidReasonNames{"Truncated", "NotJson", "DuplicateKey",
                                                              "DepthExceeded", "Empty", "Other"};
constexpr std::array<std::string_view, 4> kImageDetailNames{"Auto", "Low", "High", "Original"};

// The alternatives of osk::Part, in variant order.
constexpr std::array<std::string_view, 12> kPartTypes{
    "text",        "refusal",          "tool_call",   "invalid_tool_call", "thinking", "redacted_thinking",
    "server_tool_result", "tool_result", "reasoning", "opaque",            "image",    "thought"};

template <class E, std::size_t N>
std::string enum_text(std::string_view field, E value, const std::array<std::string_view, N>& names) {
  return std::string(name_of(kWhat, field, value, names));
}

// Documents keep their lexical numbers; a number no JSON value can hold (an
// exponent past a double's range) has no durable spelling.
json document_value(const osk::json::Document& document) {
  try {
    return support::parse_json(document.dump(), {std::size_t(1) << 30, kJsonFieldDepth});
  } catch (const support::JsonError& e) {
    refuse(kWhat, std::string("a JSON document cannot be recorded: ") + e.what());
  }
}

void put_document(json& out, const char* key, const osk::json::SharedDocument& document) {
  if (document) out[key] = document_value(*document);
}

void put_optional(json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

class PartWriter {
 public:
  json operator()(const osk::Text& p) const { return head(0, {{"value", p.value}}); }
  json operator()(const osk::Refusal& p) const { return head(1, {{"text", p.text}, {"raw_code", p.raw_code}}); }
  json operator()(const osk::ToolCall& p) const {
    json out = head(2, {{"id", p.id},
                        {"name", p.name},
                        {"kind", enum_text("kind", p.kind, kToolCallKindNames)},
                        {"wire_type", p.wire_type}});
    put_document(out, "input", p.input);
    put_document(out, "wire_metadata", p.wire_metadata);
    return out;
  }
  json operator()(const osk::InvalidToolCall& p) const {
    json out = head(3, {{"id", p.id},
                        {"name", p.name},
                        {"kind", enum_text("kind", p.kind, kToolCallKindNames)},
                        {"raw_fragment", p.raw_fragment},
                        {"reason", enum_text("reason", p.reason, kInvalidReasonNames)},
                        {"wire_type", p.wire_type}});
    put_document(out, "wire_metadata", p.wire_metadata);
    return out;
  }
  json operator()(const osk::Thinking& p) const {
    json out = head(4, {{"text", p.text}});
    put_optional(out, "signature", p.signature);
    return out;
  }
  json operator()(const osk::RedactedThinking& p) const { return head(5, {{"data", p.data}}); }
  json operator()(const osk::ServerToolResult& p) const {
    json out = head(6, {{"tool_use_id", p.tool_use_id}, {"wire_type", p.wire_type}});
    put_document(out, "content", p.content);
    return out;
  }
  json operator()(const osk::ToolResult& p) const {
    json out = head(7, {{"tool_use_id", p.tool_use_id}, {"content", p.content}, {"is_error", p.is_error}});
    if (p.host)
      out["host"] = json{{"name", p.host->name},
                         {"status", p.host->status},
                         {"retryable", p.host->retryable},
                         {"effect_uncertain", p.host->effect_uncertain}};
    return out;
  }
  json operator()(const osk::Reasoning& p) const {
    json out = head(8, {{"id", p.id}, {"summary", p.summary}, {"content", p.content}});
    put_optional(out, "encrypted_content", p.encrypted_content);
    put_optional(out, "status", p.status);
    return out;
  }
  json operator()(const osk::Opaque& p) const {
    json out = head(9, {{"wire_type", p.wire_type}});
    put_document(out, "wire_metadata", p.wire_metadata);
    return out;
  }
  json operator()(const osk::Image& p) const {
    json out = head(10, {{"mime", p.mime}, {"detail", enum_text("detail", p.detail, kImageDetailNames)}});
    if (p.data) out["data"] = *p.data;
    return out;
  }
  json operator()(const osk::Thought& p) const {
    json out = head(11, {{"summary", p.summary}});
    put_optional(out, "signature", p.signature);
    return out;
  }

 private:
  static json head(std::size_t type, json fields) {
    fields["type"] = kPartTypes[type];
    return fields;
  }
};

osk::json::SharedDocument document_from(const Fields& f, std::string_view key) {
  if (!f.has(key)) return nullptr;
  std::string text;
  try {
    text = support::dump_strict(f.at(key));
  } catch (const support::JsonError& e) {
    refuse(kWhat, e.what());
  }
  auto document = osk::json::parse_shared(text, {std::uint64_t(1) << 30, kJsonFieldDepth});
  if (!document) refuse(kWhat, "'" + std::string(key) + "' is not a JSON document");
  return document;
}

osk::Part read_part(const json& value) {
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string())
    refuse(kWhat, "each part must be an object with a string 'type'");
  const auto& type = value["type"].get_ref<const std::string&>();
  if (type == "text") {
    Fields f(kWhat, value, {"type", "value"});
    return osk::Text{f.text("value")};
  }
  if (type == "refusal") {
    Fields f(kWhat, value, {"type", "text", "raw_code"});
    return osk::Refusal{f.text("text"), f.text("raw_code")};
  }
  if (type == "tool_call") {
    Fields f(kWhat, value, {"type", "id", "name", "kind", "wire_type"}, {"input", "wire_metadata"});
    return osk::ToolCall{f.text("id"), f.text("name"), f.member<osk::ToolCallKind>("kind", kToolCallKindNames),
                         document_from(f, "input"), f.text("wire_type"), document_from(f, "wire_metadata")};
  }
  if (type == "invalid_tool_call") {
    Fields f(kWhat, value, {"type", "id", "name", "kind", "raw_fragment", "reason", "wire_type"}, {"wire_metadata"});
    return osk::InvalidToolCall{f.text("id"),
                                f.text("name"),
                                f.member<osk::ToolCallKind>("kind", kToolCallKindNames),
                                f.text("raw_fragment"),
                                f.member<osk::InvalidReason>("reason", kInvalidReasonNames),
                                f.text("wire_type"),
                                document_from(f, "wire_metadata")};
  }
  if (type == "thinking") {
    Fields f(kWhat, value, {"type", "text"}, {"signature"});
    return osk::Thinking{f.text("text"), f.optional_text("signature")};
  }
  if (type == "redacted_thinking") {
    Fields f(kWhat, value, {"type", "data"});
    return osk::RedactedThinking{f.text("data")};
  }
  if (type == "server_tool_result") {
    Fields f(kWhat, value, {"type", "tool_use_id", "wire_type"}, {"content"});
    return osk::ServerToolResult{f.text("tool_use_id"), f.text("wire_type"), document_from(f, "content")};
  }
  if (type == "tool_result") {
    Fields f(kWhat, value, {"type", "tool_use_id", "content", "is_error"}, {"host"});
    osk::ToolResult part{f.text("tool_use_id"), f.text("content"), f.flag("is_error"), std::nullopt};
    if (f.has("host")) {
      Fields h(kWhat, f.at("host"), {"name", "status", "retryable", "effect_uncertain"});
      part.host = osk::ToolResultHostMetadata{h.text("name"), h.text("status"), h.flag("retryable"),
                                              h.flag("effect_uncertain")};
    }
    return part;
  }
  if (type == "reasoning") {
    Fields f(kWhat, value, {"type", "id", "summary", "content"}, {"encrypted_content", "status"});
    return osk::Reasoning{f.text("id"), f.texts("summary"), f.optional_text("encrypted_content"),
                          f.optional_text("status"), f.texts("content")};
  }
  if (type == "opaque") {
    Fields f(kWhat, value, {"type", "wire_type"}, {"wire_metadata"});
    return osk::Opaque{f.text("wire_type"), document_from(f, "wire_metadata")};
  }
  if (type == "image") {
    Fields f(kWhat, value, {"type", "mime", "detail"}, {"data"});
    osk::Image part{f.text("mime"), nullptr, f.member<osk::ImageDetail>("detail", kImageDetailNames)};
    if (f.has("data")) part.data = std::make_shared<const std::string>(f.text("data"));
    return part;
  }
  if (type == "thought") {
    Fields f(kWhat, value, {"type", "summary"}, {"signature"});
    return osk::Thought{f.texts("summary"), f.optional_text("signature")};
  }
  refuse(kWhat, "unknown part type '" + type + "'");
}

}  // namespace

json portable_message_to_json(const osk::Message& message) {
  json parts = json::array();
  for (const auto& part : message.parts) parts.push_back(std::visit(PartWriter{}, part));
  json out = json::object();
  out["id"] = message.id;
  out["role"] = enum_text("role", message.role, kRoleNames);
  out["parts"] = std::move(parts);
  // Documents were bounded on the way in; the frame adds four levels.
  check_json(kWhat, "message", out, kJsonFieldDepth + 4);
  return out;
}

osk::Message portable_message_from_json(const json& value) {
  Fields f(kWhat, value, {"id", "role", "parts"});
  osk::Message message;
  message.id = f.text("id");
  message.role = f.member<osk::Role>("role", kRoleNames);
  const json& parts = f.at("parts");
  if (!parts.is_array()) refuse(kWhat, "'parts' must be a list");
  for (const auto& part : parts) message.parts.push_back(read_part(part));
  return message;
}

bool has_native_data(const osk::Message& message) noexcept { return message.native || message.wire_output; }

}  // namespace tarnel
