// Writes of provider output to the "messages" channel.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "osk/model.hpp"
#include "tarnel/values/node_result.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

// The channel's JSON form of portable messages: one object per message, as
// its chat projection writes it, with a refusal's text kept as content.
// Throws std::invalid_argument for a message whose role has no chat form.
json messages_to_json(const std::vector<osk::Message>& messages);

// The portable form of a channel's JSON chat messages (null: none), each
// read by stored_portable_message. Throws std::invalid_argument for a value
// that is no list or a message the portable form cannot state.
std::vector<osk::Message> portable_messages(const json& value);
// The same, or nothing for a value that is no such conversation: what a
// typed capture can hold of a plain write.
std::optional<std::vector<osk::Message>> portable_messages_if_any(const json& value);

// A write of `messages` to "messages" that carries the portable messages
// along (shared, not copied).
ChannelWrite provider_messages_write(std::shared_ptr<const std::vector<osk::Message>> messages,
                                     ChannelWrite::Mode mode = ChannelWrite::Mode::REDUCE);
// The same for a provider outcome's messages (a failure's partial ones); the
// write keeps the whole outcome alive. A null outcome throws
// std::invalid_argument.
ChannelWrite provider_messages_write(const osk::SharedOutcome& outcome,
                                     ChannelWrite::Mode mode = ChannelWrite::Mode::REDUCE);

}  // namespace tarnel::graph
