#include "tarnel/llm/decoder.hpp"

#include <stdexcept>

#include "decode_common.hpp"

namespace tarnel::llm {

std::unique_ptr<ResponseDecoder> make_response_decoder(DecoderOptions options, osk::EventSink sink) {
  const std::string family = options.family;
  if (family == "openai.chat") return detail::make_openai_chat_decoder(std::move(options), std::move(sink));
  if (family == "anthropic.messages")
    return detail::make_anthropic_messages_decoder(std::move(options), std::move(sink));
  if (family == "openai.responses") return detail::make_openai_responses_decoder(std::move(options), std::move(sink));
  if (family == "google.generate") return detail::make_google_generate_decoder(std::move(options), std::move(sink));
  if (family == "google.interactions")
    return detail::make_google_interactions_decoder(std::move(options), std::move(sink));
  throw std::invalid_argument("no response decoder for provider family \"" + family + "\"");
}

namespace {

// `"<key>":"<value>"` or `"<key>": "<value>"` in compact or spaced JSON; an
// escaped quote inside a string never matches, since it is preceded by a
// backslash.
bool has_member(std::string_view data, std::string_view key, std::string_view value) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  for (std::size_t pos = data.find(quoted); pos != std::string_view::npos; pos = data.find(quoted, pos + 1)) {
    std::size_t i = pos + quoted.size();
    while (i < data.size() && (data[i] == ' ' || data[i] == ':')) ++i;
    if (value.empty()) return true;
    if (data.substr(i).starts_with("\"" + std::string(value) + "\"")) return true;
  }
  return false;
}

}  // namespace

std::function<bool(const osk::transport::SseEvent&)> sse_terminal_predicate(std::string_view family) {
  using osk::transport::SseEvent;
  if (family == "openai.chat") return [](const SseEvent& e) { return e.data == "[DONE]"; };
  if (family == "anthropic.messages")
    return [](const SseEvent& e) { return e.type == "message_stop" || e.type == "error"; };
  if (family == "openai.responses")
    return [](const SseEvent& e) {
      for (std::string_view t : {"response.completed", "response.incomplete", "response.failed", "error"})
        if (e.type == t || has_member(e.data, "type", t)) return true;
      return false;
    };
  if (family == "google.generate")
    return [](const SseEvent& e) {
      return has_member(e.data, "finishReason", "") || has_member(e.data, "blockReason", "") ||
             has_member(e.data, "error", "");
    };
  if (family == "google.interactions")
    return [](const SseEvent& e) {
      for (std::string_view t : {"interaction.completed", "error"})
        if (e.type == t || has_member(e.data, "event_type", t)) return true;
      return false;
    };
  throw std::invalid_argument("no response decoder for provider family \"" + std::string(family) + "\"");
}

}  // namespace tarnel::llm
