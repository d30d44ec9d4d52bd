/*
 * Builds provider requests, turns them into prepared requests that are either admitted or refused,
 * and dispatches them. Both factories first copy the request's context (mode, deadline, retry,
 * cancel token, event sink, observer limits) and then add either the admission results or an
 * error. dispatch and dispatch_async run refusal first and return a failure outcome rather than
 * calling the executor when a request must not be sent. The request digest and the token upper
 * bound are derived from the same prepared fields, family, model, descriptor and encoded body.
 */
#include "tarnel/provider/provider.hpp"

#include <limits>

#include "tarnel/support/digest.hpp"

namespace tarnel {

const std::vector<osk::Message>& provider_request_messages(const ProviderRequest& request) noexcept {
  return request.messages_;
}

void set_provider_request_messages(ProviderRequest& request, std::vector<osk::Message> messages) {
  request.messages_ = std::move(messages);
}

ProviderRequest make_provider_request(const Provider& /*provider*/, std::string model,
                                      std::vector<osk::Message> messages, std::vector<ChatTool> tools,
                                      ProviderControls controls, ProviderMode mode) {
  ProviderRequest request;
  request.mode = mode;
  request.model = std::move(model);
  request.tools = std::move(tools);
  request.controls = std::move(controls);
  set_provider_request_messages(request, std::move(messages));
  return request;
}

// Shared by both factories, so a refused request keeps the caller's deadline, cancel token and
// event sink too.
void PreparedProviderRequest::take_context(const ProviderRequest& request) {
  mode_ = request.mode;
  deadline_ = request.deadline;
  retry_ = request.retry;
  cancel_token_ = request.cancel_token;
  on_event_ = request.on_event;
  observer_limits_ = request.observer_limits;
}

PreparedProviderRequest PreparedProviderRequest::admitted(Admission admission, const ProviderRequest& request) {
  PreparedProviderRequest prepared;
  prepared.take_context(request);
  prepared.family_ = std::move(admission.family);
  prepared.model_ = std::move(admission.model);
  prepared.wire_ = std::move(admission.wire);
  prepared.max_output_tokens_ = admission.max_output_tokens;
  prepared.requires_native_custody_ = admission.requires_native_custody;
  prepared.descriptor_ = std::move(admission.descriptor);
  prepared.executor_ = std::move(admission.executor);
  return prepared;
}

// A refused request gets the error and no executor; refusal reports that recorded error before any
// other check.
PreparedProviderRequest PreparedProviderRequest::refused(
    std::string family, std::string model, const ProviderRequest& request, osk::Error error,
    std::shared_ptr<const osk::descriptor::ValidatedDescriptor> descriptor) {
  PreparedProviderRequest prepared;
  prepared.take_context(request);
  prepared.family_ = std::move(family);
  prepared.model_ = std::move(model);
  prepared.error_ = std::move(error);
  prepared.descriptor_ = std::move(descriptor);
  return prepared;
}

// Null taps are ignored. A later tap is chained after the earlier ones, so with A then B added
// each event reaches A, then B.
void PreparedProviderRequest::add_tap(osk::EventSink tap) {
  if (!tap) return;
  if (!tap_) {
    tap_ = std::move(tap);
    return;
  }
  tap_ = [first = std::move(tap_), second = std::move(tap)](const osk::Event& event) {
    first(event);
    second(event);
  };
}

// Ignored unless valid() holds and the executor is non-null, so a refused request cannot gain an
// executor this way.
void PreparedProviderRequest::wrap_executor(std::shared_ptr<ProviderExecutor> executor) {
  if (valid() && executor) executor_ = std::move(executor);
}

osk::SharedOutcome failure_outcome(osk::Error error) {
  osk::Failure failure;
  failure.error = std::move(error);
  // Index 1 of osk::Outcome holds the Failure alternative.
  return std::make_shared<const osk::Outcome>(std::in_place_index<1>, std::move(failure));
}

namespace {

// The failure of a request that must not be sent, or null.
osk::SharedOutcome refusal(const PreparedProviderRequest& prepared) {
  // Checks run in order: recorded error, missing executor, cancellation, deadline. A deadline
  // equal to now counts as passed.
  if (const osk::Error* error = prepared.error()) return failure_outcome(*error);
  if (!prepared.valid())
    return failure_outcome(osk::make_error(osk::ErrorKind::Misuse, "prepared request has no executor"));
  if (prepared.is_cancelled())
    return failure_outcome(osk::make_error(osk::ErrorKind::Cancelled, "request was cancelled"));
  if (prepared.deadline() && *prepared.deadline() <= std::chrono::steady_clock::now())
    return failure_outcome(osk::make_error(osk::ErrorKind::DeadlineExceeded, "request deadline passed before sending"));
  return nullptr;
}

}  // namespace

asio::awaitable<osk::SharedOutcome> ProviderExecutor::execute_async(const PreparedProviderRequest& request) {
  co_return execute(request);
}

osk::SharedOutcome Provider::dispatch(PreparedProviderRequest prepared) {
  if (auto refused = refusal(prepared)) return refused;
  // The host's interrupt cancels the dispatch through the token the
  // executor watches (cancel_on_interrupt).
  cancel_on_interrupt(prepared.cancel_token_);
  // Keep the executor alive even if the request is wrapped concurrently.
  std::shared_ptr<ProviderExecutor> executor = prepared.executor();
  return executor->execute(prepared);
}

asio::awaitable<osk::SharedOutcome> Provider::dispatch_async(PreparedProviderRequest prepared) {
  if (auto refused = refusal(prepared)) co_return refused;
  std::shared_ptr<ProviderExecutor> executor = prepared.executor();
  // The default execute_async runs execute synchronously inside the coroutine.
  auto op = executor->execute_async(prepared);
  osk::SharedOutcome outcome = co_await std::move(op);
  co_return outcome;
}

osk::SharedOutcome Provider::invoke(ProviderRequest request) { return dispatch(prepare(std::move(request))); }

namespace {

// Length-prefixed so that no two field lists share an encoding.
void frame(std::string& out, std::string_view field) {
  // For example, "abc" becomes "3:abc"; the pairs ("a","bc") and ("ab","c") encode as "1:a2:bc"
  // and "2:ab1:c", which differ.
  out += std::to_string(field.size());
  out += ':';
  out += field;
}

}  // namespace

std::string Provider::request_digest(const PreparedProviderRequest& prepared) {
  std::string framed;
  frame(framed, prepared.family());
  frame(framed, prepared.model());
  const auto* descriptor = prepared.admitted_descriptor();
  // Without a descriptor, id and revision are framed as two empty fields ("0:" each).
  frame(framed, descriptor ? descriptor->id : std::string_view());
  frame(framed, descriptor ? std::to_string(descriptor->revision) : std::string());
  frame(framed, prepared.encoded_body());
  return support::sha256_hex(framed);
}

// The bound is the encoded body size in bytes plus the output cap, e.g. 1200 + 4096 = 5296. It is
// nullopt without a cap and saturates at the uint64 maximum instead of wrapping.
std::optional<std::uint64_t> Provider::conservative_token_upper_bound(const PreparedProviderRequest& prepared) {
  const auto cap = prepared.max_output_tokens();
  if (!cap) return std::nullopt;
  const std::uint64_t body = prepared.encoded_body().size();
  if (*cap > std::numeric_limits<std::uint64_t>::max() - body) return std::numeric_limits<std::uint64_t>::max();
  return body + *cap;
}

}  // namespace tarnel
