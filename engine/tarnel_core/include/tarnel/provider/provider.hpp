// Providers: the requests a provider turns into single-use prepared requests,
// and the dispatch of those prepared requests to a model service.
//
// A prepared request carries everything needed to send it (wire form,
// deadline, retry policy, cancel token, observer and the executor that talks
// to the service), so any provider can dispatch any prepared request and
// decorators can wrap the executor without knowing the provider.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "osk/descriptor/descriptor.hpp"
#include "osk/events.hpp"
#include "osk/model.hpp"
#include "osk/retry_policy.hpp"
#include "tarnel/chat/chat.hpp"
#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/provider/provider_options.hpp"

namespace tarnel {

// One call's worth of input for a provider. Copies share the cancel token and
// the observer; the deadline is absolute, so every copy keeps the same one.
struct ProviderRequest {
  ProviderMode mode = ProviderMode::Collect;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::optional<osk::runtime::RetryPolicy> retry;
  std::shared_ptr<CancelToken> cancel_token;
  osk::EventSink on_event;
  ProviderObserverLimits observer_limits;

  std::string model;
  std::vector<ChatTool> tools;
  // Definitions of tools the conversation's calls name that the request does
  // not offer (a model node that calls without tools, after a tool round). A
  // family whose vendor wants every tool a conversation uses declared takes
  // its declarations from here; nothing here is offered or counted as a tool
  // of the request.
  std::vector<ChatTool> known_tools;
  ProviderControls controls;

 private:
  friend const std::vector<osk::Message>& provider_request_messages(const ProviderRequest& request) noexcept;
  friend void set_provider_request_messages(ProviderRequest& request, std::vector<osk::Message> messages);
  std::vector<osk::Message> messages_;
};

const std::vector<osk::Message>& provider_request_messages(const ProviderRequest& request) noexcept;
void set_provider_request_messages(ProviderRequest& request, std::vector<osk::Message> messages);

class Provider;

ProviderRequest make_provider_request(const Provider& provider, std::string model, std::vector<osk::Message> messages,
                                      std::vector<ChatTool> tools, ProviderControls controls, ProviderMode mode);

// How the executor authenticates a request. The secret itself never enters a
// prepared request: the executor that owns it adds the header when sending.
enum class ProviderCredential : std::uint8_t { None, Bearer, XApiKey, XGoogApiKey };

// The wire form of an admitted request.
struct ProviderWireRequest {
  std::string url;
  // Descriptor and family headers; never credentials or framing headers.
  std::vector<std::pair<std::string, std::string>> headers;
  ProviderCredential credential = ProviderCredential::None;
  std::string body;  // compact JSON
};

class PreparedProviderRequest;

// Sends admitted requests to a service. Shared by the prepared requests of
// one provider; must be safe to call from several threads at once.
class ProviderExecutor {
 public:
  virtual ~ProviderExecutor() = default;
  // Called only for a valid, uncancelled request whose deadline has not
  // passed. Provider-side failures are failure outcomes; a failing observer
  // throws ProviderObserverError.
  virtual osk::SharedOutcome execute(const PreparedProviderRequest& request) = 0;
  // The same, awaitable on the caller's executor. By default runs execute()
  // there, blocking that thread.
  virtual asio::awaitable<osk::SharedOutcome> execute_async(const PreparedProviderRequest& request);
};

// The admitted (or refused) form of one request, dispatched at most once.
class PreparedProviderRequest {
 public:
  // What a provider fills in when it admits a request.
  struct Admission {
    std::string family;
    std::string model;
    ProviderWireRequest wire;
    std::optional<std::uint64_t> max_output_tokens;
    bool requires_native_custody = false;
    std::shared_ptr<const osk::descriptor::ValidatedDescriptor> descriptor;
    std::shared_ptr<ProviderExecutor> executor;
  };

  // Takes the mode, deadline, retry policy, cancel token, observer and
  // observer limits from `request`.
  static PreparedProviderRequest admitted(Admission admission, const ProviderRequest& request);
  // An invalid request: dispatching it returns `error` as a failure, with no
  // I/O. `descriptor` may be null.
  static PreparedProviderRequest refused(std::string family, std::string model, const ProviderRequest& request,
                                         osk::Error error,
                                         std::shared_ptr<const osk::descriptor::ValidatedDescriptor> descriptor = {});

