// The engine's tool interface. Graph nodes run tools only through it.
#pragma once

#include <asio/awaitable.hpp>
#include <string>

#include "tarnel/chat.hpp"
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
  // Runs the tool without blocking the calling coroutine's executor where the
  // tool can; the default runs `execute` inline.
  virtual asio::awaitable<std::string> execute_async(json arguments);
};

}  // namespace tarnel
