// Exceptions of the durable context runtime.
#pragma once

#include <exception>
#include <optional>
#include <string>

namespace tarnel {

// The mandatory part of a turn does not fit the context budget: nothing was
// sent. The message is optional so that callers can tell "no text" from an
// empty text.
class ContextBudgetBlocked : public std::exception {
 public:
  ContextBudgetBlocked() = default;
  explicit ContextBudgetBlocked(std::string message) : message_(std::move(message)) {}

  const std::optional<std::string>& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_ ? message_->c_str() : "context budget blocked"; }

 private:
  std::optional<std::string> message_;
};

}  // namespace tarnel
