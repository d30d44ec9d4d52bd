/*
 * Shared helpers for the family encoders: turning stored documents into engine JSON, building tool
 * declarations and nested body fields, joining system text, comparing header names and assembling
 * the final wire request. wire_turns reshapes the conversation before a family encodes it. After
 * each assistant turn with client-executed calls, it folds the following non-assistant messages
 * into one turn: matching results first in call order, then the other parts, then the held-back
 * System and Developer messages. CallNames is filled turn by turn with note and read with of, so a
 * later call with a repeated id wins. refuse throws a Refusal, which ends encoding.
 */
#include "codec.hpp"
#include "families.hpp"

#include <algorithm>
#include <iterator>

#include "tarnel/support/json_text.hpp"

namespace tarnel::llm::detail {

// Throws instead of returning, as the [[noreturn]] declaration requires, so no refusal lets
// encoding go on.
void refuse(osk::ErrorKind kind, std::string message) { throw Refusal{kind, std::move(message)}; }

json document_json(const osk::json::SharedDocument& document, json fallback) {
  // A null document gives the caller's fallback unchanged, so each caller decides what absence
  // means: the Messages encoder uses an empty object for tool input and null for server tool
  // results.
  if (!document) return fallback;
  // Documents were parsed under limits already; these limits only have to
  // admit what a document can hold.
  return support::parse_json(document->dump(), {std::size_t(-1), 256});
}

std::string tool_input_text(const osk::ToolCall& call) { return call.input ? call.input->dump() : std::string("{}"); }

// Only Text parts count. A message with none gives an empty string, which system_text then skips.
std::string message_text(const osk::Message& message) {
  std::string text;
  for (const osk::Part& part : message.parts)
    if (const auto* t = std::get_if<osk::Text>(&part)) text += t->value;
  return text;
}

std::string data_url(const osk::Image& image) {
  std::string url = "data:" + image.mime + ";base64,";
  // Missing image data still yields the prefix, e.g. "data:image/png;base64," with nothing after
  // the comma.
  if (image.data) url += *image.data;
  return url;
}

json tool_declarations(const std::vector<ChatTool>& tools, const char* schema_key, bool typed,
                       std::optional<bool> strict) {
  json out = json::array();
  for (const ChatTool& tool : tools) {
    json entry = json::object();
    if (typed) entry["type"] = "function";
    entry["name"] = tool.name;
    if (!tool.description.empty()) entry["description"] = tool.description;
    // A null parameter schema becomes an empty object schema, so every declaration carries
    // something under schema_key. Any non-null value is passed through as it is.
    entry[schema_key] =
        tool.parameters.is_null() ? json{{"type", "object"}, {"properties", json::object()}} : tool.parameters;
    // strict is written only when the caller passes a value, so std::nullopt leaves the field out
    // rather than sending false.
    if (strict) entry["strict"] = *strict;
    out.push_back(std::move(entry));
  }
  return out;
}

// Descends one dotted segment per pass. For "a.b.c" it enters body["a"], then ["b"], then assigns
// ["c"]. An existing non-object at an intermediate key is replaced by an empty object. A path
// without dots sets a top-level key.
void set_path(json& body, std::string_view dotted, json value) {
  json* at = &body;
  while (true) {
    const std::size_t dot = dotted.find('.');
    const std::string key(dotted.substr(0, dot));
    if (dot == std::string_view::npos) {
      (*at)[key] = std::move(value);
      return;
    }
    json& next = (*at)[key];
    if (!next.is_object()) next = json::object();
    at = &next;
    dotted.remove_prefix(dot + 1);
  }
}

json response_schema(const osk::ResponseFormat& format) {
  // refuse throws, so document_json is reached only with a non-null schema and its fallback never
  // applies here.
  if (!format.schema) refuse(osk::ErrorKind::InvalidRequest, "a JSON schema response format needs a schema");
  return document_json(format.schema, json::object());
}

json routing_json(const osk::OpenRouterRouting& routing) {
  // Flags are copied only when set and lists only when non-empty, so a routing with nothing set
  // gives an empty object.
  json out = json::object();
  if (routing.zdr) out["zdr"] = *routing.zdr;
  if (routing.allow_fallbacks) out["allow_fallbacks"] = *routing.allow_fallbacks;
  if (routing.require_parameters) out["require_parameters"] = *routing.require_parameters;
  if (!routing.only.empty()) out["only"] = routing.only;
  if (!routing.order.empty()) out["order"] = routing.order;
  if (!routing.ignore.empty()) out["ignore"] = routing.ignore;
  if (routing.data_collection) out["data_collection"] = *routing.data_collection;
  return out;
}

// Each call id maps to the latest name noted for it, so noting messages in history order makes
// of() see the last matching call before a result.
void CallNames::note(const osk::Message& message) {
  for (const osk::Part& part : message.parts)
    if (const auto* call = std::get_if<osk::ToolCall>(&part)) names_[call->id] = call->name;
}

std::optional<std::string> CallNames::of(const osk::ToolResult& result) const {
  // A noted call id wins over the host's name. With neither, the result has no name.
  if (const auto found = names_.find(result.tool_use_id); found != names_.end()) return found->second;
  if (result.host && !result.host->name.empty()) return result.host->name;
  return std::nullopt;
}

namespace {

// Only client-executed calls of assistant turns are collected. A turn whose calls are all
// server-executed gives an empty list and passes through wire_turns unchanged.
std::vector<std::string> client_call_ids(const osk::Message& message) {
  std::vector<std::string> ids;
  if (message.role != osk::Role::Assistant) return ids;
  for (const osk::Part& part : message.parts)
    if (const auto* call = std::get_if<osk::ToolCall>(&part); call && call->kind == osk::ToolCallKind::ClientExecuted)
      ids.push_back(call->id);
  return ids;
}

// The turn after a tool-calling turn, from messages [begin, end).
void gather_results(const std::vector<osk::Message>& messages, std::size_t begin, std::size_t end,
                    const std::vector<std::string>& calls, std::vector<osk::Message>& out) {
  // The turn stays Tool unless one of the gathered messages is a user turn.
  osk::Message turn;
  turn.role = osk::Role::Tool;
  // One slot per call id, in call order. The first result found for an id fills its slot.
  std::vector<const osk::Part*> answers(calls.size(), nullptr);
  std::vector<osk::Part> rest;
  std::vector<const osk::Message*> asides;
  for (std::size_t i = begin; i < end; ++i) {
    const osk::Message& message = messages[i];
    // System and Developer messages are held back and appended after the gathered turn.
    if (message.role == osk::Role::System || message.role == osk::Role::Developer) {
      asides.push_back(&message);
      continue;
    }
    if (message.role == osk::Role::User) turn.role = osk::Role::User;
    for (const osk::Part& part : message.parts) {
      if (const auto* result = std::get_if<osk::ToolResult>(&part)) {
        // A result whose id matches none of the calls falls through into rest and keeps its place
        // among the other parts.
        const auto at = std::find(calls.begin(), calls.end(), result->tool_use_id);
        if (at != calls.end()) {
          const auto k = static_cast<std::size_t>(at - calls.begin());
          // A second result for an already answered id is dropped, not moved into rest.
          if (!answers[k]) answers[k] = &part;
          continue;  // a call is answered once
        }
      }
      rest.push_back(part);
    }
  }
  // Slots of unanswered calls stay null and are skipped. Example: calls A and B, a user message
  // with text "wait" and result B, then a tool message with result A, give a User turn of [result
  // A, result B, "wait"].
  for (const osk::Part* answer : answers)
    if (answer) turn.parts.push_back(*answer);
  turn.parts.insert(turn.parts.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  // If the range held only System and Developer messages, no Tool or User turn is emitted, only
  // those messages.
  if (!turn.parts.empty()) out.push_back(std::move(turn));
  for (const osk::Message* aside : asides) out.push_back(*aside);
}

}  // namespace

std::vector<osk::Message> wire_turns(const std::vector<osk::Message>& messages) {
  std::vector<osk::Message> out;
  out.reserve(messages.size());
  std::size_t i = 0;
  while (i < messages.size()) {
    const osk::Message& message = messages[i++];
    out.push_back(message);
    const std::vector<std::string> calls = client_call_ids(message);
    if (calls.empty()) continue;
    // The range ends at the next assistant turn or the end of the history. Those messages are
    // consumed by gather_results, and i jumps past them so they are not copied again.
    std::size_t end = i;
    while (end < messages.size() && messages[end].role != osk::Role::Assistant) ++end;
    gather_results(messages, i, end, calls, out);
    i = end;
  }
  return out;
}

std::string system_text(const ProviderRequest& request) {
  // The control's system text comes first. Each non-empty System or Developer text is added after
  // a blank line, e.g. "Be brief" and "Use JSON" give "Be brief\n\nUse JSON". Empty texts are
  // skipped, so no stray separators appear.
  std::string text = request.controls.system;
  for (const osk::Message& message : provider_request_messages(request)) {
    if (message.role != osk::Role::System && message.role != osk::Role::Developer) continue;
    const std::string part = message_text(message);
    if (part.empty()) continue;
    if (!text.empty()) text += "\n\n";
    text += part;
  }
  return text;
}

bool same_header_name(std::string_view a, std::string_view b) noexcept {
  // Different lengths never match. Only A–Z are folded, and every other byte must match exactly.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

ProviderWireRequest wire_request(const EncodeInput& in, const std::string& path, const json& body) {
  ProviderWireRequest wire;
  // The path is appended as it is, with no slash handling between the base URL and the path.
  wire.url = in.descriptor.base_url + path;
  // The descriptor's headers are copied in order. An encoder may append more afterwards, as the
  // Messages encoder does for anthropic-version when none is present.
  wire.headers.assign(in.descriptor.headers.begin(), in.descriptor.headers.end());
  wire.credential = in.codec.credential;
  wire.body = support::dump_strict(body);
  return wire;
}

}  // namespace tarnel::llm::detail
