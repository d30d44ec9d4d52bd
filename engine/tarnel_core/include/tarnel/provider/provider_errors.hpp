// Exceptions of failed provider calls. Each carries the call's outcome (the
// failure with any partial output; may be empty) and the error that caused
// it (may be empty).
#pragma once

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>

#include "osk/enums.hpp"
#include "osk/model.hpp"

namespace tarnel {

class ProviderOutcomeError : public std::runtime_error {
 public:
  ProviderOutcomeError(const std::string& message, osk::SharedOutcome outcome, std::exception_ptr cause = nullptr)
      : std::runtime_error(message), outcome_(std::move(outcome)), cause_(std::move(cause)) {}

  const osk::SharedOutcome& outcome() const noexcept { return outcome_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  osk::SharedOutcome outcome_;
  std::exception_ptr cause_;
};

// A stream observer failed (threw, or exceeded its limits) and the call was
// abandoned.
class ProviderObserverError : public ProviderOutcomeError {
 public:
  ProviderObserverError(const std::string& message, osk::SharedOutcome outcome, std::exception_ptr cause,
                        osk::ErrorKind error_kind)
      : ProviderOutcomeError(message, std::move(outcome), std::move(cause)), error_kind_(error_kind) {}

  osk::ErrorKind error_kind() const noexcept { return error_kind_; }

 private:
  osk::ErrorKind error_kind_;
};

// Settling a call's budget failed; `dispatch_error` is the dispatch's own
// error when the dispatch failed too.
class ProviderBudgetSettlementError : public ProviderOutcomeError {
 public:
  ProviderBudgetSettlementError(const std::string& message, osk::SharedOutcome outcome, std::exception_ptr cause,
                                std::exception_ptr dispatch_error)
      : ProviderOutcomeError(message, std::move(outcome), std::move(cause)), dispatch_error_(std::move(dispatch_error)) {}

  const std::exception_ptr& dispatch_error() const noexcept { return dispatch_error_; }

 private:
  std::exception_ptr dispatch_error_;
};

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
