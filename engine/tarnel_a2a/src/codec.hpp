// The wire forms of the A2A records in both JSON-RPC dialects. Internal to
// tarnel_a2a. Decoders ignore unknown members and throw MalformedReply for
// members of the wrong type; encoders throw std::invalid_argument for parts
// that no dialect can carry.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "tarnel/a2a/records.hpp"

namespace tarnel::a2a::detail {

class MalformedReply : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class Method { Send, Stream, GetTask, CancelTask };
const char* method_name(Method method, WireDialect dialect) noexcept;

tarnel::json encode_send_params(const MessageSendParams& params, WireDialect dialect);

Task decode_task(const tarnel::json& value, WireDialect dialect);
Message decode_message(const tarnel::json& value, WireDialect dialect);

// A send or stream result: a task-shaped event, or a plain message reply.
struct Reply {
  std::optional<StreamEvent> event;
  std::optional<Message> message;
};
Reply decode_reply(const tarnel::json& result, WireDialect dialect);

// The interface a card offers for JSON-RPC and the dialect it speaks there:
// a 1.x interface is preferred, any other JSON-RPC interface speaks 0.3.
struct Endpoint {
  AgentInterface interface;
  WireDialect dialect;
};
std::optional<Endpoint> choose_interface(const AgentCard& card);

// Fills url, protocol version and transport from the chosen interface when
// the card leaves them out (a 1.0 card always does).
AgentCard decode_card(tarnel::json raw);

}  // namespace tarnel::a2a::detail
