#include "tarnel/graph/message_writes.hpp"

#include <stdexcept>

#include "tarnel/provider/message_conversion.hpp"

namespace tarnel::graph {

// A refusal's text joins the content, so the stored turn keeps what the
// model said and goes back to it as a turn of its own rather than as an
// empty one that a request leaves out.
json messages_to_json(const std::vector<osk::Message>& messages) {
  json out = json::array();
  for (const auto& message : messages) out.push_back(to_json(stored_chat_message(message)));
  return out;
}

std::vector<osk::Message> portable_messages(const json& value) {
  std::vector<osk::Message> out;
  if (value.is_null()) return out;
  if (!value.is_array()) throw std::invalid_argument("a conversation must be a list of messages");
  out.reserve(value.size());
  for (const auto& m : value) out.push_back(stored_portable_message(chat_message_from_json(m)));
  return out;
}

std::optional<std::vector<osk::Message>> portable_messages_if_any(const json& value) {
  try {
    return portable_messages(value);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

ChannelWrite provider_messages_write(std::shared_ptr<const std::vector<osk::Message>> messages,
                                     ChannelWrite::Mode mode) {
  if (!messages) messages = std::make_shared<const std::vector<osk::Message>>();
  ChannelWrite write;
  write.channel = MESSAGES_CHANNEL;
  write.value = messages_to_json(*messages);
  write.mode = mode;
  write.provider_messages = std::move(messages);
  return write;
}

ChannelWrite provider_messages_write(const osk::SharedOutcome& outcome, ChannelWrite::Mode mode) {
  if (!outcome) throw std::invalid_argument("Provider returned no owned outcome");
  // Aliases the outcome: the messages live exactly as long as the outcome.
  std::shared_ptr<const std::vector<osk::Message>> messages(outcome, &osk::outcome_messages(*outcome));
  return provider_messages_write(std::move(messages), mode);
}

}  // namespace tarnel::graph
