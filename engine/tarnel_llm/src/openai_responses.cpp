// openai.responses: POST {base}/responses.
#include "codec.hpp"

#include <algorithm>
#include <vector>

namespace tarnel::llm::detail {

namespace {

const char* detail_name(osk::ImageDetail detail) {
  switch (detail) {
    case osk::ImageDetail::Low: return "low";
    case osk::ImageDetail::High: return "high";
    case osk::ImageDetail::Original: return "original";
    default: return "auto";
  }
}

const char* include_name(osk::responses::Include include) {
  using I = osk::responses::Include;
  switch (include) {
    case I::ReasoningEncryptedContent: return "reasoning.encrypted_content";
    case I::WebSearchSources: return "web_search_call.action.sources";
    case I::FileSearchResults: return "file_search_call.results";
    case I::MessageOutputTextLogprobs: return "message.output_text.logprobs";
    case I::ComputerCallOutputImageUrl: return "computer_call_output.output.image_url";
    default: return "code_interpreter_call.outputs";
  }
}

// What the reply should carry beyond its defaults. A response the vendor
// does not store can only be continued with its reasoning encrypted into the
// reply, so with `store` false that is always asked for.
json include_list(const ProviderControls& c, std::optional<bool> store) {
  using I = osk::responses::Include;
  std::vector<I> wanted = c.responses_include.value_or(std::vector<I>{});
  const bool stateless = store && !*store;
  if (stateless && std::find(wanted.begin(), wanted.end(), I::ReasoningEncryptedContent) == wanted.end())
    wanted.push_back(I::ReasoningEncryptedContent);
  if (!c.responses_include && !stateless) return nullptr;
  json include = json::array();
  for (I i : wanted) include.push_back(include_name(i));
  return include;
}

const char* verbosity_name(osk::responses::Verbosity verbosity) {
  switch (verbosity) {
    case osk::responses::Verbosity::Low: return "low";
    case osk::responses::Verbosity::Medium: return "medium";
    default: return "high";
  }
}

// Input items of one message, in part order. A user, system or developer
// message's text and images form one message item; the assistant's text is
// replayed as an easy input message whose content is the text itself (the
// output message form would need the vendor's item id). Tool calls, results
// and reasoning are items of their own.
void append_items(json& items, const osk::Message& message) {
  const bool assistant = message.role == osk::Role::Assistant;
  json content = json::array();
  std::string said;  // the assistant's text so far
  bool saying = false;
  const auto flush = [&] {
    if (saying) {
      items.push_back({{"type", "message"}, {"role", "assistant"}, {"content", std::move(said)}});
      said.clear();
      saying = false;
    }
    if (content.empty()) return;
    const char* role = message.role == osk::Role::System    ? "system"
                       : message.role == osk::Role::Developer ? "developer"
                                                              : "user";
    items.push_back({{"type", "message"}, {"role", role}, {"content", std::move(content)}});
    content = json::array();
  };
  const auto say = [&](const std::string& text) {
    said += text;
    saying = true;
  };
  for (const osk::Part& part : message.parts) {
    if (const auto* text = std::get_if<osk::Text>(&part)) {
      if (assistant) say(text->value);
      else content.push_back({{"type", "input_text"}, {"text", text->value}});
    } else if (const auto* refusal = std::get_if<osk::Refusal>(&part)) {
      // Input messages have no refusal content; the model sees what it said.
      if (assistant) say(refusal->text);
    } else if (const auto* image = std::get_if<osk::Image>(&part)) {
      if (assistant) continue;  // assistant messages take text only
      content.push_back({{"type", "input_image"}, {"image_url", data_url(*image)}, {"detail", detail_name(image->detail)}});
    } else if (const auto* call = std::get_if<osk::ToolCall>(&part)) {
      flush();
      items.push_back({{"type", "function_call"}, {"call_id", call->id}, {"name", call->name},
                       {"arguments", tool_input_text(*call)}});
    } else if (const auto* result = std::get_if<osk::ToolResult>(&part)) {
      flush();
      items.push_back({{"type", "function_call_output"}, {"call_id", result->tool_use_id}, {"output", result->content}});
    } else if (const auto* reasoning = std::get_if<osk::Reasoning>(&part)) {
      // Only encrypted reasoning can be replayed to a stateless request.
      if (!reasoning->encrypted_content) continue;
      flush();
      json summary = json::array();
      for (const std::string& s : reasoning->summary) summary.push_back({{"type", "summary_text"}, {"text", s}});
      json item = {{"type", "reasoning"}};
      if (!reasoning->id.empty()) item["id"] = reasoning->id;
      item["summary"] = std::move(summary);
      item["encrypted_content"] = *reasoning->encrypted_content;
      items.push_back(std::move(item));
    }
  }
  flush();
}

}  // namespace

ProviderWireRequest encode_openai_responses(const EncodeInput& in) {
  const ProviderControls& c = in.request.controls;
  const Settings& s = in.settings;
  const auto& b = in.family.bindings;

  json input = json::array();
  for (const osk::Message& message : wire_turns(provider_request_messages(in.request))) append_items(input, message);

  json body = json::object();
  body[b.model] = s.model;
  body[b.messages] = std::move(input);
  if (!c.system.empty()) body["instructions"] = c.system;
  if (in.request.mode == ProviderMode::Stream) body[b.stream] = true;
  if (s.max_output_tokens) set_path(body, b.max_output_tokens, *s.max_output_tokens);
  if (s.temperature) body["temperature"] = *s.temperature;
  if (s.top_p) body["top_p"] = *s.top_p;
  // A function tool without `strict` counts as strict here, which refuses
  // ordinary schemas; unless asked for, it is sent as not strict.
  if (!in.request.tools.empty())
    body["tools"] = tool_declarations(in.request.tools, "parameters", true, s.strict_tools.value_or(false));
  if (c.required_tool) body["tool_choice"] = {{"type", "function"}, {"name", *c.required_tool}};
  if (c.parallel_tool_calls) body["parallel_tool_calls"] = *c.parallel_tool_calls;
  if (c.max_tool_calls) body["max_tool_calls"] = *c.max_tool_calls;
  if (s.reasoning_effort || s.reasoning_summary) {
    json reasoning = json::object();
    if (s.reasoning_effort) reasoning["effort"] = *s.reasoning_effort;
    if (s.reasoning_summary) reasoning["summary"] = *s.reasoning_summary;
    body["reasoning"] = std::move(reasoning);
  }
  if (s.service_tier) body["service_tier"] = *s.service_tier;
  if (c.response_format || c.verbosity) {
    json text = json::object();
    if (c.response_format) {
      const osk::ResponseFormat& f = *c.response_format;
      if (f.kind == osk::ResponseFormat::Kind::JsonObject) {
        text["format"] = {{"type", "json_object"}};
      } else {
        json format = {{"type", "json_schema"}, {"name", f.name.empty() ? std::string("response") : f.name}};
        if (!f.description.empty()) format["description"] = f.description;
        format["schema"] = response_schema(f);
        if (f.strict) format["strict"] = *f.strict;
        text["format"] = std::move(format);
      }
    }
    if (c.verbosity) text["verbosity"] = verbosity_name(*c.verbosity);
    body["text"] = std::move(text);
  }
  if (c.truncation)
    body["truncation"] = *c.truncation == osk::responses::Truncation::Auto ? "auto" : "disabled";
  const auto store = c.store ? c.store : in.defaults.responses_store;
  if (json include = include_list(c, store); !include.is_null()) body["include"] = std::move(include);
  if (store) body["store"] = *store;
  if (c.previous_response_id) body["previous_response_id"] = *c.previous_response_id;

  return wire_request(in, "/responses", body);
}

}  // namespace tarnel::llm::detail
