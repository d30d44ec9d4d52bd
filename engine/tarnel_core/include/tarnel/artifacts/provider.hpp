// Artifact providers: adapters that generate content through some service
// and report it as an ArtifactOperation.
//
// Adapters are asynchronous and own their transport; they implement the four
// awaitable operations below. Callers that want one request's result run it
// through the non-virtual `execute`, which drives the adapter on an I/O
// context of its own and applies the request's delivery mode, poll policy and
// cancel token the same way for every adapter.
#pragma once

#include <functional>
#include <string>

#include <asio/awaitable.hpp>

#include "tarnel/artifacts/records.hpp"

namespace tarnel {

// Receives the events of a streaming request in order, on the thread that
// runs `execute`. An empty sink is never called.
using ArtifactEventSink = std::function<void(const ArtifactEvent&)>;

class ArtifactProvider {
 public:
  virtual ~ArtifactProvider() = default;
  virtual std::string name() const = 0;

  // The adapter operations. Each gets the bridge's own copy of the request
  // (its cancel token shared with the caller's). Once the bridge has seen the
  // token cancelled it calls only `cancel`; an operation already running
  // watches the token itself.

  // Starts a OneShot or LongRunning request and returns its first state: the
  // result itself, or a non-terminal state that `poll` follows up.
  virtual asio::awaitable<ArtifactOperation> start(const ArtifactRequest& request) = 0;
  // Asks for the current state of a started long-running operation.
  virtual asio::awaitable<ArtifactOperation> poll(const ArtifactRequest& request, const ArtifactOperation& latest) = 0;
  // Asks the service to stop a started operation the caller cancelled. The
  // default has nothing to stop.
  virtual asio::awaitable<void> cancel(const ArtifactRequest& request, const ArtifactOperation& latest);
  // Runs a Stream request, handing each event to `emit` (never empty), and
  // returns the final state. The default starts the request and emits nothing.
  virtual asio::awaitable<ArtifactOperation> stream(const ArtifactRequest& request, const ArtifactEventSink& emit);

  // Runs one request to its result on the calling thread, which it blocks:
  //   OneShot      one start, its result;
  //   Stream       the adapter's stream; events go to `sink` when it is set;
  //   LongRunning  a start, then at most `poll.max_attempts` polls
  //                `poll.interval` apart (zero or less: no pause); a state
  //                still not terminal after them is TimedOut ("timed_out").
  // The request's cancel token is checked before the start and before every
  // poll and cuts a pause short; a cancelled request ends as Cancelled
  // ("cancelled"), after the adapter's `cancel` when it had been started.
  // A terminal state the adapter reported is returned as it is. Exceptions
  // of the adapter and the sink propagate unchanged. Several threads may run
  // `execute` on one provider at once; the adapter must allow that.
  ArtifactOperation execute(ArtifactRequest request, ArtifactEventSink sink);
};

}  // namespace tarnel
