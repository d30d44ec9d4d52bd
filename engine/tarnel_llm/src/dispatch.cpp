// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "dispatch.hpp"

#include <algorithm>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "osk/accumulator.hpp"
#include "osk/runtime/http_errors.hpp"
#include "osk/transport/sse.hpp"
#include "tarnel/json.hpp"
#include "tarnel/llm/decoder.hpp"
#include "tarnel/provider/backoff.hpp"
#include "tarnel/provider/provider_errors.hpp"
#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/interruptible_wait.hpp"
#include "tarnel/support/run_to_completion.hpp"
#include "tarnel/support/shutdown.hpp"

namespace tarnel::llm::detail {

namespace tr = osk::transport;
using osk::ErrorKind;
using osk::RetryClass;
using osk::RetrySafety;
using Clock = std::chrono::steady_clock;

// tokens_ starts at capacity_, which works because capacity_ is declared before tokens_; a fresh
// bucket lets `capacity` retries through at once before refill pacing applies.
RetryBucket::RetryBucket(std::uint64_t capacity, double per_second)
    : capacity_(static_cast<double>(capacity)), per_second_(per_second), tokens_(capacity_), refilled_(Clock::now()) {}

// Refills by the time since the last call, capped at capacity, then spends one whole token.
// Example: capacity 10, 0.5 per second, 0.2 tokens left and 3 s elapsed gives 1.7, so the retry
// passes and 0.7 remains. A refusal still moves refilled_, but the fraction stays in tokens_.
bool RetryBucket::take() {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  const double seconds = std::chrono::duration<double>(now - refilled_).count();
  refilled_ = now;
  tokens_ = std::min(capacity_, tokens_ + seconds * per_second_);
  if (tokens_ < 1.0) return false;
  tokens_ -= 1.0;
  return true;
}

namespace {

// Orders safeties by how far a request got; the furthest of all attempts is
// what a caller must assume.
int reach(RetrySafety safety) {
  // Any value not listed, such as OutputObserved, ranks highest, so a later attempt can never
  // lower it.
  switch (safety) {
    case RetrySafety::NotSent: return 0;
    case RetrySafety::RejectedBeforeOutput: return 1;
    case RetrySafety::PossiblyAccepted: return 2;
    default: return 3;
  }
}

// Thrown by the observer gate to leave the decoder; the gate keeps the why.
struct ObserverAbort {};

// Sixteen random bytes in hex; if no randomness is available it throws rather than producing a
// predictable value.
std::string random_generation() {
  std::string raw;
  if (!support::random_bytes(raw, 16)) throw std::runtime_error("provider dispatch: no randomness available");
  return support::to_hex(raw);
}

}  // namespace

// One dispatch: the accumulator, the observer gate and what the attempts saw.
struct SchemaExecutor::Call {
  // Call holds references to the request and options, so both must outlive the run coroutine that
  // owns it.
  const PreparedProviderRequest& request;
  const osk::runtime::Options& options;
  // The API key and every wire header value; secret_views is built only after all of them are
  // added, and the views go to each error builder of this call.
  std::vector<support::SecretString> secrets;
  std::vector<std::string_view> secret_views;
  osk::Accumulator accumulator;

  // Observer accounting.
  std::uint64_t events = 0;
  // Counts only PartDelta bytes and PartSeal snapshot sizes; other events raise `events` but add
  // nothing here.
  std::uint64_t bytes = 0;
  std::uint64_t slow_calls = 0;
  std::exception_ptr observer_cause;
  // Tells a limit breach (ResourceLimit, no cause) from an exception thrown by the sink
  // (Cancelled, cause kept in observer_cause).
  bool observer_over_limit = false;

  // Filled in as attempts proceed and stamped on every failure and on the final outcome.
  osk::AttemptEvidence attempt;

  Call(const PreparedProviderRequest& r, const osk::runtime::Options& o)
      : request(r), options(o), accumulator(osk::AccumulatorLimits{o.limits.semantic.max_tool_bytes,
                                                                   o.limits.semantic.max_json_depth}) {
    if (!o.api_key.empty()) secrets.push_back(o.api_key);
    for (const auto& [name, value] : r.wire().headers) secrets.emplace_back(value);
    for (const auto& s : secrets) secret_views.push_back(s.reveal());
  }

