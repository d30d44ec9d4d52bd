// anthropic.messages: POST {base}/v1/messages.
#include "codec.hpp"

#include <algorithm>

namespace tarnel::llm::detail {

namespace {

const char* ttl_name(osk::messages::CacheTtl ttl) {
  return ttl == osk::messages::CacheTtl::OneHour ? "1h" : "5m";
}

json cache_control(const osk::messages::CacheControl& control) {
  json out = {{"type", "ephemeral"}};
  if (control.ttl) out["ttl"] = ttl_name(*control.ttl);
  return out;
}

// Content blocks of one message; native parts of other families and
// unsigned thinking are not replayable here and are left out.
json blocks(const osk::Message& message) {
  json out = json::array();
  for (const osk::Part& part : message.parts) {
    if (const auto* text = std::get_if<osk::Text>(&part)) {
      if (!text->value.empty()) out.push_back({{"type", "text"}, {"text", text->value}});
    } else if (const auto* refusal = std::get_if<osk::Refusal>(&part)) {
      // Another family's refusal: what the model said, as its text.
      if (!refusal->text.empty()) out.push_back({{"type", "text"}, {"text", refusal->text}});
    } else if (const auto* image = std::get_if<osk::Image>(&part)) {
      out.push_back({{"type", "image"},
                     {"source", {{"type", "base64"}, {"media_type", image->mime}, {"data", image->data ? *image->data : ""}}}});
    } else if (const auto* call = std::get_if<osk::ToolCall>(&part)) {
      out.push_back({{"type", "tool_use"}, {"id", call->id}, {"name", call->name},
                     {"input", document_json(call->input, json::object())}});
    } else if (const auto* result = std::get_if<osk::ToolResult>(&part)) {
      json block = {{"type", "tool_result"}, {"tool_use_id", result->tool_use_id}, {"content", result->content}};
      if (result->is_error) block["is_error"] = true;
      out.push_back(std::move(block));
    } else if (const auto* thinking = std::get_if<osk::Thinking>(&part)) {
      if (thinking->signature)
        out.push_back({{"type", "thinking"}, {"thinking", thinking->text}, {"signature", *thinking->signature}});
    } else if (const auto* redacted = std::get_if<osk::RedactedThinking>(&part)) {
      out.push_back({{"type", "redacted_thinking"}, {"data", redacted->data}});
    } else if (const auto* server = std::get_if<osk::ServerToolResult>(&part)) {
      out.push_back({{"type", server->wire_type}, {"tool_use_id", server->tool_use_id},
                     {"content", document_json(server->content, json(nullptr))}});
    }
  }
  return out;
}

const char* tool_choice_type(osk::messages::ToolChoiceMode mode) {
  switch (mode) {
    case osk::messages::ToolChoiceMode::Any: return "any";
    case osk::messages::ToolChoiceMode::None: return "none";
    case osk::messages::ToolChoiceMode::Tool: return "tool";
    default: return "auto";
  }
}

std::optional<json> tool_choice(const ProviderControls& c) {
  if (c.messages_tool_choice) {
    const osk::messages::ToolChoice& choice = *c.messages_tool_choice;
    json entry = {{"type", tool_choice_type(choice.mode)}};
    if (choice.mode == osk::messages::ToolChoiceMode::Tool) entry["name"] = choice.name;
    if (choice.disable_parallel_tool_use) entry["disable_parallel_tool_use"] = *choice.disable_parallel_tool_use;
    return entry;
  }
  if (c.required_tool) return json{{"type", "tool"}, {"name", *c.required_tool}};
  return std::nullopt;
}

const char* effort_name(osk::messages::OutputEffort effort) {
  switch (effort) {
    case osk::messages::OutputEffort::Low: return "low";
    case osk::messages::OutputEffort::Medium: return "medium";
    case osk::messages::OutputEffort::High: return "high";
    default: return "max";
  }
}

bool has_block(const json& content, std::string_view type) {
  for (const json& block : content)
    if (block["type"] == type) return true;
  return false;
}

// The Messages API refuses a conversation with tool_use or tool_result
// blocks in a request that defines no tools. A request that offers none
// declares the tools its conversation's calls name: by the definitions the
// caller knows (ProviderRequest::known_tools), else by name alone, with an
// empty object schema. Empty when the conversation calls no tool.
std::vector<ChatTool> called_tools(const json& messages, const std::vector<ChatTool>& known) {
  std::vector<ChatTool> out;
  for (const json& message : messages)
    for (const json& block : message["content"]) {
      if (block["type"].get_ref<const std::string&>() != "tool_use") continue;
      const auto& name = block["name"].get_ref<const std::string&>();
      auto same = [&](const ChatTool& tool) { return tool.name == name; };
      if (std::any_of(out.begin(), out.end(), same)) continue;
      const auto definition = std::find_if(known.begin(), known.end(), same);
      out.push_back(definition != known.end()
                        ? *definition
                        : ChatTool{name, "A tool this conversation called; not offered in this request.", json()});
    }
  return out;
}

// Whether `message` is a reply this family made with thinking off: its
// native data at hand, and no thinking in it, signed or not.
bool made_without_thinking(const osk::Message& message) {
  if (!message.native || osk::NativeContext::family_name(message.native->context.family) != "anthropic.messages")
    return false;
  for (const osk::Part& part : message.parts)
    if (std::holds_alternative<osk::Thinking>(part) || std::holds_alternative<osk::RedactedThinking>(part))
      return false;
  return true;
}

// With thinking on, the Messages API takes a tool loop back only whole: each
// assistant turn of the current loop that calls a tool starts with the
// thinking the model sent with it, unmodified. The loop begins after the
// user's last message that carries no tool result: one that carries results
// answers the loop's calls and belongs to it, whatever text comes with them.
// Where a turn has no thinking (made with thinking off, read back from its
// chat form, made by another family) no request can go on with the loop
// thinking, and none is sent. `sources` holds each message's turn.
void check_loop_thinking(const json& messages, const std::vector<const osk::Message*>& sources) {
  std::size_t current = 0;  // the first message after the user last spoke outside the loop
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i]["role"] == "user" && !has_block(messages[i]["content"], "tool_result")) current = i + 1;
  for (std::size_t i = current; i < messages.size(); ++i) {
    const json& content = messages[i]["content"];
    if (messages[i]["role"] != "assistant" || !has_block(content, "tool_use")) continue;
    const json& first = content.front()["type"];
    if (first == "thinking" || first == "redacted_thinking") continue;
    if (made_without_thinking(*sources[i]))
      refuse(osk::ErrorKind::ReplayIneligible,
             "thinking is on and a tool call turn of the current tool loop was made with thinking off, so it holds "
             "no signed thinking to replay, and the Messages API takes a tool loop back with thinking on only "
             "with each call turn's thinking. Go on with thinking off for this call (in a graph, for the model "
             "node that makes it), or make that reply again with thinking on (in a graph, resume_from a "
             "checkpoint before the node that made it, with thinking on for that node; the round's tools run "
             "again)");
    refuse(osk::ErrorKind::ReplayIneligible,
           "thinking is on and a tool call turn of the current tool loop has lost its thinking: the history "
           "does not hold the reply's native data (read back from its JSON form, or made by another model "
           "family)");
  }
}

}  // namespace

