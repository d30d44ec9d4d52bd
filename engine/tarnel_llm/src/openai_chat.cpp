// openai.chat: POST {base}/chat/completions.
#include "codec.hpp"

namespace tarnel::llm::detail {

namespace {

const char* detail_name(osk::ImageDetail detail) {
  switch (detail) {
    case osk::ImageDetail::Low: return "low";
    case osk::ImageDetail::High:
    // Original has no name of its own on this wire, so it is sent as "high". Any other unnamed
    // detail is sent as "auto".
    case osk::ImageDetail::Original: return "high";
    default: return "auto";
  }
}

json user_content(const osk::Message& message) {
  bool has_image = false;
  for (const osk::Part& part : message.parts) has_image |= std::holds_alternative<osk::Image>(part);
  // A message without images stays a plain string from message_text. With an image, text and
  // images become an array of parts, and refusals and tool parts are left out of it.
  if (!has_image) return message_text(message);
  json content = json::array();
  for (const osk::Part& part : message.parts) {
    if (const auto* text = std::get_if<osk::Text>(&part)) {
      content.push_back({{"type", "text"}, {"text", text->value}});
    } else if (const auto* image = std::get_if<osk::Image>(&part)) {
      // The image goes as a data URL built by data_url, with its detail level.
      content.push_back({{"type", "image_url"}, {"image_url", {{"url", data_url(*image)}, {"detail", detail_name(image->detail)}}}});
    }
  }
  return content;
}

// The assistant's text, or null when it said nothing. A refusal goes back
// as a refusal content part beside the text parts, in the order the model
// said them: the vendor wants content in an assistant turn without calls,
// and content parts are the only place that keeps a refusal a refusal.
json assistant_content(const osk::Message& message) {
  json parts = json::array();
  bool refused = false;
  for (const osk::Part& part : message.parts) {
    if (const auto* text = std::get_if<osk::Text>(&part)) {
      // Empty text parts are skipped, so an empty text does not turn into an empty part beside a
      // refusal.
      if (!text->value.empty()) parts.push_back({{"type", "text"}, {"text", text->value}});
    } else if (const auto* r = std::get_if<osk::Refusal>(&part); r && !r->text.empty()) {
      parts.push_back({{"type", "refusal"}, {"refusal", r->text}});
      refused = true;
    }
  }
  // With no refusal, the plain text from message_text is used instead, and empty text becomes
  // null. For example, [Text "a", Refusal "no"] gives [{text a}, {refusal no}].
  if (refused) return parts;
  const std::string text = message_text(message);
  return text.empty() ? json(nullptr) : json(text);
}

void append_message(json& out, const osk::Message& message) {
  // Tool results become tool messages, whatever role carries them.
  for (const osk::Part& part : message.parts)
    if (const auto* result = std::get_if<osk::ToolResult>(&part))
      out.push_back({{"role", "tool"}, {"tool_call_id", result->tool_use_id}, {"content", result->content}});

  switch (message.role) {
    case osk::Role::System:
    case osk::Role::Developer: {
      const std::string text = message_text(message);
      // System or developer text that is empty adds no message at all.
      if (!text.empty()) out.push_back({{"role", message.role == osk::Role::System ? "system" : "developer"}, {"content", text}});
      return;
    }
    case osk::Role::User: {
      json content = user_content(message);
      // Only an empty string is dropped. An array of parts, which exists only when an image is
      // present, is always sent.
      if (!(content.is_string() && content.get_ref<const std::string&>().empty()))
        out.push_back({{"role", "user"}, {"content", std::move(content)}});
      return;
    }
    case osk::Role::Assistant: {
      json content = assistant_content(message);
      json calls = json::array();
      for (const osk::Part& part : message.parts)
        if (const auto* call = std::get_if<osk::ToolCall>(&part))
          calls.push_back({{"id", call->id}, {"type", "function"},
                           {"function", {{"name", call->name}, {"arguments", tool_input_text(*call)}}}});
      // Null content is allowed beside calls. An assistant turn with neither content nor calls is
      // dropped.
      if (content.is_null() && calls.empty()) return;
      json entry = {{"role", "assistant"}, {"content", std::move(content)}};
      if (!calls.empty()) entry["tool_calls"] = std::move(calls);
      out.push_back(std::move(entry));
      return;
    }
    case osk::Role::Tool:
      // A tool message's results were already emitted above, and nothing else of it is sent.
      return;
  }
}

}  // namespace

ProviderWireRequest encode_openai_chat(const EncodeInput& in) {
  const ProviderControls& c = in.request.controls;
  const Settings& s = in.settings;
  const auto& b = in.family.bindings;

  json messages = json::array();
  // The controls' system text goes first, ahead of any system or developer turns in the history.
  if (!c.system.empty()) messages.push_back({{"role", "system"}, {"content", c.system}});
  for (const osk::Message& message : wire_turns(provider_request_messages(in.request))) append_message(messages, message);

  json body = json::object();
  body[b.model] = s.model;
  body[b.messages] = std::move(messages);
  if (in.request.mode == ProviderMode::Stream) {
    body[b.stream] = true;
    // Streaming also asks for usage, through stream_options.
    body["stream_options"] = {{"include_usage", true}};
  }
  if (s.max_output_tokens) set_path(body, b.max_output_tokens, *s.max_output_tokens);
  if (s.temperature) body["temperature"] = *s.temperature;
  if (s.top_p) body["top_p"] = *s.top_p;
  if (!in.request.tools.empty()) {
    json tools = json::array();
    // Each declaration from tool_declarations is wrapped as {"type":"function","function":...},
    // with strict following the strict_tools setting.
    for (json& function : tool_declarations(in.request.tools, "parameters", false, s.strict_tools))
      tools.push_back({{"type", "function"}, {"function", std::move(function)}});
    body["tools"] = std::move(tools);
  }
  // A required_tool is sent as a named function choice even without tools. check_tool_choices
  // refuses that case before encoding.
  if (c.required_tool) body["tool_choice"] = {{"type", "function"}, {"function", {{"name", *c.required_tool}}}};
  // The API takes parallel_tool_calls only beside tools.
  if (c.parallel_tool_calls && !in.request.tools.empty()) body["parallel_tool_calls"] = *c.parallel_tool_calls;
  if (s.reasoning_effort) body["reasoning_effort"] = *s.reasoning_effort;
  if (s.service_tier) body["service_tier"] = *s.service_tier;
  if (c.response_format) {
    const osk::ResponseFormat& f = *c.response_format;
    if (f.kind == osk::ResponseFormat::Kind::JsonObject) {
      body["response_format"] = {{"type", "json_object"}};
    } else {
      // A schema without a name is sent as "response". description and strict are written only
      // when present.
      json schema = {{"name", f.name.empty() ? std::string("response") : f.name}};
      if (!f.description.empty()) schema["description"] = f.description;
      schema["schema"] = response_schema(f);
      if (f.strict) schema["strict"] = *f.strict;
      body["response_format"] = {{"type", "json_schema"}, {"json_schema", std::move(schema)}};
    }
  }
  if (c.store) body["store"] = *c.store;
  if (c.chat_reasoning) {
    const osk::chat::ReasoningOptions& r = *c.chat_reasoning;
    json reasoning = json::object();
    // Only the reasoning options that are set are written. With none set, an empty reasoning
    // object is still sent.
    if (r.effort) reasoning["effort"] = *r.effort;
    if (r.max_tokens) reasoning["max_tokens"] = *r.max_tokens;
    if (r.exclude) reasoning["exclude"] = *r.exclude;
    if (r.enabled) reasoning["enabled"] = *r.enabled;
    body["reasoning"] = std::move(reasoning);
  }
  if (c.include_reasoning) body["include_reasoning"] = *c.include_reasoning;
  if (c.usage_include) body["usage"] = {{"include", *c.usage_include}};
  if (!c.models.empty()) body["models"] = c.models;
  if (in.openrouter) {
    // The request's provider routing wins over the provider's default, and either one is sent only
    // to an OpenRouter origin.
    const auto& routing = c.provider ? c.provider : in.defaults.provider;
    if (routing) body["provider"] = routing_json(*routing);
  }

  return wire_request(in, "/chat/completions", body);
}

}  // namespace tarnel::llm::detail
