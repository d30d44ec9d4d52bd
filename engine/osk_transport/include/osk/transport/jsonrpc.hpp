// JSON-RPC 2.0 framing shared by the protocol clients: building requests and
// notifications, and picking the response to one request out of a stream of
// messages that may interleave notifications and server requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tarnel/json.hpp"

namespace osk::transport::jsonrpc {

// `params` is omitted when null. Ids are integers or strings.
tarnel::json request(const tarnel::json& id, std::string_view method, tarnel::json params = nullptr);
tarnel::json notification(std::string_view method, tarnel::json params = nullptr);

enum class Kind : std::uint8_t { Request, Notification, Result, Error, Invalid };

// What a received message is. Invalid: not a JSON-RPC 2.0 object, a response
// without exactly one of result/error, an id that is neither integer, string
// nor (for error responses) null, or an error object without integer code
// and string message.
Kind classify(const tarnel::json& message);

struct RpcError {
  std::int64_t code = 0;
  std::string message;
  tarnel::json data;  // null when absent
};

struct Response {
  std::optional<tarnel::json> result;  // set for a result
  std::optional<RpcError> error;       // set for an error
};

// Matches `message` against the request `id`. nullopt: the message is not
// the awaited response (a notification, a server request, a response to
// another id), so the caller skips it and reads on. An error response with a
// null id answers a request the peer could not parse, so it matches too.
// Throws std::runtime_error for an Invalid message.
std::optional<Response> match_response(const tarnel::json& message, const tarnel::json& id);

}  // namespace osk::transport::jsonrpc