ProviderWireRequest encode_anthropic_messages(const EncodeInput& in) {
  const ProviderControls& c = in.request.controls;
  const Settings& s = in.settings;
  const auto& b = in.family.bindings;

  const std::vector<osk::Message> turns = wire_turns(provider_request_messages(in.request));
  json messages = json::array();
  std::vector<const osk::Message*> sources;  // the turn of each message
  for (const osk::Message& message : turns) {
    if (message.role == osk::Role::System || message.role == osk::Role::Developer) continue;
    json content = blocks(message);
    if (content.empty()) continue;
    messages.push_back({{"role", message.role == osk::Role::Assistant ? "assistant" : "user"}, {"content", std::move(content)}});
    sources.push_back(&message);
  }

  json body = json::object();
  body[b.model] = s.model;
  set_path(body, b.max_output_tokens, *s.max_output_tokens);  // admission requires the cap
  const std::string system = system_text(in.request);
  bool cached = false;
  if (!system.empty()) {
    if (c.cache_control) {
      body["system"] = json::array({{{"type", "text"}, {"text", system}, {"cache_control", cache_control(*c.cache_control)}}});
      cached = true;
    } else {
      body["system"] = system;
    }
  }
  if (c.cache_control && !cached && !messages.empty())
    messages.back()["content"].back()["cache_control"] = cache_control(*c.cache_control);
  std::vector<ChatTool> called = in.request.tools.empty() ? called_tools(messages, in.request.known_tools)
                                                          : std::vector<ChatTool>();
  body[b.messages] = std::move(messages);
  if (in.request.mode == ProviderMode::Stream) body[b.stream] = true;
  // The API takes tool_choice only beside tools: a choice that forces a tool
  // was refused without them (check_tool_choices), and Auto or None_ says
  // nothing to a request that offers none. Tools declared only because the
  // conversation called them are not offered: the model may call none.
  if (!in.request.tools.empty()) {
    body["tools"] = tool_declarations(in.request.tools, "input_schema", false);
    if (auto choice = tool_choice(c)) body["tool_choice"] = std::move(*choice);
  } else if (!called.empty()) {
    body["tools"] = tool_declarations(called, "input_schema", false);
    body["tool_choice"] = {{"type", "none"}};
  }
  using Mode = osk::messages::ThinkingMode;
  if (c.thinking_mode == Mode::Adaptive || (c.thinking_mode != Mode::Disabled && s.thinking_budget))
    check_loop_thinking(body[b.messages], sources);
  if (c.thinking_mode == Mode::Adaptive) {
    body["thinking"] = {{"type", "adaptive"}};
  } else if (c.thinking_mode == Mode::Disabled) {
    body["thinking"] = {{"type", "disabled"}};
  } else if (s.thinking_budget) {
    body["thinking"] = {{"type", "enabled"}, {"budget_tokens", *s.thinking_budget}};
  }
  if (c.output_effort) body["output_config"] = {{"effort", effort_name(*c.output_effort)}};
  if (s.service_tier) body["service_tier"] = *s.service_tier;

  ProviderWireRequest wire = wire_request(in, "/v1/messages", body);
  bool versioned = false;
  for (const auto& [name, value] : wire.headers) versioned |= same_header_name(name, "anthropic-version");
  if (!versioned && in.family.header_version) wire.headers.emplace_back("anthropic-version", *in.family.header_version);
  return wire;
}

}  // namespace tarnel::llm::detail