  PreparedProviderRequest(PreparedProviderRequest&&) noexcept = default;
  PreparedProviderRequest& operator=(PreparedProviderRequest&&) noexcept = default;
  PreparedProviderRequest(const PreparedProviderRequest&) = delete;
  PreparedProviderRequest& operator=(const PreparedProviderRequest&) = delete;
  ~PreparedProviderRequest() = default;

  bool valid() const noexcept { return !error_ && executor_ != nullptr; }
  const osk::Error* error() const noexcept { return error_ ? &*error_ : nullptr; }
  std::string_view family() const noexcept { return family_; }
  std::string_view model() const noexcept { return model_; }
  // Sensitive: the body as it will be sent. Never holds credentials.
  std::string_view encoded_body() const noexcept { return wire_.body; }
  ProviderMode mode() const noexcept { return mode_; }
  bool is_cancelled() const noexcept { return cancel_token_ && cancel_token_->is_cancelled(); }
  std::optional<std::uint64_t> max_output_tokens() const noexcept { return max_output_tokens_; }
  // True when the request replays native-only data (signed thinking,
  // encrypted reasoning, thought signatures) that must stay in custody.
  bool requires_native_custody() const noexcept { return requires_native_custody_; }
  const osk::descriptor::ValidatedDescriptor* admitted_descriptor() const noexcept { return descriptor_.get(); }

  // What executors read.
  const ProviderWireRequest& wire() const noexcept { return wire_; }
  const std::optional<std::chrono::steady_clock::time_point>& deadline() const noexcept { return deadline_; }
  const std::optional<osk::runtime::RetryPolicy>& retry() const noexcept { return retry_; }
  const std::shared_ptr<CancelToken>& cancel_token() const noexcept { return cancel_token_; }
  const osk::EventSink& on_event() const noexcept { return on_event_; }
  const ProviderObserverLimits& observer_limits() const noexcept { return observer_limits_; }
  const std::shared_ptr<ProviderExecutor>& executor() const noexcept { return executor_; }

  // Decorators (tracing) replace the executor of an admitted request with
  // one that wraps it. Ignored for a refused request.
  void wrap_executor(std::shared_ptr<ProviderExecutor> executor);
  // Decorators (tracing) also watch the events: a tap sees every event
  // before the observer, is not counted against the observer limits and
  // must not throw. Taps added later run after earlier ones.
  void add_tap(osk::EventSink tap);
  const osk::EventSink& tap() const noexcept { return tap_; }

 private:
  friend class Provider;  // a synchronous dispatch gives the request a cancel token of its own
  PreparedProviderRequest() = default;
  void take_context(const ProviderRequest& request);

  std::optional<osk::Error> error_;
  std::string family_;
  std::string model_;
  ProviderWireRequest wire_;
  ProviderMode mode_ = ProviderMode::Collect;
  std::optional<std::uint64_t> max_output_tokens_;
  bool requires_native_custody_ = false;
  std::shared_ptr<const osk::descriptor::ValidatedDescriptor> descriptor_;
  std::shared_ptr<ProviderExecutor> executor_;

  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::optional<osk::runtime::RetryPolicy> retry_;
  std::shared_ptr<CancelToken> cancel_token_;
  osk::EventSink on_event_;
  osk::EventSink tap_;
  ProviderObserverLimits observer_limits_;
};

// The provider interface. Implementations admit and encode requests in
// prepare(); dispatch and invoke are the same for every provider.
class Provider {
 public:
  Provider() = default;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;
  virtual ~Provider() = default;

  virtual std::string get_name() const = 0;
  // Valid while the provider lives.
  virtual std::string_view family() const = 0;
  // Admission and encoding only: no I/O. Refusal is an invalid prepared
  // request, not an exception.
  virtual PreparedProviderRequest prepare(ProviderRequest request) = 0;

  // Sends a prepared request once. An invalid, cancelled or expired request
  // gives its failure without any I/O.
  osk::SharedOutcome dispatch(PreparedProviderRequest prepared);
  osk::SharedOutcome invoke(ProviderRequest request);
  // dispatch() for coroutines (graph nodes): same checks and outcomes.
  static asio::awaitable<osk::SharedOutcome> dispatch_async(PreparedProviderRequest prepared);

  // Hex SHA-256 over family, model, descriptor id and revision, and body.
  static std::string request_digest(const PreparedProviderRequest& prepared);
  // Body bytes plus the output cap (saturating); nullopt without a cap.
  static std::optional<std::uint64_t> conservative_token_upper_bound(const PreparedProviderRequest& prepared);
};

// A failure outcome with no partial output.
osk::SharedOutcome failure_outcome(osk::Error error);

}  // namespace tarnel
