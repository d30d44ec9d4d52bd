// The engine's chat values: the projection of a conversation that graphs,
// tools and checkpoints pass around.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/json.hpp"
#include "tarnel/containers/stable_vector.hpp"

namespace tarnel {

struct ToolCall {
  std::string id;
  std::string name;
  std::string arguments;  // the call's arguments as JSON text
};

struct ChatMessage {
  std::string role;
  std::string content;
  stable_vector<ToolCall> tool_calls;
  std::string tool_call_id;
  std::string tool_name;
  std::string tool_status;
  bool tool_retryable = false;
  bool tool_effect_uncertain = false;
  std::vector<std::string> image_urls;
  std::string reasoning;
  json reasoning_details = json::array();
};

struct ChatTool {
  std::string name;
  std::string description;
  json parameters;  // null by default
};

struct GeneratedArtifact {
  std::string kind;
  std::string mime_type;
  std::string base64_data;
  std::string url;
  std::string file_id;
  json metadata = json::object();
};

// Two tools of one name: the positions of the first name given twice (its
// first place, then its second), or none when every name is its own. Tool
// names must be unique wherever tools are offered: a call names its tool.
std::optional<std::pair<std::size_t, std::size_t>> repeated_tool_name(const std::vector<std::string>& names);

// JSON forms used by checkpoints and the "messages" channel.
json to_json(const ToolCall& call);
json to_json(const ChatMessage& message);
json to_json(const ChatTool& tool);
ToolCall tool_call_from_json(const json& value);
ChatMessage chat_message_from_json(const json& value);
ChatTool chat_tool_from_json(const json& value);

// Whether the last assistant turn of a conversation (the JSON form) asked for
// tools whose results do not all follow it yet: a user turn added now would
// split the tool round, which no provider accepts.
bool tool_round_open(const json& messages);
// The calls of that turn without a result after it, in call order (none when
// the round is closed or the last assistant turn asked for no tools).
std::vector<ToolCall> unanswered_tool_calls(const json& messages);

}  // namespace tarnel
