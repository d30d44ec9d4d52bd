// A client for agents that speak A2A over HTTP with JSON-RPC, in the 1.0 or
// the 0.3 dialect: discovery through the agent card, sending messages,
// following a task as server-sent events, fetching and cancelling tasks.
//
// Thread-safe: every call may run concurrently with any other. Calls block
// the calling thread (inside a blocking region) until the agent answered.
// JSON-RPC errors throw A2ARpcError; transport failures, timeouts, HTTP
// errors and malformed replies throw std::runtime_error naming the agent's
// origin, never the credential; bad input throws std::invalid_argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnel/a2a/records.hpp"

namespace tarnel::a2a {

// Called once per event on the thread that made the stream call. Returning
// true ends the stream early; an exception ends it and reaches the caller.
using StreamCallback = std::function<bool(const StreamEvent&)>;

class A2AClient {
 public:
  explicit A2AClient(std::string base_url);
  ~A2AClient();
  A2AClient(const A2AClient&) = delete;
  A2AClient& operator=(const A2AClient&) = delete;

  // Bounds one exchange, or for a stream the silence between two events;
  // <= 0 means the default of 60 s.
  void set_timeout(std::chrono::seconds timeout);
  // Selected by the first RPC through the card's interface or by a
  // successful probe; nullopt before that and after forced discovery.
  std::optional<WireDialect> wire_dialect() const;
  // The whole header value (for example "Bearer <token>"), sent only to the
  // base URL's origin. CR, LF or NUL throw std::invalid_argument.
  void set_authorization_header(std::string authorization_header);

  // The cached card, fetched on first use; `force` fetches it again and
  // clears the selected dialect.
  AgentCard fetch_agent_card(bool force = false);

  Task send_message_sync(std::string text, std::string task_id = "", std::string context_id = "");
  Task send_message_sync(const MessageSendParams& params);
  // Returns the task assembled from the events: the last full task, with
  // later status and artifact updates applied.
  Task send_message_stream(std::string text, StreamCallback on_event, std::string task_id = "",
                           std::string context_id = "");
  Task send_message_stream(const MessageSendParams& params, StreamCallback on_event);
  // history_length 0 leaves the history's length to the agent.
  Task get_task(std::string task_id, std::int32_t history_length = 0);
  Task cancel_task(std::string task_id);

  const std::string& base_url() const noexcept;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnel::a2a
