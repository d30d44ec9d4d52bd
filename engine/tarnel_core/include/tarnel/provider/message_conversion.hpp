// Conversions between chat messages (graphs, tools, checkpoints) and portable
// messages (providers).
#pragma once

#include <cstdint>

#include "osk/model.hpp"
#include "tarnel/chat/chat.hpp"

namespace tarnel {

// Byte limit of inline images and the limits of tool-call arguments that
// portable_message admits.
inline constexpr std::uint64_t kInlineImageLimit = 5242880;
inline constexpr std::uint64_t kToolArgumentBytes = 1048576;
inline constexpr std::uint64_t kToolArgumentDepth = 64;

// Chat to portable: an admission step. Throws std::invalid_argument for
// anything the portable form cannot state safely: native reasoning, remote or
// malformed images, tool arguments that are not a JSON object, an unknown
// role, a tool result with calls or images.
osk::Message portable_message(const ChatMessage& chat);

// A chat message read back from a graph's conversation, to portable: as
// portable_message, except that reasoning is left out instead of refused.
// The chat form of a reply keeps its reasoning as text alone, without the
// signature or encrypted payload a vendor needs to take it back, so no
// request could carry it; the reply's portable form, while the engine holds
// it, is what replays it.
osk::Message stored_portable_message(ChatMessage chat);

// Portable to chat: keeps what the chat form can express and drops the rest.
// Throws std::invalid_argument for a role outside the enumeration.
ChatMessage project_message(const osk::Message& message);

// The chat form a graph stores for a message: its projection, with a
// refusal's text joined to the content (the chat form has no field for a
// refusal, and the turn keeps what the model said).
ChatMessage stored_chat_message(const osk::Message& message);

}  // namespace tarnel
