// SchemaProvider admission: refusals by kind, wire form and credentials.
#include <gtest/gtest.h>

#include <functional>

#include "osk/configuration/runtime_policy.hpp"
#include "osk/descriptor/descriptor.hpp"
#include "tarnel/llm/schema_provider.hpp"

namespace tarnel::llm {
namespace {

// Builds a revision-2 descriptor whose id is "test-" plus the family and which adds an X-Client
// header; later tests check that name, revision and header, and a load error is reported, after
// which std::get throws.
osk::descriptor::ValidatedDescriptor descriptor_for(const std::string& family, const std::string& base_url) {
  const std::string source = R"({"version":1,"id":"test-)" + family + R"(","revision":2,"family":")" + family +
                             R"(","base_url":")" + base_url + R"(","headers":{"X-Client":"suite"}})";
  auto loaded = osk::descriptor::load(source, nullptr);
  if (auto* error = std::get_if<osk::descriptor::ConfigError>(&loaded)) ADD_FAILURE() << error->message;
  return std::get<osk::descriptor::ValidatedDescriptor>(loaded);
}

// Defaults to a loopback base URL and an empty API key, starting from the built-in runtime policy.
SchemaProvider provider_for(const std::string& family, const std::string& base_url = "http://127.0.0.1:9/v1",
                            const std::string& api_key = "") {
  osk::runtime::Options options(osk::configuration::builtin_runtime_policy());
  options.api_key = tarnel::support::SecretString(api_key);
  return SchemaProvider(descriptor_for(family, base_url), options, {});
}

// One user text message and one offered tool named lookup with a null schema, so a required tool
// "lookup" names an offered tool while "missing" does not.
ProviderRequest user_request(SchemaProvider& provider, std::string model, ProviderControls controls = {}) {
  osk::Message message;
  message.role = osk::Role::User;
  message.parts.push_back(osk::Text{"hello"});
  return make_provider_request(provider, std::move(model), {message}, {ChatTool{"lookup", "Looks up.", json()}},
                               std::move(controls), ProviderMode::Collect);
}

// One refusal: the family and model to prepare for, the controls to set, and the error kind
// admission must report.
struct RefusalCase {
  const char* name;
  const char* family;
  const char* model;
  std::function<void(ProviderControls&)> set;
  osk::ErrorKind kind;
};

