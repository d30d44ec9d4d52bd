// The engine's tool interface. Graph nodes run tools only through it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "tarnel/chat/chat.hpp"
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/json.hpp"

namespace tarnel {

class Tool {
 public:
  Tool() = default;
  virtual ~Tool();
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  virtual ChatTool get_definition() const = 0;
  // Runs the tool on the calling thread; the result is the tool's text.
  virtual std::string execute(const json& arguments) = 0;
  virtual std::string get_name() const = 0;
  // Where the tool comes from, for a message that must tell two tools of
  // one name apart ("an MCP server's tool", "Python tool app.Lookup").
  virtual std::string origin() const;
  // Runs the tool without blocking the calling coroutine's executor where the
  // tool can; the default runs `execute` inline.
  virtual asio::awaitable<std::string> execute_async(json arguments);
};

// What a graph tool call runs under.
struct ToolExecutionContext {
  std::shared_ptr<CancelToken> cancel_token;  // may be empty
  std::string thread_id;
  std::int32_t step = 0;
  std::string tool_call_id;
  std::optional<std::int64_t> deadline;  // monotonic-clock nanoseconds
};

// A second interface for tools that want the call's context (cancellation,
// deadline). tool_dispatch prefers it over Tool::execute_async.
class ContextualAsyncTool {
 public:
  virtual ~ContextualAsyncTool();
  virtual asio::awaitable<std::string> execute_contextual(json arguments, ToolExecutionContext context) = 0;
};

// The text a failed tool call reports. Hosts whose tools raise foreign errors
// (Python) install a describer; without one, or when it gives up by
// returning nothing, the text is what() of the error.
using ToolErrorDescriber = std::optional<std::string> (*)(const std::exception_ptr& error);
void set_tool_error_describer(ToolErrorDescriber describer) noexcept;
std::string describe_tool_error(const std::exception_ptr& error);

}  // namespace tarnel
