// The provider base: dispatch rules, request digests and token bounds.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "tarnel/provider/provider.hpp"

namespace tarnel {
namespace {

// Stands in for a real transport: it counts how often it is reached and answers with the request's
// model name as assistant text, so a test can tell both whether dispatch reached it and which
// request did.
class CountingExecutor : public ProviderExecutor {
 public:
  // Builds a successful outcome holding one assistant message; for a request whose model is "m1"
  // the outcome text is "m1".
  osk::SharedOutcome execute(const PreparedProviderRequest& request) override {
    ++calls;
    osk::Completion completion;
    completion.messages.push_back(osk::Message{"", osk::Role::Assistant, {osk::Text{std::string(request.model())}}});
    return std::make_shared<const osk::Outcome>(std::move(completion));
  }
  // Atomic so the count stays well defined should an executor run off the test thread; tests read
  // it after invoke or dispatch to prove the executor was or was not reached.
  std::atomic<int> calls{0};
};

// Admits everything with a fixed body; refuses models named "refused".
class FixedProvider : public Provider {
 public:
  // The executor may be null, as in request_for, where the provider only serves
  // make_provider_request and never dispatches.
  explicit FixedProvider(std::shared_ptr<ProviderExecutor> executor) : executor_(std::move(executor)) {}
  std::string get_name() const override { return "fixed"; }
  std::string_view family() const override { return "test.family"; }
  // Model "refused" yields a refused request carrying an InvalidRequest error; any other model is
  // admitted with the fixed body, the caller's output cap and this provider's executor.
  PreparedProviderRequest prepare(ProviderRequest request) override {
    if (request.model == "refused") {
      osk::Error error;
      error.kind = osk::ErrorKind::InvalidRequest;
      error.safe_message = "refused";
      return PreparedProviderRequest::refused("test.family", request.model, request, error);
    }
    PreparedProviderRequest::Admission admission;
    admission.family = "test.family";
    admission.model = request.model;
    admission.wire.body = body;
    // Copied as given, so a request with no cap leaves the admission without one, which is the
    // nullopt case of the token bound test.
    admission.max_output_tokens = request.controls.max_output_tokens;
    admission.executor = executor_;
    return PreparedProviderRequest::admitted(std::move(admission), request);
  }
  // Public so a test can change the wire body between two prepare calls and watch the digest
  // change.
  std::string body = R"({"model":"m"})";