// For each case, prepare must refuse with the expected kind, encode no body, and a dispatch of the
// refused request must return a Failure of that same kind.
TEST(SchemaProvider, AdmissionRefusesOutOfRangeAndForeignControls) {
  using K = osk::ErrorKind;
  const RefusalCase cases[] = {
      {"temperature above range", "openai.chat", "gpt-4o-mini", [](auto& c) { c.temperature = 2.5; }, K::InvalidRequest},
      {"top_p below range", "google.generate", "gemini-2.5-flash", [](auto& c) { c.top_p = -0.1; }, K::InvalidRequest},
      {"top_p for the Messages API", "anthropic.messages", "claude-sonnet-4-5", [](auto& c) { c.top_p = 0.9; },
       K::Unsupported},
      {"temperature for the Messages API", "anthropic.messages", "claude-sonnet-4-5",
       [](auto& c) { c.temperature = 0.5; }, K::Unsupported},
      {"temperature on a reasoning model", "openai.chat", "o3-mini", [](auto& c) { c.temperature = 1.0; }, K::Unsupported},
      {"unknown effort", "openai.chat", "gpt-4o-mini", [](auto& c) { c.reasoning_effort = "extreme"; }, K::InvalidRequest},
      {"summary without vocabulary", "openai.chat", "gpt-4o-mini", [](auto& c) { c.reasoning_summary = "auto"; },
       K::Unsupported},
      {"unknown service tier", "openai.responses", "gpt-5-mini", [](auto& c) { c.service_tier = "gold"; },
       K::InvalidRequest},
      {"zero output cap", "openai.chat", "gpt-4o-mini", [](auto& c) { c.max_output_tokens = 0; }, K::InvalidRequest},
      {"cap above model limit", "openai.chat", "gpt-4o-mini", [](auto& c) { c.max_output_tokens = 16385; },
       K::InvalidRequest},
      {"thinking budget below minimum", "anthropic.messages", "claude-sonnet-4-5",
       [](auto& c) { c.thinking_budget = 512; }, K::InvalidRequest},
      {"thinking budget not below cap", "anthropic.messages", "claude-sonnet-4-5",
       [](auto& c) {
         // A thinking budget equal to the cap is refused; the budget must stay below the output
         // cap.
         c.thinking_budget = 4096;
         c.max_output_tokens = 4096;
       },
       K::InvalidRequest},
      {"manual thinking without budget", "anthropic.messages", "claude-sonnet-4-5",
       [](auto& c) { c.thinking_mode = osk::messages::ThinkingMode::Manual; }, K::InvalidRequest},
      {"forced tool while thinking", "anthropic.messages", "claude-sonnet-4-5",
       [](auto& c) {
         // Adaptive thinking together with a forced tool is refused.
         c.thinking_mode = osk::messages::ThinkingMode::Adaptive;
         c.required_tool = "lookup";
       },
       K::InvalidRequest},
      {"messages control on chat", "openai.chat", "gpt-4o-mini",
       [](auto& c) { c.thinking_mode = osk::messages::ThinkingMode::Adaptive; }, K::Unsupported},
      {"gemini control on responses", "openai.responses", "gpt-5-mini",
       [](auto& c) { c.safety_settings.push_back({}); }, K::Unsupported},
      {"responses control on generate", "google.generate", "gemini-2.5-flash",
       [](auto& c) { c.verbosity = osk::responses::Verbosity::Low; }, K::Unsupported},
      {"routing outside OpenRouter", "openai.chat", "gpt-4o-mini", [](auto& c) { c.provider = osk::OpenRouterRouting{}; },
       K::Unsupported},
      {"required tool not offered", "openai.chat", "gpt-4o-mini", [](auto& c) { c.required_tool = "missing"; },
       K::InvalidRequest},
      {"schema format without schema", "openai.responses", "gpt-5-mini",
       [](auto& c) {
         // A JSON-schema response format with no schema in it.
         c.response_format = osk::ResponseFormat{};
         c.response_format->kind = osk::ResponseFormat::Kind::JsonSchema;
       },
       K::InvalidRequest},
      {"response format on messages", "anthropic.messages", "claude-sonnet-4-5",
       [](auto& c) { c.response_format = osk::ResponseFormat{}; }, K::Unsupported},
      {"thinking level outside vocabulary", "google.interactions", "gemini-2.5-flash",
       [](auto& c) { c.thinking_level = "max"; }, K::InvalidRequest},
  };
  // A fresh provider per case keeps one refusal from affecting the next.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    SchemaProvider provider = provider_for(c.family);
    ProviderControls controls;
    c.set(controls);
    PreparedProviderRequest prepared = provider.prepare(user_request(provider, c.model, controls));
    EXPECT_FALSE(prepared.valid());
    ASSERT_NE(prepared.error(), nullptr);
    EXPECT_EQ(prepared.error()->kind, c.kind) << prepared.error()->safe_message;
    EXPECT_EQ(prepared.encoded_body(), "");
    // Dispatch of a refused request still yields a Failure outcome rather than reaching any
    // transport.
    auto outcome = provider.dispatch(std::move(prepared));
    ASSERT_EQ(outcome->index(), 1u);
    EXPECT_EQ(std::get<osk::Failure>(*outcome).error.kind, c.kind);
  }
}

// Routing controls refused on the default loopback origin are admitted when the base URL is
// OpenRouter's, and the routing order reaches the encoded body.
TEST(SchemaProvider, RoutingIsAdmittedForOpenRouterOrigins) {
  SchemaProvider provider = provider_for("openai.chat", "https://openrouter.ai/api/v1");
  ProviderControls controls;
  controls.provider = osk::OpenRouterRouting{};
  controls.provider->order = {"a", "b"};
  controls.models = {"x/y"};
  PreparedProviderRequest prepared = provider.prepare(user_request(provider, "x/y", controls));
  // The streamed message is evaluated only when the assertion fails, which is when error() is set.
  ASSERT_TRUE(prepared.valid()) << prepared.error()->safe_message;
  EXPECT_NE(prepared.encoded_body().find(R"("provider":{"order":["a","b"]})"), std::string_view::npos);
}

// An image part whose bytes are not an acceptable image of its declared type must be refused at
// admission.
TEST(SchemaProvider, InvalidImagesAreRefused) {
  SchemaProvider provider = provider_for("openai.chat");
  ProviderRequest request = user_request(provider, "gpt-4o-mini");
  osk::Message message;
  message.role = osk::Role::User;
  message.parts.push_back(osk::Image{"image/png", std::make_shared<const std::string>("bm90IGEgcG5n"), {}});
  // Replaces the messages of an already built request, dropping the plain text message from
  // user_request.
  set_provider_request_messages(request, {message});
  PreparedProviderRequest prepared = provider.prepare(std::move(request));
  ASSERT_FALSE(prepared.valid());
  EXPECT_EQ(prepared.error()->kind, osk::ErrorKind::InvalidRequest);
}

