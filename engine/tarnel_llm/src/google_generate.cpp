// google.generate: POST {base}/models/{model}:generateContent, or
// :streamGenerateContent?alt=sse when streaming.
#include "gemini_common.hpp"

#include "tarnel/support/base64.hpp"

namespace tarnel::llm::detail {

namespace {

const char* gemini_category_name(osk::gemini::SafetyCategory category) {
  using C = osk::gemini::SafetyCategory;
  switch (category) {
    case C::Harassment: return "HARM_CATEGORY_HARASSMENT";
    case C::HateSpeech: return "HARM_CATEGORY_HATE_SPEECH";
    case C::SexuallyExplicit: return "HARM_CATEGORY_SEXUALLY_EXPLICIT";
    case C::DangerousContent: return "HARM_CATEGORY_DANGEROUS_CONTENT";
    default: return "HARM_CATEGORY_CIVIC_INTEGRITY";
  }
}

const char* gemini_threshold_name(osk::gemini::SafetyThreshold threshold) {
  using T = osk::gemini::SafetyThreshold;
  switch (threshold) {
    case T::BlockNone: return "BLOCK_NONE";
    case T::BlockOnlyHigh: return "BLOCK_ONLY_HIGH";
    case T::BlockMediumAndAbove: return "BLOCK_MEDIUM_AND_ABOVE";
    case T::BlockLowAndAbove: return "BLOCK_LOW_AND_ABOVE";
    default: return "OFF";
  }
}

json gemini_safety_settings(const std::vector<osk::gemini::SafetySetting>& settings) {
  json out = json::array();
  for (const osk::gemini::SafetySetting& setting : settings)
    out.push_back({{"category", gemini_category_name(setting.category)}, {"threshold", gemini_threshold_name(setting.threshold)}});
  return out;
}

const char* gemini_tool_mode_name(osk::gemini::ToolChoiceMode mode) {
  using M = osk::gemini::ToolChoiceMode;
  switch (mode) {
    case M::Any: return "ANY";
    case M::None: return "NONE";
    case M::Validated: return "VALIDATED";
    default: return "AUTO";
  }
}

}  // namespace

const char* gemini_level_name(osk::gemini::ThinkingLevel level) {
  using L = osk::gemini::ThinkingLevel;
  switch (level) {
    case L::Minimal: return "minimal";
    case L::Low: return "low";
    case L::Medium: return "medium";
    default: return "high";
  }
}

std::optional<std::string> gemini_thinking_level(const ProviderControls& controls, const Settings& settings) {
  if (controls.gemini_thinking_level) return gemini_level_name(*controls.gemini_thinking_level);
  return settings.thinking_level;
}

bool foreign_native_turn(const osk::Message& message, std::string_view family) {
  return message.role == osk::Role::Assistant && message.native &&
         osk::NativeContext::family_name(message.native->context.family) != family;
}

namespace {

// Parts of one turn. A signed thought with text goes back as the thought
// part it came as; a signature alone belongs to the part that follows it in
// the same message, and one that ends the turn goes on an empty text part,
// the form in which the model sent it.
json turn_parts(const osk::Message& message, const CallNames& names) {
  json parts = json::array();
  std::optional<std::string> signature;
  const auto add = [&](json part) {
    if (signature) {
      part["thoughtSignature"] = *signature;
      signature.reset();
    }
    parts.push_back(std::move(part));
  };
  for (const osk::Part& part : message.parts) {
    if (const auto* text = std::get_if<osk::Text>(&part)) {
      add({{"text", text->value}});
    } else if (const auto* refusal = std::get_if<osk::Refusal>(&part)) {
      if (!refusal->text.empty()) add({{"text", refusal->text}});  // another family's refusal, as said
    } else if (const auto* image = std::get_if<osk::Image>(&part)) {
      add({{"inlineData", {{"mimeType", image->mime}, {"data", image->data ? *image->data : ""}}}});
    } else if (const auto* call = std::get_if<osk::ToolCall>(&part)) {
      add({{"functionCall", {{"id", call->id}, {"name", call->name}, {"args", document_json(call->input, json::object())}}}});
    } else if (const auto* result = std::get_if<osk::ToolResult>(&part)) {
      const std::string name = names.of(*result).value_or(result->tool_use_id);
      // The documented form of a failure is the `error` key; any other key
      // is read as the function's output.
      json response = {{result->is_error ? "error" : "content", result->content}};
      add({{"functionResponse", {{"id", result->tool_use_id}, {"name", name}, {"response", std::move(response)}}}});
    } else if (const auto* thought = std::get_if<osk::Thought>(&part)) {
      if (!thought->signature) continue;  // unsigned thoughts are not replayable
      std::string text;
      for (const std::string& s : thought->summary) text += s;
      if (text.empty()) {
        signature = thought->signature;
        continue;
      }
      if (signature) add({{"text", ""}});  // a pending signature keeps its own part
      parts.push_back({{"text", std::move(text)}, {"thought", true}, {"thoughtSignature", *thought->signature}});
    }
  }
  if (signature) add({{"text", ""}});
  return parts;
}

// The signature Google documents for a function call it did not sign.
constexpr const char* kUnsignedCallSignature = "skip_thought_signature_validator";

// A user turn that says something (not tool results alone) starts the turn
// the model is in.
bool user_spoke(const osk::Message& message) {
  if (message.role != osk::Role::User) return false;
  for (const osk::Part& part : message.parts)
    if (!std::holds_alternative<osk::ToolResult>(part)) return true;
  return false;
}

// A thinking model refuses a call of the current turn without the signature
// its call step came with. Where that signature is gone (a reply read back
// from its chat form, another family's turn), the step's first call carries
// the documented placeholder; a Gemini reply that came unsigned stays so.
void sign_unsigned_call(const osk::Message& message, json& parts) {
  if (message.role != osk::Role::Assistant || (message.native && !foreign_native_turn(message, "google.generate")))
    return;
  for (json& part : parts)
    if (part.contains("functionCall")) {
      if (!part.contains("thoughtSignature")) part["thoughtSignature"] = kUnsignedCallSignature;
      return;
    }
}

}  // namespace

ProviderWireRequest encode_google_generate(const EncodeInput& in) {
  const ProviderControls& c = in.request.controls;
  const Settings& s = in.settings;
  const auto& b = in.family.bindings;
  const std::vector<osk::Message> turns = wire_turns(provider_request_messages(in.request));
  CallNames names;
  std::size_t current = 0;  // the first message of the current turn
  for (std::size_t i = 0; i < turns.size(); ++i)
    if (user_spoke(turns[i])) current = i + 1;
  json contents = json::array();
  for (std::size_t i = 0; i < turns.size(); ++i) {
    const osk::Message& message = turns[i];
    if (message.role == osk::Role::System || message.role == osk::Role::Developer) continue;
    json parts = turn_parts(message, names);
    names.note(message);
    if (parts.empty()) continue;
    if (i >= current) sign_unsigned_call(message, parts);
    contents.push_back({{"role", message.role == osk::Role::Assistant ? "model" : "user"}, {"parts", std::move(parts)}});
  }

  json body = json::object();
  body[b.messages] = std::move(contents);
  const std::string system = system_text(in.request);
  if (!system.empty()) body["systemInstruction"] = {{"parts", json::array({{{"text", system}}})}};
  // The API takes a function-calling config only beside function
  // declarations: without tools a mode that forces a call was refused, and
  // Auto, None_ or Validated is left out.
  if (!in.request.tools.empty()) {
    json declarations = tool_declarations(in.request.tools, "parametersJsonSchema", false);
    body["tools"] = json::array({{{"functionDeclarations", std::move(declarations)}}});
    if (c.gemini_tool_choice) {
      json config = {{"mode", gemini_tool_mode_name(c.gemini_tool_choice->mode)}};
      if (!c.gemini_tool_choice->allowed_function_names.empty())
        config["allowedFunctionNames"] = c.gemini_tool_choice->allowed_function_names;
      body["toolConfig"] = {{"functionCallingConfig", std::move(config)}};
    } else if (c.required_tool) {
      body["toolConfig"] = {{"functionCallingConfig", {{"mode", "ANY"}, {"allowedFunctionNames", {*c.required_tool}}}}};
    }
  }
  if (!c.safety_settings.empty()) body["safetySettings"] = gemini_safety_settings(c.safety_settings);
  if (s.max_output_tokens) set_path(body, b.max_output_tokens, *s.max_output_tokens);
  if (s.temperature) set_path(body, "generationConfig.temperature", *s.temperature);
  if (s.top_p) set_path(body, "generationConfig.topP", *s.top_p);
  if (c.response_format) {
    set_path(body, "generationConfig.responseMimeType", "application/json");
    if (c.response_format->kind == osk::ResponseFormat::Kind::JsonSchema)
      set_path(body, "generationConfig.responseJsonSchema", response_schema(*c.response_format));
  }
  json thinking = json::object();
  if (s.include_thoughts) thinking["includeThoughts"] = *s.include_thoughts;
  if (s.thinking_budget) thinking["thinkingBudget"] = *s.thinking_budget;
  if (const auto level = gemini_thinking_level(c, s)) thinking["thinkingLevel"] = *level;
  if (!thinking.empty()) set_path(body, "generationConfig.thinkingConfig", std::move(thinking));

  return wire_request(in, "/models/" + support::percent_encode(s.model) +
             (in.request.mode == ProviderMode::Stream ? ":streamGenerateContent?alt=sse" : ":generateContent"), body);
}

}  // namespace tarnel::llm::detail