 private:
  std::shared_ptr<ProviderExecutor> executor_;
};

// A collect-mode request with no messages, tools or controls for the given model.
ProviderRequest request_for(std::string model) {
  return make_provider_request(FixedProvider(nullptr), std::move(model), {}, {}, {}, ProviderMode::Collect);
}

// A copy: callers pass temporaries whose outcome dies at the end of the call.
osk::Failure failure_of(const osk::SharedOutcome& outcome) {
  // Index 1 of the outcome variant is the Failure and index 0 the success; these checks are
  // non-fatal, and std::get below throws bad_variant_access if the outcome is not a Failure.
  EXPECT_TRUE(outcome);
  EXPECT_EQ(outcome->index(), 1u);
  return std::get<osk::Failure>(*outcome);
}

TEST(Provider, DispatchSendsAdmittedRequestsThroughTheirExecutor) {
  auto executor = std::make_shared<CountingExecutor>();
  FixedProvider provider(executor);
  auto outcome = provider.invoke(request_for("m1"));
  // Fatal, so outcome_text is never read from a failed outcome.
  ASSERT_EQ(outcome->index(), 0u);
  EXPECT_EQ(osk::outcome_text(*outcome), "m1");
  EXPECT_EQ(executor->calls, 1);
}

// Each case must fail before the executor runs, and the failure must say the request was not sent,
// so a retry cannot repeat a delivery.
TEST(Provider, RequestsThatMustNotBeSentFailWithoutReachingTheExecutor) {
  struct Case {
    const char* name;
    void (*setup)(ProviderRequest&);
    std::string model;
    osk::ErrorKind kind;
  };
  const Case cases[] = {
      {"refused", [](ProviderRequest&) {}, "refused", osk::ErrorKind::InvalidRequest},
      {"cancelled",
       [](ProviderRequest& r) {
         r.cancel_token = std::make_shared<graph::CancelToken>();
         r.cancel_token->cancel();
       },
       "m", osk::ErrorKind::Cancelled},
      {"expired", [](ProviderRequest& r) { r.deadline = std::chrono::steady_clock::now(); }, "m",
       osk::ErrorKind::DeadlineExceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto executor = std::make_shared<CountingExecutor>();
    FixedProvider provider(executor);
    ProviderRequest request = request_for(c.model);
    c.setup(request);
    const osk::Failure failure = failure_of(provider.invoke(std::move(request)));
    EXPECT_EQ(failure.error.kind, c.kind);
    EXPECT_EQ(failure.error.retry_safety, osk::RetrySafety::NotSent);
    EXPECT_EQ(executor->calls, 0);
  }
}

TEST(Provider, PreparedRequestCarriesTheDispatchContext) {
  FixedProvider provider(std::make_shared<CountingExecutor>());
  ProviderRequest request = request_for("m");
  request.mode = ProviderMode::Stream;
  request.cancel_token = std::make_shared<graph::CancelToken>();
  request.retry = osk::runtime::RetryPolicy{};
  request.retry->max_attempts = 7;
  request.observer_limits.max_events = 3;
  int seen = 0;
  request.on_event = [&seen](const osk::Event&) { ++seen; };
  PreparedProviderRequest prepared = provider.prepare(request);
  // The expected values are copied from the request, so the prepared request keeps the mode, retry
  // policy, observer limits and event callback it was built from.
  EXPECT_TRUE(prepared.valid());
  EXPECT_EQ(prepared.mode(), ProviderMode::Stream);
  EXPECT_EQ(prepared.cancel_token(), request.cancel_token);
  EXPECT_EQ(prepared.retry()->max_attempts, 7u);
  EXPECT_EQ(prepared.observer_limits().max_events, 3u);
  prepared.on_event()(osk::Event{osk::Begin{}});
  EXPECT_EQ(seen, 1);
  EXPECT_FALSE(prepared.is_cancelled());
  // Cancelling after prepare still shows on the prepared request: it holds the same token, not a
  // snapshot of its state.
  request.cancel_token->cancel();
  EXPECT_TRUE(prepared.is_cancelled());
}

// The outer executor must take the admitted request's call in place of the inner one, while
// wrapping a refused request leaves it refused and its dispatch reaches neither executor.
TEST(Provider, WrappingReplacesTheExecutorOfAdmittedRequestsOnly) {
  auto inner = std::make_shared<CountingExecutor>();
  auto outer = std::make_shared<CountingExecutor>();
  FixedProvider provider(inner);
  PreparedProviderRequest admitted = provider.prepare(request_for("m"));
  admitted.wrap_executor(outer);
  provider.dispatch(std::move(admitted));
  PreparedProviderRequest refused = provider.prepare(request_for("refused"));
  refused.wrap_executor(outer);
  EXPECT_FALSE(refused.valid());
  provider.dispatch(std::move(refused));
  EXPECT_EQ(inner->calls, 0);
  // One call on outer is the admitted request's; the refused dispatch added none.
  EXPECT_EQ(outer->calls, 1);
}

// The digest must be 64 lowercase hex characters, equal for equal requests, and different when
// either the model or the wire body changes.
TEST(Provider, RequestDigestCoversFamilyModelDescriptorAndBody) {
  FixedProvider provider(std::make_shared<CountingExecutor>());
  const std::string a = Provider::request_digest(provider.prepare(request_for("m")));
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(a, Provider::request_digest(provider.prepare(request_for("m"))));
  EXPECT_NE(a, Provider::request_digest(provider.prepare(request_for("n"))));
  provider.body = R"({"model":"x"})";
  EXPECT_NE(a, Provider::request_digest(provider.prepare(request_for("m"))));
}

// No cap gives no bound; with a cap the bound is body bytes plus the cap, e.g. a cap of 100 gives
// body.size() + 100; a cap of max minus one plus the body's bytes would overflow, so the bound
// saturates at the largest uint64.
TEST(Provider, TokenUpperBoundIsBodyBytesPlusTheOutputCap) {
  FixedProvider provider(std::make_shared<CountingExecutor>());
  ProviderRequest request = request_for("m");
  EXPECT_EQ(Provider::conservative_token_upper_bound(provider.prepare(request)), std::nullopt);
  request.controls.max_output_tokens = 100;
  EXPECT_EQ(Provider::conservative_token_upper_bound(provider.prepare(request)), provider.body.size() + 100);
  request.controls.max_output_tokens = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(Provider::conservative_token_upper_bound(provider.prepare(request)),
            std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace tarnel
