// google.interactions: POST {base}/interactions.
#include "gemini_common.hpp"

namespace tarnel::llm::detail {

namespace {

json turn_content(const osk::Message& message, const std::unordered_map<std::string, std::string>& names) {
  json content = json::array();
  for (const osk::Part& part : message.parts) {
    if (const auto* text = std::get_if<osk::Text>(&part)) {
      content.push_back({{"type", "text"}, {"text", text->value}});
    } else if (const auto* image = std::get_if<osk::Image>(&part)) {
      content.push_back({{"type", "image"}, {"data", image->data ? *image->data : ""}, {"mime_type", image->mime}});
    } else if (const auto* call = std::get_if<osk::ToolCall>(&part)) {
      content.push_back({{"type", "function_call"}, {"id", call->id}, {"name", call->name},
                         {"arguments", document_json(call->input, json::object())}});
    } else if (const auto* result = std::get_if<osk::ToolResult>(&part)) {
      const auto found = names.find(result->tool_use_id);
      json entry = {{"type", "function_result"}, {"call_id", result->tool_use_id}};
      if (found != names.end()) entry["name"] = found->second;
      entry["result"] = result->content;
      if (result->is_error) entry["is_error"] = true;
      content.push_back(std::move(entry));
    } else if (const auto* thought = std::get_if<osk::Thought>(&part)) {
      if (thought->signature) content.push_back({{"type", "thought"}, {"signature", *thought->signature}});
    }
  }
  return content;
}

}  // namespace

ProviderWireRequest encode_google_interactions(const EncodeInput& in) {
  const ProviderControls& c = in.request.controls;
  const Settings& s = in.settings;
  const auto& b = in.family.bindings;
  const auto& messages = provider_request_messages(in.request);
  const auto names = tool_names_by_call_id(messages);

  json turns = json::array();
  for (const osk::Message& message : messages) {
    if (message.role == osk::Role::System || message.role == osk::Role::Developer) continue;
    json content = turn_content(message, names);
    if (content.empty()) continue;
    turns.push_back({{"role", message.role == osk::Role::Assistant ? "model" : "user"}, {"content", std::move(content)}});
  }

  json body = json::object();
  body[b.model] = s.model;
  body[b.messages] = std::move(turns);
  const std::string system = system_text(in.request);
  if (!system.empty()) body["system_instruction"] = system;
  if (in.request.mode == ProviderMode::Stream) body[b.stream] = true;
  if (!in.request.tools.empty()) body["tools"] = tool_declarations(in.request.tools, "parameters", true);
  if (c.gemini_tool_choice) {
    json allowed = {{"mode", gemini_tool_mode_name(c.gemini_tool_choice->mode)}};
    if (!c.gemini_tool_choice->allowed_function_names.empty())
      allowed["tools"] = c.gemini_tool_choice->allowed_function_names;
    body["tool_choice"] = {{"allowed_tools", std::move(allowed)}};
  } else if (c.required_tool) {
    body["tool_choice"] = {{"allowed_tools", {{"mode", "ANY"}, {"tools", {*c.required_tool}}}}};
  }
  if (!c.safety_settings.empty()) body["safety_settings"] = gemini_safety_settings(c.safety_settings);
  if (s.max_output_tokens) set_path(body, b.max_output_tokens, *s.max_output_tokens);
  if (s.temperature) set_path(body, "generation_config.temperature", *s.temperature);
  if (s.top_p) set_path(body, "generation_config.top_p", *s.top_p);
  if (const auto level = gemini_thinking_level(c, s)) set_path(body, "generation_config.thinking_level", *level);
  if (s.thinking_summaries)
    set_path(body, "generation_config.thinking_summaries", *s.thinking_summaries ? "auto" : "none");
  if (c.response_format) {
    body["response_mime_type"] = "application/json";
    if (c.response_format->kind == osk::ResponseFormat::Kind::JsonSchema)
      body["response_format"] = response_schema(*c.response_format);
  }
  if (c.store) body["store"] = *c.store;
  if (c.previous_response_id) body["previous_interaction_id"] = *c.previous_response_id;

  return wire_request(in, "/interactions", ProviderCredential::XGoogApiKey, body);
}

}  // namespace tarnel::llm::detail
