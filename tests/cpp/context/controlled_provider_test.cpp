// The journal of a controlled provider: what it persists before sending,
// which state each way a dispatch can end settles to, and the refusals that
// send nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>

#include "tarnel/context/controlled_provider.hpp"
#include "tarnel/context/turn_assembler.hpp"
#include "tarnel/graph/run.hpp"

namespace tarnel {
namespace {

// Sends nothing: each dispatch runs `reply`, which may look at the journal
// first and returns an outcome or throws.
class ScriptedExecutor : public ProviderExecutor {
 public:
  // Counts the attempt before calling `reply`, so a reply that throws is still counted; `reply`
  // must be set before any dispatch, because calling an empty std::function throws
  // std::bad_function_call.
  osk::SharedOutcome execute(const PreparedProviderRequest&) override {
    ++calls;
    return reply();
  }
  std::function<osk::SharedOutcome()> reply;
  std::atomic<int> calls{0};
};

// Admits every request with a fixed family and a body that embeds the model name, so turns
// assembled for "m" and for "other-model" carry different prepared bodies; every admission hands
// out the one executor given at construction.
class FixedProvider : public Provider {
 public:
  explicit FixedProvider(std::shared_ptr<ProviderExecutor> executor) : executor_(std::move(executor)) {}
  std::string get_name() const override { return "fixed"; }
  std::string_view family() const override { return "test.family"; }
  PreparedProviderRequest prepare(ProviderRequest request) override {
    PreparedProviderRequest::Admission admission;
    admission.family = "test.family";
    admission.model = request.model;
    admission.wire.body = R"({"model":")" + request.model + R"("})";
    admission.max_output_tokens = request.controls.max_output_tokens;
    admission.executor = executor_;
    return PreparedProviderRequest::admitted(std::move(admission), request);
  }

 private:
  std::shared_ptr<ProviderExecutor> executor_;
};

// Builds a successful outcome of one assistant message with an empty id and a single text part;
// the journal settles it as Succeeded.
osk::SharedOutcome completion(std::string text) {
  osk::Completion done;
  done.messages.push_back(osk::Message{"", osk::Role::Assistant, {osk::Text{std::move(text)}}});
  return std::make_shared<const osk::Outcome>(std::move(done));
}

// A RemoteFailure outcome with the given retry safety; the journal prefixes the kind, so the
// default message is kept as "RemoteFailure: upstream said no".
osk::SharedOutcome failure(osk::RetrySafety safety, std::string message = "upstream said no") {
  return failure_outcome(osk::make_error(osk::ErrorKind::RemoteFailure, std::move(message), safety));
}

// Members are initialised in declaration order: `controlled` takes `provider` and `store` when it
// is built, so it must stay declared below both of them.
struct Journal : ::testing::Test {
  std::shared_ptr<ScriptedExecutor> executor = std::make_shared<ScriptedExecutor>();
  std::shared_ptr<FixedProvider> provider = std::make_shared<FixedProvider>(executor);
  std::shared_ptr<InMemoryProviderDispatchReceiptStore> store =
      std::make_shared<InMemoryProviderDispatchReceiptStore>();
  InMemoryContextStore context;
  ContextEpoch epoch = make_epoch();

  static ContextEpoch make_epoch() {
    ContextEpochData data;
    data.feed_id = "feed";
    return ContextEpoch::create(std::move(data));
  }
  ControlledProvider controlled{provider, store, "binding"};

