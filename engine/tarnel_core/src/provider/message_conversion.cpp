/*
 * Converts between the ChatMessage wire form and typed osk::Message in both directions.
 * portable_message admits a chat message into typed parts and throws invalid_argument for anything
 * it cannot carry: reasoning, unknown roles, images that are not inline base64 data URLs, or tool
 * arguments that are not objects. project_message goes the other way and joins parts back into
 * chat fields. kRoles serves as a name lookup in one direction and as an index by enum value in
 * the other. The stored_ variants adjust both directions for stored history.
 */
#include "tarnel/provider/message_conversion.hpp"

#include <stdexcept>
#include <string_view>

#include "osk/image.hpp"

namespace tarnel {
namespace {

struct RoleName {
  std::string_view text;
  osk::Role role;
};
// Entry order must match the numeric values of osk::Role, because project_message indexes this
// table by role value.
constexpr RoleName kRoles[] = {{"system", osk::Role::System},
                               {"developer", osk::Role::Developer},
                               {"user", osk::Role::User},
                               {"assistant", osk::Role::Assistant},
                               {"tool", osk::Role::Tool}};

// Accepts only "data:<mime>;base64,<payload>". For example, "data:image/png;base64,AAAA" gives
// mime "image/png" and data "AAAA". The first ";base64," found splits mime from payload, and the
// result must still pass valid_image within kInlineImageLimit.
osk::Image admit_image(const std::string& url) {
  static constexpr std::string_view kPrefix = "data:";
  static constexpr std::string_view kMarker = ";base64,";
  std::string_view u = url;
  auto marker = u.size() >= kMarker.size() ? u.find(kMarker) : std::string_view::npos;
  if (u.substr(0, kPrefix.size()) != kPrefix || marker == std::string_view::npos || marker < kPrefix.size())
    throw std::invalid_argument("Portable images require admitted inline base64, not URL fetching");
  osk::Image image;
  image.mime = std::string(u.substr(kPrefix.size(), marker - kPrefix.size()));
  image.data = std::make_shared<const std::string>(u.substr(marker + kMarker.size()));
  image.detail = osk::ImageDetail::Auto;
  if (!osk::valid_image(image, kInlineImageLimit)) throw std::invalid_argument("Invalid portable inline image");
  return image;
}

osk::ToolCall admit_tool_call(const ToolCall& call) {
  // A parse failure (null document) or a non-object root, such as "[1,2]" or an empty string, is
  // rejected.
  auto doc = osk::json::parse_shared(call.arguments, osk::json::Limits{kToolArgumentBytes, kToolArgumentDepth});
  if (!doc || !doc->root().is_object())
    throw std::invalid_argument("Portable tool call requires admitted object arguments");
  osk::ToolCall out;
  out.id = call.id;
  out.name = call.name;
  // project_message emits only client-executed calls with object input, so calls admitted here
  // round-trip.
  out.kind = osk::ToolCallKind::ClientExecuted;
  out.input = std::move(doc);
  return out;
}

}  // namespace

osk::Message portable_message(const ChatMessage& chat) {
  // Reasoning is rejected rather than dropped; stored_portable_message clears it before calling
  // here.
  if (!chat.reasoning.empty() || !chat.reasoning_details.empty())
    throw std::invalid_argument("Portable projection cannot import native reasoning authority");
  osk::Message message;
  message.role = osk::Role::Assistant;
  bool known = false;
  // Role names match exactly and case-sensitively, so "User" is rejected; the Assistant default
  // above is only a placeholder until a match is found.
  for (const auto& r : kRoles) {
    if (chat.role == r.text) {
      message.role = r.role;
      known = true;
    }
  }
  if (!known) throw std::invalid_argument("Invalid portable message role");

  // A tool message becomes a single ToolResult part. is_error is true for any non-empty status
  // other than "succeeded", such as "failed" or "timeout"; an empty status counts as success.
  if (message.role == osk::Role::Tool) {
    if (!chat.tool_calls.empty() || !chat.image_urls.empty())
      throw std::invalid_argument("Portable tool result cannot contain calls or images");
    osk::ToolResult result;
    result.tool_use_id = chat.tool_call_id;
    result.content = chat.content;
    result.is_error = !chat.tool_status.empty() && chat.tool_status != "succeeded";
    result.host = osk::ToolResultHostMetadata{chat.tool_name, chat.tool_status, chat.tool_retryable,
                                              chat.tool_effect_uncertain};
    message.parts.emplace_back(std::move(result));
    return message;
  }

  // Parts are ordered text, then images, then tool calls; empty content adds no text part.
  if (!chat.content.empty()) message.parts.emplace_back(osk::Text{chat.content});
  for (const auto& url : chat.image_urls) message.parts.emplace_back(admit_image(url));
  for (const auto& call : chat.tool_calls) message.parts.emplace_back(admit_tool_call(call));
  return message;
}

osk::Message stored_portable_message(ChatMessage chat) {
  chat.reasoning.clear();
  chat.reasoning_details = json::array();
  return portable_message(chat);
}

ChatMessage project_message(const osk::Message& message) {
  ChatMessage chat;
  // The casts check both ends: a negative role value and a value past the table both throw.
  auto index = static_cast<std::size_t>(message.role);
  if (static_cast<std::int32_t>(message.role) < 0 || index >= std::size(kRoles))
    throw std::invalid_argument("Invalid typed message role");
  chat.role = std::string(kRoles[index].text);

  // Tool calls are gathered in a first pass in part order. Calls of other kinds, or without object
  // input, are not projected.
  for (const auto& part : message.parts) {
    const auto* call = std::get_if<osk::ToolCall>(&part);
    if (call && call->kind == osk::ToolCallKind::ClientExecuted && call->input && call->input->root().is_object())
      chat.tool_calls.push_back(ToolCall{call->id, call->name, call->input->root().dump()});
  }
  // Several text parts are joined with no separator, and tool result content is appended to
  // content. The last tool result sets the id and status, and host metadata overrides the status
  // derived from is_error.
  for (const auto& part : message.parts) {
    if (const auto* text = std::get_if<osk::Text>(&part)) {
      chat.content += text->value;
    } else if (const auto* thinking = std::get_if<osk::Thinking>(&part)) {
      chat.reasoning += thinking->text;
    } else if (const auto* result = std::get_if<osk::ToolResult>(&part)) {
      chat.tool_call_id = result->tool_use_id;
      chat.content += result->content;
      chat.tool_status = result->is_error ? "failed" : "succeeded";
      if (result->host) {
        chat.tool_name = result->host->name;
        chat.tool_status = result->host->status;
        chat.tool_retryable = result->host->retryable;
        chat.tool_effect_uncertain = result->host->effect_uncertain;
      }
    } else if (const auto* image = std::get_if<osk::Image>(&part)) {
      // An image without data is skipped; otherwise it is rebuilt in the same data-URL form
      // admit_image accepts.
      if (image->data) chat.image_urls.push_back("data:" + image->mime + ";base64," + *image->data);
    }
  }
  return chat;
}

// Refusal text is appended after all other content; project_message alone leaves it out.
ChatMessage stored_chat_message(const osk::Message& message) {
  ChatMessage chat = project_message(message);
  for (const auto& part : message.parts)
    if (const auto* refusal = std::get_if<osk::Refusal>(&part)) chat.content += refusal->text;
  return chat;
}

}  // namespace tarnel