// For each family and mode: the endpoint URL, the credential kind, the key kept out of body and
// headers, the descriptor's header first, and the descriptor revision recorded on admission.
TEST(SchemaProvider, WireFormPerFamilyKeepsCredentialsOutOfTheRequest) {
  struct Case {
    const char* family;
    const char* model;
    ProviderMode mode;
    const char* url;
    ProviderCredential credential;
  };
  const Case cases[] = {
      {"openai.chat", "gpt-4o-mini", ProviderMode::Collect, "http://127.0.0.1:9/v1/chat/completions",
       ProviderCredential::Bearer},
      {"anthropic.messages", "claude-sonnet-4-5", ProviderMode::Stream, "http://127.0.0.1:9/v1/v1/messages",
       ProviderCredential::XApiKey},
      {"openai.responses", "gpt-5-mini", ProviderMode::Collect, "http://127.0.0.1:9/v1/responses",
       ProviderCredential::Bearer},
      {"google.generate", "gemini-2.5-flash", ProviderMode::Collect,
       "http://127.0.0.1:9/v1/models/gemini-2.5-flash:generateContent", ProviderCredential::XGoogApiKey},
      {"google.generate", "gemini-2.5-flash", ProviderMode::Stream,
       "http://127.0.0.1:9/v1/models/gemini-2.5-flash:streamGenerateContent?alt=sse", ProviderCredential::XGoogApiKey},
      {"google.interactions", "gemini-2.5-flash", ProviderMode::Collect, "http://127.0.0.1:9/v1/interactions",
       ProviderCredential::XGoogApiKey},
  };
  // A key distinct enough that any leak into the body or headers is found by a plain substring
  // search.
  const std::string key = "sk-test-0123456789";
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + (c.mode == ProviderMode::Stream ? " stream" : ""));
    SchemaProvider provider = provider_for(c.family, "http://127.0.0.1:9/v1", key);
    EXPECT_EQ(provider.family(), c.family);
    EXPECT_EQ(provider.get_name(), std::string("test-") + c.family);
    ProviderRequest request = user_request(provider, c.model);
    request.mode = c.mode;
    PreparedProviderRequest prepared = provider.prepare(std::move(request));
    ASSERT_TRUE(prepared.valid()) << prepared.error()->safe_message;
    EXPECT_EQ(prepared.wire().url, c.url);
    // The request records only which header kind the credential goes in, never the key itself.
    EXPECT_EQ(prepared.wire().credential, c.credential);
    EXPECT_EQ(prepared.encoded_body().find(key), std::string_view::npos);
    for (const auto& [name, value] : prepared.wire().headers) EXPECT_EQ(value.find(key), std::string::npos) << name;
    // Descriptor headers come first; family headers such as the Messages version header follow
    // them.
    EXPECT_EQ(prepared.wire().headers.front(), (std::pair<std::string, std::string>{"X-Client", "suite"}));
    ASSERT_NE(prepared.admitted_descriptor(), nullptr);
    EXPECT_EQ(prepared.admitted_descriptor()->revision, 2u);
  }
}

// With no cap set, Messages requests get 4096 output tokens, and the version header is the last
// header.
TEST(SchemaProvider, AnthropicRequestsCarryTheVersionHeaderAndADefaultCap) {
  SchemaProvider provider = provider_for("anthropic.messages");
  PreparedProviderRequest prepared = provider.prepare(user_request(provider, "claude-sonnet-4-5"));
  ASSERT_TRUE(prepared.valid());
  EXPECT_EQ(prepared.max_output_tokens(), 4096u);
  EXPECT_EQ(prepared.wire().headers.back(), (std::pair<std::string, std::string>{"anthropic-version", "2023-06-01"}));
}

// A tool round: the model called lookup and forecast, and both answered.
std::vector<osk::Message> tool_round() {
  osk::Message user, calls, results;
  user.role = osk::Role::User;
  user.parts.push_back(osk::Text{"Oslo?"});
  calls.role = osk::Role::Assistant;
  for (const char* name : {"lookup", "forecast"}) {
    osk::ToolCall call;
    call.id = std::string("call_") + name;
    call.name = name;
    calls.parts.push_back(call);
  }
  results.role = osk::Role::Tool;
  results.parts.push_back(osk::ToolResult{"call_lookup", "sunny", false, std::nullopt});
  results.parts.push_back(osk::ToolResult{"call_forecast", "rain", false, std::nullopt});
  return {user, calls, results};
}

