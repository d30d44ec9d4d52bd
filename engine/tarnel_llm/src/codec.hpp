// Request encoding shared by the family codecs. Internal to tarnel_llm.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "osk/descriptor/descriptor.hpp"
#include "osk/descriptor/policy.hpp"
#include "osk/model.hpp"
#include "tarnel/json.hpp"
#include "tarnel/llm/schema_provider.hpp"
#include "tarnel/provider/provider.hpp"

namespace tarnel::llm::detail {

// Generation settings after defaults: request controls over the model's
// defaults over the family's defaults.
struct Settings {
  std::string model;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<double> temperature;
  std::optional<double> top_p;
  std::optional<std::string> reasoning_effort;
  std::optional<std::string> reasoning_summary;
  std::optional<std::string> service_tier;
  std::optional<std::string> thinking_level;
  std::optional<std::uint64_t> thinking_budget;
  std::optional<bool> include_thoughts;
  std::optional<bool> thinking_summaries;
  std::optional<bool> reasoning_enabled;
  std::optional<bool> strict_tools;
};

struct FamilyCodec;

struct EncodeInput {
  const FamilyCodec& codec;
  const osk::descriptor::ValidatedDescriptor& descriptor;
  const osk::descriptor::FamilyPolicy& family;
  const ProviderRequest& request;
  const Settings& settings;
  const SchemaProvider::Defaults& defaults;
  bool openrouter;  // the base URL is one of the family's OpenRouter origins
};

// Why a request cannot be admitted; turned into an invalid prepared request.
struct Refusal {
  osk::ErrorKind kind;
  std::string message;
};

[[noreturn]] void refuse(osk::ErrorKind kind, std::string message);

ProviderWireRequest encode_openai_chat(const EncodeInput& in);
ProviderWireRequest encode_anthropic_messages(const EncodeInput& in);
ProviderWireRequest encode_openai_responses(const EncodeInput& in);
ProviderWireRequest encode_google_generate(const EncodeInput& in);
ProviderWireRequest encode_google_interactions(const EncodeInput& in);

// ---- Helpers for the codecs.

// A document as an engine JSON value; `fallback` when the document is empty.
json document_json(const osk::json::SharedDocument& document, json fallback);
// The compact text of a tool call's input ("{}" when empty).
std::string tool_input_text(const osk::ToolCall& call);
// The Text parts of a message joined without separators.
std::string message_text(const osk::Message& message);
// "data:<mime>;base64,<data>".
std::string data_url(const osk::Image& image);
// The request's tools as function declarations: {"type": "function" when
// `typed`, "name", "description" unless empty, <schema_key>: the parameter
// schema (an empty object schema when the tool has none), "strict" when set}.
json tool_declarations(const std::vector<ChatTool>& tools, const char* schema_key, bool typed,
                       std::optional<bool> strict = std::nullopt);
// Sets `value` at a dotted path of objects, creating them as needed.
void set_path(json& body, std::string_view dotted, json value);
// The response format's schema, or a refusal when a JSON schema is asked
// for without one.
json response_schema(const osk::ResponseFormat& format);
// The OpenRouter routing object with only the fields that are set.
json routing_json(const osk::OpenRouterRouting& routing);
// The name of the call each tool result answers (the Google families send
// it with the result), read turn by turn: the latest call with the result's
// id before it, since an id alone may repeat across turns (the engine-made
// ids of older Gemini replies did), else the tool the host ran it as.
class CallNames {
 public:
  // Call after the turn's own results are sent: its calls name later ones.
  void note(const osk::Message& message);
  std::optional<std::string> of(const osk::ToolResult& result) const;

 private:
  std::unordered_map<std::string, std::string> names_;
};
// The conversation as every family sends it. After an assistant turn with
// tool calls, the messages up to the next assistant turn become one turn:
// the results that answer those calls first, in call order and each call
// once, then whatever else those messages hold, in order; its role is User
// when one of them was a user turn, else Tool. System and Developer turns
// among them follow that turn. The vendors want a turn's results together
// right after it, whatever the history holds (one tool message per result,
// a user remark between them, results out of order).
std::vector<osk::Message> wire_turns(const std::vector<osk::Message>& messages);
// The system text: the control's system text, then the System and Developer
// messages' texts, joined by blank lines.
std::string system_text(const ProviderRequest& request);
// Header names compare without regard to ASCII case.
bool same_header_name(std::string_view a, std::string_view b) noexcept;
// The wire form: `path` appended to the base URL, the descriptor's headers,
// the family's credential form and the body as strict compact JSON.
ProviderWireRequest wire_request(const EncodeInput& in, const std::string& path, const json& body);

}  // namespace tarnel::llm::detail
