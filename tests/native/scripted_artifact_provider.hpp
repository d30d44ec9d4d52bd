// A test-only artifact adapter whose behaviour the test scripts: how long its
// start takes, how many polls a long-running operation stays Running, and how
// it ends. Its output echoes what it received, so tests see the request the
// bridge handed over. Shared by the GoogleTest suite and `_tarnel_testhooks`.
//
// It keeps no per-operation state (the poll count travels in the operation's
// output), so any number of threads may use one instance at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "tarnel/provider/backoff.hpp"
#include "tarnel/artifacts/provider.hpp"

namespace tarnel::testing {

class ScriptedArtifactProvider : public ArtifactProvider {
 public:
  // outcome: "succeeded", "failed" or "throw".
  ScriptedArtifactProvider(std::string name, std::int64_t pending_polls, std::string outcome, std::int64_t delay_ms)
      : name_(std::move(name)), pending_polls_(pending_polls), outcome_(std::move(outcome)), delay_(delay_ms) {
    if (outcome_ != "succeeded" && outcome_ != "failed" && outcome_ != "throw")
      throw std::invalid_argument("outcome must be \"succeeded\", \"failed\" or \"throw\"");
  }

  std::string name() const override { return name_; }

  asio::awaitable<ArtifactOperation> start(const ArtifactRequest& request) override {
    ++starts;
    co_await wait_unless_cancelled(delay_, request.cancel_token);
    if (is_cancelled(request)) co_return state(request, ArtifactOperationStatus::Running, 0, 0);
    if (request.mode == ArtifactExecutionMode::LongRunning && pending_polls_ > 0)
      co_return state(request, ArtifactOperationStatus::Running, 0, 0);
    co_return finish(request, 0, 0);
  }

  asio::awaitable<ArtifactOperation> poll(const ArtifactRequest& request, const ArtifactOperation& latest) override {
    const std::int64_t polls = latest.output.value("polls", std::int64_t{0}) + 1;
    if (polls < pending_polls_) co_return state(request, ArtifactOperationStatus::Running, polls, 0);
    co_return finish(request, polls, 0);
  }

  asio::awaitable<void> cancel(const ArtifactRequest&, const ArtifactOperation&) override {
    ++cancels;
    co_return;
  }

  asio::awaitable<ArtifactOperation> stream(const ArtifactRequest& request, const ArtifactEventSink& emit) override {
    ++starts;
    co_await wait_unless_cancelled(delay_, request.cancel_token);
    if (is_cancelled(request)) co_return state(request, ArtifactOperationStatus::Running, 0, 0);
    const ArtifactEventKind kinds[] = {ArtifactEventKind::Progress, ArtifactEventKind::Artifact,
                                       ArtifactEventKind::State};
    std::uint64_t sequence = 0;
    for (ArtifactEventKind kind : kinds) {
      ArtifactEvent event;
      event.kind = kind;
      event.operation_id = request.operation;
      event.sequence = ++sequence;
      if (kind == ArtifactEventKind::Artifact) event.artifact = artifact(request);
      emit(event);
    }
    co_return finish(request, 0, 3);
  }

  // What the adapter was asked to do, for tests that need more than the output.
  std::atomic<int> starts{0};
  std::atomic<int> cancels{0};

 private:
  static bool is_cancelled(const ArtifactRequest& request) {
    return request.cancel_token && request.cancel_token->is_cancelled();
  }

  static Artifact artifact(const ArtifactRequest& request) {
    Artifact artifact;
    artifact.identity = request.operation + "/1";
    artifact.uri = "memory://" + request.operation + "/1";
    artifact.media_type = "text/plain";
    return artifact;
  }

  static ArtifactOperation state(const ArtifactRequest& request, ArtifactOperationStatus status, std::int64_t polls,
                                 std::int64_t events) {
    ArtifactOperation operation;
    operation.id = request.operation;
    operation.status = status;
    operation.output = json{{"operation", request.operation},
                            {"input", request.input},
                            {"idempotency_key", request.idempotency_key},
                            {"mode", static_cast<int>(request.mode)},
                            {"max_attempts", request.poll.max_attempts},
                            {"interval_ms", request.poll.interval.count()},
                            {"polls", polls},
                            {"events", events}};
    return operation;
  }

  ArtifactOperation finish(const ArtifactRequest& request, std::int64_t polls, std::int64_t events) const {
    if (outcome_ == "throw") throw std::runtime_error("scripted provider failure");
    if (outcome_ == "failed") {
      ArtifactOperation operation = state(request, ArtifactOperationStatus::Failed, polls, events);
      operation.error_code = "scripted";
      operation.error_message = "scripted failure";
      return operation;
    }
    ArtifactOperation operation = state(request, ArtifactOperationStatus::Succeeded, polls, events);
    operation.artifacts.push_back(artifact(request));
    return operation;
  }

  std::string name_;
  std::int64_t pending_polls_;
  std::string outcome_;
  std::chrono::milliseconds delay_;
};

}  // namespace tarnel::testing
