/*
 * Converts chat messages, tool calls and tool definitions to and from JSON, and inspects message
 * lists. The readers are lenient: a non-object gives a default value, and a member of the wrong
 * type reads as empty or false. unanswered_tool_calls finds the calls of the latest assistant
 * message that no later tool message answers. tool_round_open reports whether any such call
 * exists.
 */
#include "tarnel/chat/chat.hpp"

#include <set>
#include <string_view>
#include <unordered_map>

namespace tarnel {
namespace {

// A missing or non-string member reads as an empty string.
std::string str_member(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool bool_member(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// Gives the indices of the first repeat: the earlier name's index and the later one's. For
// {"a","b","a"} the result is (0, 2). Distinct names give nothing.
std::optional<std::pair<std::size_t, std::size_t>> repeated_tool_name(const std::vector<std::string>& names) {
  std::unordered_map<std::string_view, std::size_t> first;  // views into `names`, which outlives the map
  first.reserve(names.size());
  for (std::size_t j = 0; j < names.size(); ++j)
    if (auto [at, fresh] = first.emplace(names[j], j); !fresh) return std::pair{at->second, j};
  return std::nullopt;
}

json to_json(const ToolCall& call) {
  json out = json::object();
  out["id"] = call.id;
  out["name"] = call.name;
  out["arguments"] = call.arguments;
  return out;
}

// Optional fields are written only when set, so a default message becomes just role and content.
json to_json(const ChatMessage& m) {
  json out = json::object();
  out["role"] = m.role;
  out["content"] = m.content;
  if (!m.tool_calls.empty()) {
    json calls = json::array();
    for (const auto& c : m.tool_calls) calls.push_back(to_json(c));
    out["tool_calls"] = std::move(calls);
  }
  if (!m.tool_call_id.empty()) out["tool_call_id"] = m.tool_call_id;
  if (!m.tool_name.empty()) out["tool_name"] = m.tool_name;
  if (!m.tool_status.empty()) out["tool_status"] = m.tool_status;
  if (m.tool_retryable) out["tool_retryable"] = true;
  if (m.tool_effect_uncertain) out["tool_effect_uncertain"] = true;
  if (!m.image_urls.empty()) out["image_urls"] = m.image_urls;
  if (!m.reasoning.empty()) out["reasoning"] = m.reasoning;
  // null, [] and {} all mean "no details"
  if (!m.reasoning_details.empty()) out["reasoning_details"] = m.reasoning_details;
  return out;
}

json to_json(const ChatTool& t) {
  json out = json::object();
  out["name"] = t.name;
  out["description"] = t.description;
  out["parameters"] = t.parameters;
  return out;
}

// Arguments are kept as text: a string is taken verbatim and any other JSON is dumped, so {"x":1}
// becomes the text {"x":1}. A missing member leaves the default.
ToolCall tool_call_from_json(const json& v) {
  ToolCall c;
  if (!v.is_object()) return c;
  c.id = str_member(v, "id");
  c.name = str_member(v, "name");
  auto it = v.find("arguments");
  if (it != v.end()) c.arguments = it->is_string() ? it->get<std::string>() : it->dump();
  return c;
}

ChatMessage chat_message_from_json(const json& v) {
  ChatMessage m;
  if (!v.is_object()) return m;
  m.role = str_member(v, "role");
  m.content = str_member(v, "content");
  if (auto it = v.find("tool_calls"); it != v.end() && it->is_array())
    for (const auto& c : *it) m.tool_calls.push_back(tool_call_from_json(c));
  m.tool_call_id = str_member(v, "tool_call_id");
  m.tool_name = str_member(v, "tool_name");
  m.tool_status = str_member(v, "tool_status");
  m.tool_retryable = bool_member(v, "tool_retryable");
  m.tool_effect_uncertain = bool_member(v, "tool_effect_uncertain");
  if (auto it = v.find("image_urls"); it != v.end() && it->is_array())
    for (const auto& u : *it)
      if (u.is_string()) m.image_urls.push_back(u.get<std::string>());
  m.reasoning = str_member(v, "reasoning");
  // Copied whatever its JSON type, null included.
  if (auto it = v.find("reasoning_details"); it != v.end()) m.reasoning_details = *it;
  return m;
}

ChatTool chat_tool_from_json(const json& v) {
  ChatTool t;
  if (!v.is_object()) return t;
  t.name = str_member(v, "name");
  t.description = str_member(v, "description");
  if (auto it = v.find("parameters"); it != v.end()) t.parameters = *it;
  return t;
}

// Walks back from the end, gathering the tool_call_id of each tool message, until the first
// assistant message, which decides the result. An assistant message without a tool_calls array
// leaves nothing open. Ids are counted as a multiset, so two results for "c1" answer two calls
// with that id. Non-object entries and other roles are skipped. For [assistant calling c1 and c2,
// tool answering c1] the result is c2.
std::vector<ToolCall> unanswered_tool_calls(const json& messages) {
  std::vector<ToolCall> open;
  if (!messages.is_array()) return open;
  std::multiset<std::string> answered;
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (!m->is_object()) continue;
    const std::string role = str_member(*m, "role");
    if (role == "tool") {
      answered.insert(str_member(*m, "tool_call_id"));
    } else if (role == "assistant") {
      auto calls = m->find("tool_calls");
      if (calls == m->end() || !calls->is_array()) return open;
      // Each result answers one call of its id; a call without an id is
      // answered by none.
      for (const auto& c : *calls) {
        ToolCall call = tool_call_from_json(c);
        auto result = call.id.empty() ? answered.end() : answered.find(call.id);
        if (result == answered.end())
          open.push_back(std::move(call));
        else
          answered.erase(result);
      }
      return open;
    }
  }
  return open;
}

// Builds the full list only to test whether it is empty.
bool tool_round_open(const json& messages) { return !unanswered_tool_calls(messages).empty(); }

}  // namespace tarnel