  // Every event goes to the accumulator, then (within its limits) to the
  // request's observer.
  void deliver(const osk::Event& event) {
    // The accumulator sees each event first, so the outcome stays whole even when the observer
    // aborts; the tap is neither counted, limited nor guarded, so its exceptions pass through
    // unchanged.
    accumulator.consume(event);
    if (const osk::EventSink& tap = request.tap()) tap(event);
    const osk::EventSink& sink = request.on_event();
    if (!sink) return;
    std::uint64_t lent = 0;
    if (const auto* delta = std::get_if<osk::PartDelta>(&event)) lent = delta->bytes.size();
    if (const auto* seal = std::get_if<osk::PartSeal>(&event); seal && seal->snapshot) lent = seal->snapshot->size();
    ++events;
    bytes += lent;
    const ProviderObserverLimits& limits = request.observer_limits();
    // Counting happens before the check, so the event that crosses a limit never reaches the sink:
    // with max_events 3 the fourth event throws ObserverAbort and the sink has seen three.
    if ((limits.max_events && events > *limits.max_events) || (limits.max_bytes && bytes > *limits.max_bytes)) {
      observer_over_limit = true;
      throw ObserverAbort{};
    }
    // Only the sink call is timed; a threshold of zero or less turns slow-call counting off.
    const auto started = Clock::now();
    try {
      sink(event);
    } catch (...) {
      observer_cause = std::current_exception();
      throw ObserverAbort{};
    }
    const auto threshold = options.slow_callback_threshold;
    if (threshold.count() > 0 && Clock::now() - started > threshold) ++slow_calls;
  }

  // Serialized evidence handed to the decoder's finish: attempt count, HTTP status, received body
  // bytes and the count of slow sink calls.
  std::string evidence(long status, std::uint64_t body_bytes) const {
    json e = json::object();
    e["attempts"] = attempt.attempts;
    e["status"] = status;
    e["bytes"] = body_bytes;
    e["slow_sink_calls"] = slow_calls;
    return support::dump_strict(e);
  }

  // The observer failed: the outcome so far, as the error's payload. The
  // host's interrupt raised in it (Ctrl-C) ends the call as itself.
  [[noreturn]] void raise_observer_error(bool output_observed) {
    if (support::is_host_interrupt(observer_cause)) std::rethrow_exception(observer_cause);
    const ErrorKind kind = observer_over_limit ? ErrorKind::ResourceLimit : ErrorKind::Cancelled;
    osk::SharedOutcome outcome;
    // A finished accumulator supplies its full outcome; otherwise the partial result is cut with
    // an error that is OutputObserved once the decoder saw output, PossiblyAccepted before that.
    if (accumulator.finished()) {
      outcome = accumulator.outcome(attempt);
    } else {
      osk::Error error = osk::make_error(kind,
                                         observer_over_limit ? "the stream observer exceeded its limits"
                                                             : "the stream observer raised an exception",
                                         output_observed ? RetrySafety::OutputObserved : RetrySafety::PossiblyAccepted);
      error.attempt = attempt;
      outcome = std::make_shared<const osk::Outcome>(std::in_place_index<1>, accumulator.cut(std::move(error)));
    }
    // A limit breach carries no cause because nothing was thrown; a sink failure carries the
    // sink's own exception.
    if (observer_over_limit)
      throw ProviderObserverError("provider stream observer exceeded its limits", std::move(outcome), nullptr, kind);
    throw ProviderObserverError("provider stream observer raised an exception", std::move(outcome), observer_cause,
                                kind);
  }

