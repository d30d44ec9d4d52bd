// The tool gate: a host function asked before a graph runs a tool call.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "tarnel/chat/chat.hpp"
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/json.hpp"

namespace tarnel {

// What the gate is told about the run it gates.
struct ToolGateContext {
  std::optional<json> resume_value;  // the human's answer, once one was given
  std::string thread_id;
  std::int32_t step = 0;
  std::shared_ptr<CancelToken> cancel_token;  // the run's
};

// The gate's verdict on one call.
struct ToolDecision {
  enum class Kind : std::int32_t { Allow = 0, Deny = 1, Interrupt = 2 };

  Kind kind = Kind::Allow;
  std::optional<json> args;  // Allow: arguments to execute with instead of the model's
  std::string reason;        // Deny: told to the model; Interrupt: the interrupt's reason
  std::optional<json> payload;  // Interrupt: shown to the human
};

// Empty = no gate.
using ToolGate = std::function<asio::awaitable<ToolDecision, asio::any_io_executor>(ToolCall, ToolGateContext)>;

}  // namespace tarnel
