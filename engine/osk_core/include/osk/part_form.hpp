// The fields of each portable part, named once for every JSON form of
// portable messages (the native archive's record, the context records). A
// form is a visitor: `part_fields` hands it each field of a part in a fixed
// order and the form writes or reads it in its own spelling. The calls:
//   text(key, std::string&)          texts(key, std::vector<std::string>&)
//   flag(key, bool&)                  optional_text(key, std::optional<std::string>&)
//   enumeration(key, E&, names)       document(key, json::SharedDocument&)
//   blob(key, std::shared_ptr<const std::string>&)
//   host(key, std::optional<ToolResultHostMetadata>&)   (its fields: host_fields)
// Writers receive const references.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "osk/model.hpp"

namespace osk::part_form {

inline constexpr std::array<std::string_view, 5> kRoleNames{"System", "Developer", "User", "Assistant", "Tool"};
inline constexpr std::array<std::string_view, 3> kToolCallKindNames{"ClientExecuted", "ServerExecuted",
                                                                    "ApprovalRequest"};
inline constexpr std::array<std::string_view, 6> kInvalidReasonNames{"Truncated", "NotJson", "DuplicateKey",
                                                                     "DepthExceeded", "Empty", "Other"};
inline constexpr std::array<std::string_view, 4> kImageDetailNames{"Auto", "Low", "High", "Original"};

// The `type` of each alternative of osk::Part, in variant order.
inline constexpr std::array<std::string_view, 12> kPartTypes{
    "text",        "refusal",          "tool_call",   "invalid_tool_call", "thinking", "redacted_thinking",
    "server_tool_result", "tool_result", "reasoning", "opaque",            "image",    "thought"};
static_assert(std::variant_size_v<Part> == kPartTypes.size());

template <class V, class H>
void host_fields(V& v, H& h) {
  v.text("name", h.name);
  v.text("status", h.status);
  v.flag("retryable", h.retryable);
  v.flag("effect_uncertain", h.effect_uncertain);
}

template <class V, class P>
void part_fields(V& v, P& p) {
  using T = std::remove_const_t<P>;
  if constexpr (std::is_same_v<T, Text>) {
    v.text("value", p.value);
  } else if constexpr (std::is_same_v<T, Refusal>) {
    v.text("text", p.text);
    v.text("raw_code", p.raw_code);
  } else if constexpr (std::is_same_v<T, ToolCall>) {
    v.text("id", p.id);
    v.text("name", p.name);
    v.enumeration("kind", p.kind, kToolCallKindNames);
    v.document("input", p.input);
    v.text("wire_type", p.wire_type);
    v.document("wire_metadata", p.wire_metadata);
  } else if constexpr (std::is_same_v<T, InvalidToolCall>) {
    v.text("id", p.id);
    v.text("name", p.name);
    v.enumeration("kind", p.kind, kToolCallKindNames);
    v.text("raw_fragment", p.raw_fragment);
    v.enumeration("reason", p.reason, kInvalidReasonNames);
    v.text("wire_type", p.wire_type);
    v.document("wire_metadata", p.wire_metadata);
  } else if constexpr (std::is_same_v<T, Thinking>) {
    v.text("text", p.text);
    v.optional_text("signature", p.signature);
  } else if constexpr (std::is_same_v<T, RedactedThinking>) {
    v.text("data", p.data);
  } else if constexpr (std::is_same_v<T, ServerToolResult>) {
    v.text("tool_use_id", p.tool_use_id);
    v.text("wire_type", p.wire_type);
    v.document("content", p.content);
  } else if constexpr (std::is_same_v<T, ToolResult>) {
    v.text("tool_use_id", p.tool_use_id);
    v.text("content", p.content);
    v.flag("is_error", p.is_error);
    v.host("host", p.host);
  } else if constexpr (std::is_same_v<T, Reasoning>) {
    v.text("id", p.id);
    v.texts("summary", p.summary);
    v.optional_text("encrypted_content", p.encrypted_content);
    v.optional_text("status", p.status);
    v.texts("content", p.content);
  } else if constexpr (std::is_same_v<T, Opaque>) {
    v.text("wire_type", p.wire_type);
    v.document("wire_metadata", p.wire_metadata);
  } else if constexpr (std::is_same_v<T, Image>) {
    v.text("mime", p.mime);
    v.blob("data", p.data);
    v.enumeration("detail", p.detail, kImageDetailNames);
  } else {
    static_assert(std::is_same_v<T, Thought>);
    v.texts("summary", p.summary);
    v.optional_text("signature", p.signature);
  }
}

// Calls `read(part)` with a default-made part of the alternative whose type
// is `type` and returns the part it filled; std::nullopt for an unknown type.
template <class F>
std::optional<Part> read_part_named(std::string_view type, F&& read) {
  std::optional<Part> out;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((type == kPartTypes[I] ? (out.emplace(std::in_place_index<I>), read(std::get<I>(*out)), true) : false) ||
           ...);
  }(std::make_index_sequence<kPartTypes.size()>{});
  return out;
}

}  // namespace osk::part_form
