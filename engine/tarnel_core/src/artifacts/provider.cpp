// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/artifacts/provider.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <asio/use_awaitable.hpp>

#include "tarnel/provider/backoff.hpp"
#include "tarnel/support/run_to_completion.hpp"

namespace tarnel {

namespace {

using asio::awaitable;
using Status = ArtifactOperationStatus;

// True only when a token is present and already cancelled; a request without a token is never
// treated as cancelled.
bool cancelled(const ArtifactRequest& request) { return request.cancel_token && request.cancel_token->is_cancelled(); }

// Takes the operation by value and overwrites only its status and error fields, so everything else
// the provider last reported stays in the result.
ArtifactOperation ended(ArtifactOperation latest, Status status, std::string code, std::string message) {
  latest.status = status;
  latest.error_code = std::move(code);
  latest.error_message = std::move(message);
  return latest;
}

// Asks the provider to stop the started operation, then reports Cancelled whatever that call did;
// the base ArtifactProvider::cancel does nothing.
awaitable<ArtifactOperation> cancel_started(ArtifactProvider& provider, const ArtifactRequest& request,
                                            ArtifactOperation latest) {
  co_await provider.cancel(request, latest);
  co_return ended(std::move(latest), Status::Cancelled, "cancelled", "the artifact request was cancelled");
}

// Makes at most poll.max_attempts polls, each after a wait of poll.interval that a cancel cuts
// short. Cancellation is checked before and after every wait, so a cancel during the wait never
// leads to another poll. With max_attempts 0 no poll runs and the result is TimedOut, or
// Cancelled. With max_attempts 3 and three non-terminal polls, the message reads "did not finish
// within 3 polls".
awaitable<ArtifactOperation> poll_until_terminal(ArtifactProvider& provider, const ArtifactRequest& request,
                                                 ArtifactOperation latest) {
  for (std::uint32_t made = 0; made < request.poll.max_attempts; ++made) {
    if (cancelled(request)) co_return co_await cancel_started(provider, request, std::move(latest));
    co_await wait_unless_cancelled(request.poll.interval, request.cancel_token);
    if (cancelled(request)) co_return co_await cancel_started(provider, request, std::move(latest));
    latest = co_await provider.poll(request, latest);
    if (latest.terminal()) co_return latest;
  }
  if (cancelled(request)) co_return co_await cancel_started(provider, request, std::move(latest));
  // The service may still finish; the operation is left to it, the caller
  // only stops waiting.
  co_return ended(std::move(latest), Status::TimedOut, "timed_out",
                  "the artifact operation did not finish within " + std::to_string(request.poll.max_attempts) +
                      " polls");
}

// A request cancelled before it starts ends as Cancelled without calling the provider. A terminal
// first result is returned as is, and a cancel seen after the start asks the provider to stop.
// Only LongRunning goes on to poll; other modes return the non-terminal operation unchanged.
awaitable<ArtifactOperation> run_request(ArtifactProvider& provider, const ArtifactRequest& request,
                                         const ArtifactEventSink& sink) {
  if (cancelled(request))
    co_return ended(ArtifactOperation{}, Status::Cancelled, "cancelled", "the artifact request was cancelled");
  ArtifactOperation latest;
  if (request.mode == ArtifactExecutionMode::Stream) {
    // Wraps the caller's sink so a provider can emit without checking it; an empty sink simply
    // drops events.
    const ArtifactEventSink emit = [&sink](const ArtifactEvent& event) {
      if (sink) sink(event);
    };
    latest = co_await provider.stream(request, emit);
  } else {
    latest = co_await provider.start(request);
  }
  if (latest.terminal()) co_return latest;
  if (cancelled(request)) co_return co_await cancel_started(provider, request, std::move(latest));
  if (request.mode != ArtifactExecutionMode::LongRunning) co_return latest;
  co_return co_await poll_until_terminal(provider, request, std::move(latest));
}

}  // namespace

// Default: nothing to cancel on the service side.
awaitable<void> ArtifactProvider::cancel(const ArtifactRequest&, const ArtifactOperation&) { co_return; }

// Default streaming emits no events and behaves as start.
awaitable<ArtifactOperation> ArtifactProvider::stream(const ArtifactRequest& request, const ArtifactEventSink&) {
  co_return co_await start(request);
}

// The request is a copy, so a token that cancel_on_interrupt creates lives only in this call.
// on_interrupt cancels that token, which the coroutine's cancellation checks and waits observe.
ArtifactOperation ArtifactProvider::execute(ArtifactRequest request, ArtifactEventSink sink) {
  // The adapter may wait for threads that need the interpreter lock; its
  // work never waits behind another caller's.
  const std::function<void()> on_interrupt = cancel_on_interrupt(request.cancel_token);
  return support::run_to_completion(run_request(*this, request, sink), "artifact provider", on_interrupt);
}

}  // namespace tarnel