// known_tools is set after construction because make_provider_request takes no such list; the
// validity check is non-fatal, so a refused request yields its empty body and the comparing test
// fails too.
std::string encoded(SchemaProvider& provider, const std::string& model, std::vector<osk::Message> messages,
                    std::vector<ChatTool> tools, std::vector<ChatTool> known, ProviderControls controls = {}) {
  ProviderRequest request =
      make_provider_request(provider, model, std::move(messages), std::move(tools), std::move(controls),
                            ProviderMode::Collect);
  request.known_tools = std::move(known);
  PreparedProviderRequest prepared = provider.prepare(std::move(request));
  EXPECT_TRUE(prepared.valid()) << prepared.error()->safe_message;
  return std::string(prepared.encoded_body());
}

// With no tool offered but tool calls in the history, the Messages body must declare each called
// tool (the known definition for lookup, a minimal stub for forecast) and set tool_choice to none,
// whether or not a tool choice control is given.
TEST(SchemaProvider, AMessagesConversationWithToolCallsDeclaresThemWhenNoToolIsOffered) {
  SchemaProvider provider = provider_for("anthropic.messages");
  const ChatTool lookup{"lookup", "Looks up.", json{{"type", "object"}, {"required", json::array({"city"})}}};
  ProviderControls auto_choice;
  auto_choice.messages_tool_choice = osk::messages::ToolChoice{};
  for (const ProviderControls& controls : {ProviderControls{}, auto_choice}) {
    // The definition the caller knows, and a minimal one for the tool it
    // knows none of; the model may call neither.
    const json body = json::parse(encoded(provider, "claude-sonnet-4-5", tool_round(), {}, {lookup}, controls));
    EXPECT_EQ(body["tools"], json::parse(R"([
      {"name": "lookup", "description": "Looks up.", "input_schema": {"type": "object", "required": ["city"]}},
      {"name": "forecast", "description": "A tool this conversation called; not offered in this request.",
       "input_schema": {"type": "object", "properties": {}}}])"));
    EXPECT_EQ(body["tool_choice"], json::parse(R"({"type": "none"})"));
  }
  // Where it must not act: tools offered, or no tool blocks.
  const std::vector<ChatTool> offered{lookup};
  // Once tools are offered, the known tools change nothing, even when one is listed twice.
  EXPECT_EQ(encoded(provider, "claude-sonnet-4-5", tool_round(), offered, {lookup, lookup}),
            encoded(provider, "claude-sonnet-4-5", tool_round(), offered, {}));
  // A conversation of only the user's message has no tool blocks, so neither the known tools nor
  // the tool choice control leave any "tool key in the body.
  const std::vector<osk::Message> plain(1, tool_round().front());
  const std::string said = encoded(provider, "claude-sonnet-4-5", plain, {}, {lookup}, auto_choice);
  EXPECT_EQ(said, encoded(provider, "claude-sonnet-4-5", plain, {}, {}));
  EXPECT_EQ(said.find("\"tool"), std::string::npos) << said;
}

// Other families must encode the same body with or without known tools, and the known description
// must not appear.
TEST(SchemaProvider, OtherFamiliesSendAConversationWithToolCallsWithoutTools) {
  const ChatTool lookup{"lookup", "Looks up.", json()};
  for (const auto& [family, model] : {std::pair{"openai.chat", "gpt-4o-mini"}, {"openai.responses", "gpt-5-mini"},
                                      {"google.generate", "gemini-2.5-flash"},
                                      {"google.interactions", "gemini-2.5-flash"}}) {
    SCOPED_TRACE(family);
    SchemaProvider provider = provider_for(family);
    const std::string body = encoded(provider, model, tool_round(), {}, {lookup});
    EXPECT_EQ(body, encoded(provider, model, tool_round(), {}, {}));
    EXPECT_EQ(body.find("Looks up."), std::string::npos) << body;
  }
}

// An empty model name is replaced by the family default, here gpt-5-mini for openai.responses.
TEST(SchemaProvider, ModelFallsBackToTheFamilyDefault) {
  SchemaProvider provider = provider_for("openai.responses");
  PreparedProviderRequest prepared = provider.prepare(user_request(provider, ""));
  ASSERT_TRUE(prepared.valid());
  EXPECT_EQ(prepared.model(), "gpt-5-mini");
}

// An HTTP version value outside the enum's named values must make construction throw
// invalid_argument.
TEST(SchemaProvider, ConstructorRefusesUnusableSettings) {
  osk::runtime::Options options(osk::configuration::builtin_runtime_policy());
  options.http_version = static_cast<osk::transport::HttpVersion>(9);
  EXPECT_THROW(SchemaProvider(descriptor_for("openai.chat", "http://127.0.0.1:9"), options, {}), std::invalid_argument);
}

}  // namespace
}  // namespace tarnel::llm