  // Stamps the attempt evidence so every early failure of run reports how far the attempts got.
  osk::SharedOutcome fail(osk::Error error) {
    error.attempt = attempt;
    return failure_outcome(std::move(error));
  }
};

// One bucket per executor, so every dispatch through it draws on the same retry budget.
SchemaExecutor::SchemaExecutor(osk::runtime::Options options)
    : options_(std::move(options)), bucket_(options_.retry_tokens, options_.retry_tokens_per_second) {}

// Stops the shared transport only if a dispatch ever created it.
SchemaExecutor::~SchemaExecutor() {
  if (client_) client_->stop();
}

// Built once under client_mu_ and shared by every later dispatch; a zero or negative
// default_timeout falls back to a 30000 ms inactivity timeout.
std::shared_ptr<tr::HttpClient> SchemaExecutor::client() {
  std::lock_guard lock(client_mu_);
  if (!client_) {
    tr::ClientOptions o;
    o.transport = options_.transport;
    o.http_version = options_.http_version;
    o.ca_file = options_.ca_file;
    o.inactivity_timeout = options_.default_timeout.count() > 0 ? options_.default_timeout
                                                                : std::chrono::milliseconds(30000);
    o.queued_body_chunks = options_.limits.queued_body_chunks;
    o.queued_body_bytes = options_.limits.queued_body_bytes;
    client_ = std::make_shared<tr::HttpClient>(std::move(o));
  }
  return client_;
}

// Runs attempts until a 2xx head arrives or a failure is final, then decodes that single response
// into the accumulator's outcome.
asio::awaitable<osk::SharedOutcome> SchemaExecutor::run(const PreparedProviderRequest& request) {
  // Bounds the dispatches of this provider in flight.
  struct Slot {
    std::atomic<std::uint64_t>& n;
    ~Slot() { n.fetch_sub(1); }
  };
  // fetch_add returns the prior count, so with max_operations 4 a call finding 4 in flight is
  // refused and undoes its own increment by hand; Slot exists only past the check, and its
  // destructor releases the count on every later exit.
  if (in_flight_.fetch_add(1) >= options_.limits.max_operations) {
    in_flight_.fetch_sub(1);
    co_return failure_outcome(osk::make_error(ErrorKind::ResourceLimit, "too many provider dispatches in flight"));
  }
  Slot slot{in_flight_};

  Call call(request, options_);
  const osk::runtime::RetryPolicy policy =
      request.retry() ? osk::runtime::normalized(*request.retry()) : osk::runtime::RetryPolicy{};
  const auto& deadline = request.deadline();
  const auto& token = request.cancel_token();
  std::shared_ptr<tr::HttpClient> http = client();
  // The furthest safety reached across all attempts so far; it only moves up.
  RetrySafety furthest = RetrySafety::NotSent;
  std::optional<tr::Response> response;

  for (std::uint32_t k = 1;; ++k) {
    response.reset();
    // Cancellation and the deadline are checked before every attempt, the first included, and the
    // failure reports the furthest safety already reached.
    if (token && token->is_cancelled())
      co_return call.fail(osk::make_error(ErrorKind::Cancelled, "request was cancelled", furthest));
    if (deadline && *deadline <= Clock::now())
      co_return call.fail(osk::make_error(ErrorKind::DeadlineExceeded, "request deadline passed", furthest));

    tr::Request req = attempt_request(request);
    call.attempt.attempts = k;
    call.attempt.request_body_bytes = static_cast<std::int64_t>(request.wire().body.size());

    osk::Error error;
    try {
      // Only TransportFailure is caught; any other exception from open leaves run.
      auto op = http->open(std::move(req));
      tr::Response opened = co_await std::move(op);
      response.emplace(std::move(opened));
    } catch (const tr::TransportFailure& failure) {
      error = osk::runtime::transport_error(failure, call.secret_views);
      // A failure at any stage past NotSent means the request may have been received.
      if (failure.safety() != tr::Safety::NotSent) call.attempt.request_may_have_left = true;
    }

    if (response) {
      call.attempt.request_may_have_left = true;
      call.attempt.response_head_seen = true;
      const long status = response->status();
      if (status >= 200 && status < 300) break;  // decoded below; never retried once Begin went out
      std::string body;
      try {
        auto op = response->read_all();
        std::string read = co_await std::move(op);
        body = std::move(read);
      } catch (const tr::TransportFailure&) {
        // The status decides; a lost error body only loses the vendor text.
      }
      // For a non-2xx status, the status, its body if read and the server's retry-after hint
      // become the error that decides retrying.
      error = osk::runtime::http_error(*options_.policy, std::string(request.family()), status, body,
                                       osk::runtime::retry_after_ms(response->head(), std::chrono::system_clock::now()),
                                       call.secret_views);
      response.reset();
    }
    // Folds this attempt into furthest and reports furthest: if attempt 1 was PossiblyAccepted (2)
    // and attempt 2 NotSent (0), the error still says PossiblyAccepted, so retry decisions never
    // forget an earlier send.
    if (reach(error.retry_safety) > reach(furthest)) furthest = error.retry_safety;
    error.retry_safety = furthest;

    const std::optional<std::chrono::milliseconds> pause = retry_pause(error, policy, k, request);
    if (!pause) co_return call.fail(std::move(error));
    // After the wait, the loop's top rechecks cancellation and the deadline before sending again.
    co_await wait_unless_cancelled(*pause, token);
  }

  // A 2xx head: decode the body into events.
  auto op = decode(call, *response);
  co_await std::move(op);
  co_return call.accumulator.outcome(call.attempt);
}

// Builds a fresh transport request per attempt: wire headers first, then content-type and an
// accept header matching the mode; the key goes into credentials, apart from headers, only when
// one is set.
tr::Request SchemaExecutor::attempt_request(const PreparedProviderRequest& request) const {
  const ProviderWireRequest& wire = request.wire();
  const bool stream = request.mode() == ProviderMode::Stream;
  tr::Request req;
  req.url = wire.url;
  for (const auto& [name, value] : wire.headers) req.headers.push_back({name, value});
  req.headers.push_back({"content-type", "application/json"});
  req.headers.push_back({"accept", stream ? "text/event-stream" : "application/json"});
  if (!options_.api_key.empty()) {
    switch (wire.credential) {
      case ProviderCredential::Bearer: {
        std::string value;
        // 7 is the length of "Bearer ", so a 40-character key reserves 47 and the appends never
        // grow the buffer.
        value.reserve(7 + options_.api_key.size());  // one buffer, wiped below
        value += "Bearer ";
        value += options_.api_key.reveal();
        req.credentials.push_back({"authorization", support::SecretString(value)});
        support::wipe(value);
        break;
      }
      case ProviderCredential::XApiKey: req.credentials.push_back({"x-api-key", options_.api_key}); break;
      case ProviderCredential::XGoogApiKey: req.credentials.push_back({"x-goog-api-key", options_.api_key}); break;
      case ProviderCredential::None: break;
    }
  }
  req.body = wire.body;
  // The request's deadline and cancel token, plus the configured body caps, bind each attempt at
  // the transport.
  req.deadline = request.deadline();
  req.max_body_bytes = options_.limits.max_response_bytes;
  req.max_error_body_bytes = options_.limits.max_error_bytes;
  req.cancel = transport_cancel_registration(request.cancel_token());
  return req;
}

std::optional<std::chrono::milliseconds> SchemaExecutor::retry_pause(const osk::Error& error,
                                                                     const osk::runtime::RetryPolicy& policy,
                                                                     std::uint32_t attempt,
                                                                     const PreparedProviderRequest& request) {
  // A disabled policy allows one attempt, so the first failure is final; with max_attempts 3,
  // attempt 3 returns nullopt.
  const std::uint32_t max_attempts = policy.enabled ? policy.max_attempts : 1;
  const auto& token = request.cancel_token();
  // Retry only what cannot have been answered twice, unless allowed.
  const RetrySafety furthest = error.retry_safety;
  const bool safe = furthest == RetrySafety::NotSent || furthest == RetrySafety::RejectedBeforeOutput ||
                    (furthest == RetrySafety::PossiblyAccepted && policy.allow_duplicate_billing_risk);
  // Needs attempts left, a Transient class, a safe reach and no cancellation; any miss ends the
  // retries.
  if (attempt >= max_attempts || error.retry_class != RetryClass::Transient || !safe ||
      (token && token->is_cancelled()))
    return std::nullopt;
  Backoff backoff;
  backoff.initial = policy.base_delay;
  backoff.max = policy.max_delay;
  backoff.jitter = Backoff::Jitter::Full;
  // The full-jitter backoff for this attempt is weighed against the server's retry-after hint and
  // the deadline; a null result stops the retries.
  const auto delay = server_paced_delay(backoff_delay(backoff, attempt), error.retry_after_ms, request.deadline());
  if (!delay) return std::nullopt;
  // The bucket is asked last, so a retry refused for any other reason spends no token.
  if (!bucket_.take()) return std::nullopt;
  return delay;
}

// Fresh per decode: a new random generation, and a native context naming family, model and, when
// the request was admitted with a descriptor, its id and revision, marked replay-eligible.
DecoderOptions SchemaExecutor::decoder_options(const Call& call) const {
  const PreparedProviderRequest& request = call.request;
  DecoderOptions decoding;
  decoding.family = std::string(request.family());
  decoding.generation = random_generation();
  auto context = std::make_shared<osk::NativeContext>();
  osk::NativeContext::family_from_name(decoding.family, context->family);
  context->model = std::string(request.model());
  if (const auto* descriptor = request.admitted_descriptor()) {
    context->descriptor_id = descriptor->id;
    context->descriptor_revision = descriptor->revision;
  }
  context->replay_eligible = true;
  decoding.native_context = std::move(context);
  decoding.policy = options_.policy;
  decoding.secrets = call.secrets;
  decoding.json_limits = {options_.limits.max_response_bytes, options_.limits.semantic.max_json_depth};
  decoding.limits = options_.limits.semantic;
  return decoding;
}

asio::awaitable<void> SchemaExecutor::decode(Call& call, tr::Response& resp) {
  const std::string family(call.request.family());
  const bool stream = call.request.mode() == ProviderMode::Stream;
  const long status = resp.status();
  // Every decoded event goes through call.deliver; the lambda captures call by reference, so the
  // decoder must not outlive this coroutine.
  auto decoder = make_response_decoder(decoder_options(call), [&call](const osk::Event& event) { call.deliver(event); });

  // A transport failure after the head: a cut connection is a truncated
  // response; everything else keeps its kind.
  auto body_failure = [&](const tr::TransportFailure& failure) {
    osk::Error error = osk::runtime::transport_error(failure, call.secret_views);
    // Only a cut connection (FailureKind::Transport) becomes Truncated with a fresh safe message;
    // any other failure kind keeps its own.
    if (failure.kind() == tr::FailureKind::Transport) {
      error.kind = ErrorKind::Truncated;
      error.safe_message = osk::runtime::safe_message(ErrorKind::Truncated, "", call.secret_views);
    }
    error.attempt = call.attempt;
    decoder->fail(std::move(error));
  };

  try {
    decoder->begin();
    // Non-stream mode makes one read of the whole body; decode and finish happen only if that read
    // succeeded, since a failed read has already failed the decoder.
    if (!stream) {
      std::string body;
      bool read = false;
      try {
        auto op = resp.read_all();
        std::string all = co_await std::move(op);
        body = std::move(all);
        read = true;
      } catch (const tr::TransportFailure& failure) {
        body_failure(failure);
      }
      if (read) {
        decoder->decode_body(body);
        decoder->finish(call.evidence(status, resp.stats().body_bytes));
      }
    } else {
      tr::SseParser parser(options_.limits.sse, sse_terminal_predicate(family));
      std::vector<tr::SseEvent> events;
      // The loop ends when the decoder ends, the body ends (null chunk) or a read fails.
      while (!decoder->ended()) {
        std::optional<std::string> chunk;
        bool read = false;
        try {
          auto op = resp.next_chunk();
          std::optional<std::string> next = co_await std::move(op);
          chunk = std::move(next);
          read = true;
        } catch (const tr::TransportFailure& failure) {
          body_failure(failure);
        }
        if (!read) break;
        // A null chunk is the end of the body; finish is called there whether or not the terminal
        // event arrived.
        if (!chunk) {
          parser.finish();
          decoder->finish(call.evidence(status, resp.stats().body_bytes));
          break;
        }
        events.clear();
        const tr::SseStatus parsed = parser.feed(*chunk, events);
        // Events parsed from this chunk are decoded in order; once the decoder ends, the rest are
        // dropped.
        for (const tr::SseEvent& event : events) {
          if (decoder->ended()) break;
          decoder->decode_event(event);
        }
        if (decoder->ended()) break;
        // Events parsed before a limit was hit are decoded first; only then does the stream fail
        // as ResourceLimit with OutputObserved.
        if (parsed != tr::SseStatus::Ok) {
          osk::Error error = osk::make_error(
              ErrorKind::ResourceLimit, std::string("the event stream exceeds its limits (") + tr::to_string(parsed) + ")",
              RetrySafety::OutputObserved);
          error.attempt = call.attempt;
          decoder->fail(std::move(error));
        } else if (decoder->complete()) {
          // Nothing after the terminal event matters; do not wait for the close.
          decoder->finish(call.evidence(status, resp.stats().body_bytes));
        }
      }
    }
  } catch (const ObserverAbort&) {
    // The response is cancelled before the observer error is raised, so nothing more of the body
    // is read.
    resp.cancel();
    call.raise_observer_error(decoder->output_observed());
  }
}

// Null when workers is 0; otherwise one pool, made under client_mu_ on first use and registered
// with the shutdown registry.
std::shared_ptr<support::WorkerPool> SchemaExecutor::workers() {
  if (options_.workers == 0) return nullptr;
  std::lock_guard lock(client_mu_);
  if (!workers_) {
    workers_ = std::make_shared<support::WorkerPool>(options_.workers);
    support::shutdown_registry::add(workers_);
  }
  return workers_;
}

// The blocking entry point runs the dispatch on the worker pool and waits for its future, or runs
// it on the calling thread when there are no workers; on_interrupt is passed to the wait on both
// paths.
osk::SharedOutcome SchemaExecutor::execute(const PreparedProviderRequest& request) {
  // The host's interrupt cancels the dispatch through the token it watches.
  std::shared_ptr<CancelToken> token = request.cancel_token();
  const std::function<void()> on_interrupt = cancel_on_interrupt(token);
  if (auto pool = workers()) {
    // A stopped pool yields a Cancelled outcome instead of spawning.
    if (pool->stopped())
      return failure_outcome(osk::make_error(ErrorKind::Cancelled, "the provider's workers have stopped"));
    std::promise<osk::SharedOutcome> done;
    std::future<osk::SharedOutcome> result = done.get_future();
    auto op = run(request);
    // The completion handler moves run's outcome or exception into the promise; result.get()
    // rethrows that exception in the caller.
    asio::co_spawn(pool->executor(), std::move(op), [&done](std::exception_ptr e, osk::SharedOutcome outcome) {
      if (e)
        done.set_exception(e);
      else
        done.set_value(std::move(outcome));
    });
    support::blocking_region unlocked;
    support::wait_interruptibly([&result] { result.wait(); },
                                [&result](std::chrono::milliseconds slice) {
                                  return result.wait_for(slice) == std::future_status::ready;
                                },
                                on_interrupt);
    return result.get();
  }
  // Without workers the calling thread, which waits anyway, does the work
  // (the resolver and the observers may need the interpreter lock).
  return support::run_to_completion(run(request), "provider dispatch", on_interrupt);
}

// Awaits run on the caller's executor; neither the worker pool nor the interrupt hook is involved.
asio::awaitable<osk::SharedOutcome> SchemaExecutor::execute_async(const PreparedProviderRequest& request) {
  auto op = run(request);
  osk::SharedOutcome outcome = co_await std::move(op);
  co_return outcome;
}

}  // namespace tarnel::llm::detail
