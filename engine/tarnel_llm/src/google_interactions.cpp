// google.interactions: POST {base}/interactions, where the base URL ends in
// the API version (for the vendor: https://generativelanguage.googleapis.com/v1beta).
// The conversation is sent as a list of steps.
#include "gemini_common.hpp"

namespace tarnel::llm::detail {

namespace {

// Any category other than the four named here is sent as "civic_integrity".
const char* safety_category_name(osk::gemini::SafetyCategory category) {
  using C = osk::gemini::SafetyCategory;
  switch (category) {
    case C::Harassment: return "harassment";
    case C::HateSpeech: return "hate_speech";
    case C::SexuallyExplicit: return "sexually_explicit";
    case C::DangerousContent: return "dangerous_content";
    default: return "civic_integrity";
  }
}

// Any threshold other than the four named here is sent as "off".
const char* safety_threshold_name(osk::gemini::SafetyThreshold threshold) {
  using T = osk::gemini::SafetyThreshold;
  switch (threshold) {
    case T::BlockNone: return "block_none";
    case T::BlockOnlyHigh: return "block_only_high";
    case T::BlockMediumAndAbove: return "block_medium_and_above";
    case T::BlockLowAndAbove: return "block_low_and_above";
    default: return "off";
  }
}

// Any mode other than Any, None and Validated is sent as "auto".
const char* tool_mode_name(osk::gemini::ToolChoiceMode mode) {
  using M = osk::gemini::ToolChoiceMode;
  switch (mode) {
    case M::Any: return "any";
    case M::None: return "none";
    case M::Validated: return "validated";
    default: return "auto";
  }
}

json safety_settings(const std::vector<osk::gemini::SafetySetting>& settings) {
  // This builds one {type, threshold} object per setting, in input order. The encoder calls it
  // only when the list is non-empty.
  json out = json::array();
  for (const osk::gemini::SafetySetting& setting : settings)
    out.push_back({{"type", safety_category_name(setting.category)},
                   {"threshold", safety_threshold_name(setting.threshold)}});
  return out;
}

// A bare mode, or the allowed-tools form when names are listed.
std::optional<json> tool_choice(const ProviderControls& c) {
  // gemini_tool_choice takes precedence over required_tool. For example, mode Any with names
  // ["lookup"] gives {"allowed_tools":{"mode":"any","tools":["lookup"]}}, and mode Any with no
  // names gives just "any".
  if (c.gemini_tool_choice) {
    const char* mode = tool_mode_name(c.gemini_tool_choice->mode);
    if (c.gemini_tool_choice->allowed_function_names.empty()) return json(mode);
    return json{{"allowed_tools", {{"mode", mode}, {"tools", c.gemini_tool_choice->allowed_function_names}}}};
  }
  // A required_tool alone becomes the allowed-tools form with mode "any" and a one-name list,
  // which limits the model to calling that tool.
  if (c.required_tool) return json{{"allowed_tools", {{"mode", "any"}, {"tools", {*c.required_tool}}}}};
  return std::nullopt;
}

json response_format(const osk::ResponseFormat& format) {
  // type and mime_type are always sent. Only a JsonSchema format adds a schema, so a JsonObject
  // format asks for JSON without one.
  json out = {{"type", "text"}, {"mime_type", "application/json"}};
  if (format.kind == osk::ResponseFormat::Kind::JsonSchema) out["schema"] = response_schema(format);
  return out;
}

// Steps of one turn in part order. Text and images gather into one content
// step (user_input, or model_output for the model's turns) until a step of
// another kind comes between.
void append_steps(json& steps, const osk::Message& message, const CallNames& names) {
  // Any role other than Assistant, including Tool, gathers content as user_input.
  const bool model = message.role == osk::Role::Assistant;
  json content = json::array();
  const auto flush = [&] {
    if (content.empty()) return;
    steps.push_back({{"type", model ? "model_output" : "user_input"}, {"content", std::move(content)}});
    // content is reset to an empty array after the move, so the next part can push into it and the
    // empty() test in flush stays meaningful.
    content = json::array();
  };
  const auto step = [&](json s) {
    // Pending content is flushed first so it keeps its place. For example, parts [Text a,
    // ToolCall, Text b] give a content step [a], then a function_call step, then a content step
    // [b].
    flush();
    steps.push_back(std::move(s));
  };
  for (const osk::Part& part : message.parts) {
    if (const auto* text = std::get_if<osk::Text>(&part)) {
      content.push_back({{"type", "text"}, {"text", text->value}});
    } else if (const auto* refusal = std::get_if<osk::Refusal>(&part)) {
      // Another family's refusal, as what the model said.
      if (!refusal->text.empty()) content.push_back({{"type", "text"}, {"text", refusal->text}});
    } else if (const auto* image = std::get_if<osk::Image>(&part)) {
      // An image without data is sent with an empty string as its data.
      content.push_back({{"type", "image"}, {"data", image->data ? *image->data : ""}, {"mime_type", image->mime}});
    } else if (const auto* call = std::get_if<osk::ToolCall>(&part)) {
      step({{"type", "function_call"}, {"id", call->id}, {"name", call->name},
            {"arguments", document_json(call->input, json::object())}});
    } else if (const auto* result = std::get_if<osk::ToolResult>(&part)) {
      json entry = {{"type", "function_result"}, {"call_id", result->tool_use_id}};
      // The caller notes each message only after appending its steps, so a result can find a name
      // only from what earlier messages recorded. Otherwise the name key is left out.
      if (auto name = names.of(*result)) entry["name"] = std::move(*name);
      entry["result"] = result->content;
      // is_error is written only when it is true. A successful result carries no such key.
      if (result->is_error) entry["is_error"] = true;
      step(std::move(entry));
    } else if (const auto* thought = std::get_if<osk::Thought>(&part)) {
      // Only a signed thought can be handed back to the model.
      if (!thought->signature) continue;
      json entry = {{"type", "thought"}, {"signature", *thought->signature}};
      json summary = json::array();
      for (const std::string& s : thought->summary) summary.push_back({{"type", "text"}, {"text", s}});
      // The summary key is left out when the thought has no summary strings, while the signature
      // is always sent.
      if (!summary.empty()) entry["summary"] = std::move(summary);
      step(std::move(entry));
    }
  }
  // This flush emits whatever text and images come after the last call, result or thought.
  flush();
}

}  // namespace

ProviderWireRequest encode_google_interactions(const EncodeInput& in) {
  const ProviderControls& c = in.request.controls;
  const Settings& s = in.settings;
  const auto& b = in.family.bindings;
  CallNames names;
  json steps = json::array();
  for (const osk::Message& message : wire_turns(provider_request_messages(in.request))) {
    // System and developer turns never become steps. Their text reaches the vendor only through
    // system_instruction, which system_text builds from the request.
    if (message.role == osk::Role::System || message.role == osk::Role::Developer) continue;
    append_steps(steps, message, names);
    names.note(message);
  }

  json body = json::object();
  body[b.model] = s.model;
  body[b.messages] = std::move(steps);
  const std::string system = system_text(in.request);
  if (!system.empty()) body["system_instruction"] = system;
  if (in.request.mode == ProviderMode::Stream) body[b.stream] = true;
  if (!in.request.tools.empty()) body["tools"] = tool_declarations(in.request.tools, "parameters", true);
  if (!c.safety_settings.empty()) body["safety_settings"] = safety_settings(c.safety_settings);
  // The cap's key comes from the family bindings. The remaining generation settings are written
  // under fixed generation_config paths through set_path.
  if (s.max_output_tokens) set_path(body, b.max_output_tokens, *s.max_output_tokens);
  if (s.temperature) set_path(body, "generation_config.temperature", *s.temperature);
  if (s.top_p) set_path(body, "generation_config.top_p", *s.top_p);
  if (const auto level = gemini_thinking_level(c, s)) set_path(body, "generation_config.thinking_level", *level);
  if (s.thinking_summaries)
    set_path(body, "generation_config.thinking_summaries", *s.thinking_summaries ? "auto" : "none");
  // A tool choice only beside tools, as in the other families: without them a
  // forcing one was refused, and Auto, None_ or Validated is left out.
  if (!in.request.tools.empty())
    if (auto choice = tool_choice(c)) set_path(body, "generation_config.tool_choice", std::move(*choice));
  // Unlike tool choice, a response format is sent whether or not tools are present.
  if (c.response_format) body["response_format"] = response_format(*c.response_format);
  if (c.store) body["store"] = *c.store;
  // The generic previous_response_id travels under the name previous_interaction_id.
  if (c.previous_response_id) body["previous_interaction_id"] = *c.previous_response_id;

  return wire_request(in, "/interactions", body);
}

}  // namespace tarnel::llm::detail
