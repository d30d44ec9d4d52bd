// The points where a run calls out to lifecycle hooks. The graph fires each
// phase through HookPoints; the hook runtime (tarnel/hooks/runtime.hpp)
// implements it, so the graph never depends on how hooks are chosen or run.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/json.hpp"

namespace tarnel {

enum class HookPhase : std::uint8_t {
  MessageAdmitted,
  BeforeProviderRequest,
  AfterProviderResponse,
  BeforeToolExecution,
  AfterToolExecution,
  CheckpointPublished,
  BeforeTerminalPublication,
  RunFailed,
  RunCancelled,
};

// Raised where a fail-closed hook refuses a boundary.
class HookBoundaryBlocked : public std::exception {
 public:
  HookBoundaryBlocked() = default;
  explicit HookBoundaryBlocked(std::string message) : message_(std::move(message)) {}
  const std::optional<std::string>& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_ ? message_->c_str() : "Unknown exception"; }

 private:
  std::optional<std::string> message_;
};

}  // namespace tarnel

namespace tarnel::graph {

class HookPoints {
 public:
  virtual ~HookPoints() = default;
  // Fires the hooks of `phase` with the phase's event data; a fail-closed
  // hook that refuses throws HookBoundaryBlocked, and the run (or the call)
  // does not go on.
  virtual asio::awaitable<void> fire_phase(HookPhase phase, std::string owner_scope, std::string run_id, json data,
                                           std::shared_ptr<CancelToken> cancel) const = 0;
};

}  // namespace tarnel::graph