  ProviderRequest request(std::string model = "m") {
    return make_provider_request(*provider, std::move(model), {}, {}, {}, ProviderMode::Collect);
  }
  // Assembles a fresh turn from the shared context store for owner "owner" and the fixture epoch;
  // every dispatch needs its own turn because `prepared` is moved into the call.
  RuntimeTurn turn(std::string model = "m") {
    return RuntimeTurnAssembler(context).assemble(*provider, "owner", epoch, request(std::move(model)));
  }
  // Dispatches `id` to a provider failing with `message`; the error text its
  // outcome receipt keeps.
  std::string journaled_error(const std::string& id, const std::string& message) {
    executor->reply = [message] { return failure(osk::RetrySafety::RejectedBeforeOutput, message); };
    RuntimeTurn t = turn();
    // Rebuilds the dispatch receipt from the same fields the dispatch is given (the id, the
    // "binding" name, the turn receipt id and digest, model "m", Recorded) only to learn its id,
    // which keys the outcome lookup below.
    const std::string receipt_id = ProviderDispatchReceipt::create({id, "binding", t.receipt.id(),
                                                                    t.receipt.normalized_request_digest(), "m",
                                                                    RuntimeGuaranteeProfile::Recorded})
                                       .id();
    controlled.dispatch_prepared(id, t.receipt, std::move(t.prepared));
    auto outcome = store->outcome(id, receipt_id);
    // "(no outcome)" stands for a dispatch that left no outcome receipt, so a comparison with the
    // expected text fails with a readable value.
    return outcome ? outcome->error() : "(no outcome)";
  }
};

// Six endings: a completion settles as Succeeded; NotSent, RejectedBeforeOutput and OutputObserved
// failures settle as Failed; a PossiblyAccepted failure and an executor that throws settle as
// ReconciliationRequired, and the throw also reaches the caller.
TEST_F(Journal, PersistsBeforeSendingAndSettlesEveryEnding) {
  struct Case {
    std::function<osk::SharedOutcome()> reply;
    ProviderDispatchState state;
    bool rethrows;
  };
  const Case cases[] = {
      {[] { return completion("hi"); }, ProviderDispatchState::Succeeded, false},
      {[] { return failure(osk::RetrySafety::NotSent); }, ProviderDispatchState::Failed, false},
      {[] { return failure(osk::RetrySafety::RejectedBeforeOutput); }, ProviderDispatchState::Failed, false},
      {[] { return failure(osk::RetrySafety::OutputObserved); }, ProviderDispatchState::Failed, false},
      {[] { return failure(osk::RetrySafety::PossiblyAccepted); }, ProviderDispatchState::ReconciliationRequired,
       false},
      {[]() -> osk::SharedOutcome { throw std::runtime_error("socket gone"); },
       ProviderDispatchState::ReconciliationRequired, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "d-" + std::to_string(n++);
    // Each case takes a new id, since an id is sent at most once; `c` is captured by reference,
    // which holds because the reply runs inside this iteration.
    executor->reply = [&, id] {
      // The receipt is durable before a byte leaves.
      EXPECT_EQ(store->state(id), ProviderDispatchState::AdmittedPending);
      return c.reply();
    };
    RuntimeTurn t = turn();
    if (c.rethrows) {
      // Only the throwing case lets its exception out; either way the settled state is checked
      // below.
      EXPECT_THROW(controlled.dispatch_prepared(id, t.receipt, std::move(t.prepared)), std::runtime_error);
    } else {
      controlled.dispatch_prepared(id, t.receipt, std::move(t.prepared));
    }
    EXPECT_EQ(store->state(id), c.state) << id;
  }
  // Every case reached the executor exactly once, the throwing one included.
  EXPECT_EQ(executor->calls, 6);
}

// A rejected dispatch keeps the kind-prefixed error text and an empty response digest.
TEST_F(Journal, SettlesWithTheRedactedErrorOrTheReplyDigest) {
  executor->reply = [] { return failure(osk::RetrySafety::RejectedBeforeOutput); };
  RuntimeTurn failed = turn();
  const std::string receipt_id = ProviderDispatchReceipt::create({"f", "binding", failed.receipt.id(),
                                                                  failed.receipt.normalized_request_digest(), "m",
                                                                  RuntimeGuaranteeProfile::Recorded})
                                     .id();
  controlled.dispatch_prepared("f", failed.receipt, std::move(failed.prepared));
  auto outcome = store->outcome("f", receipt_id);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->error(), "RemoteFailure: upstream said no");
  EXPECT_EQ(outcome->response_digest(), "");

  executor->reply = [] { return completion("hi"); };
  RuntimeTurn ok = turn();
  auto a = controlled.dispatch_prepared_async("s", ok.receipt, std::move(ok.prepared));
  (void)a;  // never awaited: nothing is journaled by an unstarted dispatch
  EXPECT_EQ(store->state("s"), ProviderDispatchState::Missing);
}

// The journal keeps at most 512 bytes of error text ("RemoteFailure: " takes
// 15), cut where a character starts.
TEST_F(Journal, KeepsErrorTextCutOnACharacterBoundary) {
  const std::string head = "RemoteFailure: ";
  // With the 15-byte prefix, 497 bytes of message fit in 512: 495 a's plus a 2-byte character end
  // at exactly 497, and 493 plus a 4-byte one likewise; 496 plus a 3-byte one would reach 499, so
  // the cut falls back to 496; a message that is not valid UTF-8 is journaled as a fixed notice
  // instead of its text.
  const std::string a495(495, 'a'), a496(496, 'a'), a497(497, 'a'), a493(493, 'a');
  struct Case {
    std::string message;
    std::string journaled;
  };
  const Case cases[] = {
      {a497, head + a497},                                         // exactly the limit
      {a497 + "b", head + a497},                                   // one byte over
      {a495 + "\u00e9" + "tail", head + a495 + "\u00e9"},          // a 2-byte character ending at the limit
      {a493 + "\U0001F600" + "z", head + a493 + "\U0001F600"},     // a 4-byte one ending at the limit
      {a496 + "\u20ac" + "x", head + a496},                        // a 3-byte one across the limit
      {a497 + "\u00e9", head + a497},                              // a 2-byte one starting past it
      {"bad \xff byte", "error text is not valid UTF-8"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "e-" + std::to_string(n++);
    EXPECT_EQ(journaled_error(id, c.message), c.journaled) << id;
  }
}

// Once an id has settled, even as Failed with NotSent, that id is refused for the same request,
// for another model's request, for a plain dispatch and for refuse_journaled, and only the first
// dispatch reached the executor.
TEST_F(Journal, AnIdIsSentAtMostOnceWhateverItsState) {
  executor->reply = [] { return failure(osk::RetrySafety::NotSent); };
  RuntimeTurn first = turn();
  controlled.dispatch_prepared("once", first.receipt, std::move(first.prepared));
  ASSERT_EQ(store->state("once"), ProviderDispatchState::Failed);
  RuntimeTurn same = turn();
  EXPECT_THROW(controlled.dispatch_prepared("once", same.receipt, std::move(same.prepared)), std::invalid_argument);
  RuntimeTurn other = turn("other-model");
  EXPECT_THROW(controlled.dispatch_prepared("once", other.receipt, std::move(other.prepared)), std::invalid_argument);
  EXPECT_THROW(controlled.dispatch("once", other.receipt, request()), std::invalid_argument);
  EXPECT_THROW(controlled.refuse_journaled("once"), std::invalid_argument);
  EXPECT_EQ(executor->calls, 1);
}

TEST_F(Journal, RefusesWhatItCannotJournalFaithfully) {
  executor->reply = [] { return completion("hi"); };
  RuntimeTurn t = turn();
  RuntimeTurn other = turn("other-model");
  // The prepared request must be the one the receipt describes.
  EXPECT_THROW(controlled.dispatch_prepared("x", other.receipt, std::move(t.prepared)), std::invalid_argument);
  RuntimeTurn again = turn();
  EXPECT_THROW(controlled.dispatch_prepared("", again.receipt, std::move(again.prepared)), std::invalid_argument);
  // The mismatched dispatch was refused before any receipt was written under "x".
  EXPECT_EQ(store->state("x"), ProviderDispatchState::Missing);
  // A null provider or a null store is refused at construction.
  EXPECT_THROW(ControlledProvider(nullptr, store, "b"), std::invalid_argument);
  EXPECT_THROW(ControlledProvider(provider, nullptr, "b"), std::invalid_argument);

  // A store that can journal but not settle is refused up front.
  struct PersistOnly : ProviderDispatchReceiptStore {
    using ProviderDispatchReceiptStore::persist;
    // Only persist is overridden; the using-declaration keeps the base class's other persist
    // overloads visible instead of hidden by this one.
    ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt&) override {
      return ProviderDispatchReceiptPutResult::Stored;
    }
  };
  EXPECT_THROW(ControlledProvider(provider, std::make_shared<PersistOnly>(), "b"), std::invalid_argument);
  // None of the refusals above reached the executor.
  EXPECT_EQ(executor->calls, 0);
}

// A claim of {accumulator, bound} reserves `bound` while the executor runs and releases it once
// the dispatch settles; here the bound is the encoded size of the prepared body.
TEST_F(Journal, ABudgetClaimIsCheckedAndHeldUntilSettled) {
  auto usage = std::make_shared<UsageAccumulator>();
  RuntimeTurn t = turn();
  const std::uint64_t bound = t.prepared.encoded_body().size();
  executor->reply = [&] {
    EXPECT_EQ(usage->authority_snapshot().reserved, bound);
    return completion("hi");
  };
  controlled.dispatch_prepared("c1", t.receipt, std::move(t.prepared), {usage, bound});
  EXPECT_EQ(usage->authority_snapshot().reserved, 0u);

  RuntimeTurn tight = turn();
  // One byte short of the body size, the claim fails before a receipt is written: the call throws
  // graph::SafePointReached, "c2" stays Missing, the executor count stays at the 1 from "c1", and
  // nothing is left reserved.
  EXPECT_THROW(controlled.dispatch_prepared("c2", tight.receipt, std::move(tight.prepared), {usage, bound - 1}),
               graph::SafePointReached);
  EXPECT_EQ(store->state("c2"), ProviderDispatchState::Missing);
  EXPECT_EQ(executor->calls, 1);
  EXPECT_EQ(usage->authority_snapshot().reserved, 0u);
}

// Even a completed reply fails the call with std::runtime_error when the store answers settle with
// Conflict.
TEST_F(Journal, AStoreThatRefusesToSettleFailsTheCall) {
  struct NoSettle : InMemoryProviderDispatchReceiptStore {
    ProviderDispatchOutcomePutResult settle(std::string_view, const ProviderDispatchOutcomeReceipt&) override {
      return ProviderDispatchOutcomePutResult::Conflict;
    }
  };
  ControlledProvider stubborn(provider, std::make_shared<NoSettle>(), "b");
  executor->reply = [] { return completion("hi"); };
  RuntimeTurn t = turn();
  EXPECT_THROW(stubborn.dispatch_prepared("n", t.receipt, std::move(t.prepared)), std::runtime_error);
}

}  // namespace
}  // namespace tarnel
