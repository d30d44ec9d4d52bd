// Provider-neutral values of generated-artifact work: the artifact (a durable
// reference to content stored elsewhere), the request envelope with its poll
// policy, the operation result and the streaming event.
//
// Artifacts inside operations and events live in shared cells, so whoever
// still holds an artifact that was replaced or cleared keeps a detached,
// valid copy instead of a dangling reference.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/json.hpp"
#include "tarnel/containers/stable_optional.hpp"
#include "tarnel/containers/stable_vector.hpp"

namespace tarnel {

// How a generated-artifact provider delivers its result.
enum class ArtifactExecutionMode : std::uint8_t { OneShot = 0, Stream = 1, LongRunning = 2 };

// Provider-neutral lifecycle state of a generated-artifact operation.
enum class ArtifactOperationStatus : std::uint8_t {
  Queued = 0,
  Running = 1,
  Succeeded = 2,
  Failed = 3,
  Cancelled = 4,
  TimedOut = 5,
};

// Incremental event kind emitted by a streaming artifact provider.
enum class ArtifactEventKind : std::uint8_t { Progress = 0, Artifact = 1, State = 2 };

// Durable reference to generated content; the bytes remain at `uri`.
struct Artifact {
  std::string identity;
  std::string uri;
  std::string media_type;
  std::uint64_t size_bytes = 0;
  json metadata = json::object();
};

// One ordered streaming event.
struct ArtifactEvent {
  ArtifactEventKind kind = ArtifactEventKind::Progress;
  std::string operation_id;
  std::uint64_t sequence = 0;
  stable_optional<Artifact> artifact;
  json data = json::object();
};

// Bounds the polling of one long-running request.
struct ArtifactPollPolicy {
  std::uint32_t max_attempts = 60;
  std::chrono::milliseconds interval{1000};
};

// Owned request envelope. Copies share the cancel token, so cancelling it
// reaches a copy that is already running.
struct ArtifactRequest {
  std::string operation;
  json input = json::object();
  std::string idempotency_key;
  ArtifactExecutionMode mode = ArtifactExecutionMode::OneShot;
  ArtifactPollPolicy poll;
  std::shared_ptr<CancelToken> cancel_token;
};

// Latest or terminal result of an operation.
struct ArtifactOperation {
  std::string id;
  ArtifactOperationStatus status = ArtifactOperationStatus::Queued;
  stable_vector<Artifact> artifacts;
  json output = json::object();
  std::string error_code;
  std::string error_message;

  // Nothing more will happen: succeeded, failed, cancelled or timed out.
  bool terminal() const noexcept;
  bool succeeded() const noexcept;
  // Failed or timed out. A cancelled operation is neither succeeded nor
  // failed: the caller asked for it to end.
  bool failed() const noexcept;
};

}  // namespace tarnel
