// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/context/controlled_provider.hpp"

#include <stdexcept>

#include "tarnel/support/run_to_completion.hpp"
#include "record_form.hpp"
#include "tarnel/context/message_codec.hpp"
#include "tarnel/context/turn_assembler.hpp"
#include "tarnel/graph/run.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/utf8.hpp"

namespace tarnel {

namespace {

// Byte bound handed to utf8_prefix when error text is cut for the journal; the "Exception: "
// prefix counts against it.
constexpr std::size_t kMaxJournaledError = 512;

// An exception's text as the journal keeps it: valid UTF-8, bounded.
std::string journal_text(const std::string& text) {
  const std::string_view kept = support::utf8_prefix(text, kMaxJournaledError);
  // If the cut prefix is still not valid UTF-8, a fixed message replaces it, so the journal only
  // ever gets valid text.
  return support::valid_utf8(kept) ? std::string(kept) : std::string("error text is not valid UTF-8");
}

// Rethrows the exception to reach its message. Anything not derived from std::exception gets a
// fixed text.
std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return journal_text(std::string("Exception: ") + e.what());
  } catch (...) {
    return "Exception: unknown error";
  }
}

// How far a failed request got decides whether it may have been acted on.
ProviderDispatchState settled_state(const osk::Outcome& outcome) {
  // A success settles as Succeeded. A failure the provider marks PossiblyAccepted may have been
  // acted on, so it needs reconciliation. Every other failure is Failed.
  const auto* failure = std::get_if<osk::Failure>(&outcome);
  if (!failure) return ProviderDispatchState::Succeeded;
  return failure->error.retry_safety == osk::RetrySafety::PossiblyAccepted ? ProviderDispatchState::ReconciliationRequired
                                                                            : ProviderDispatchState::Failed;
}

// Digests the canonical JSON of the response messages in order, so the same messages give the same
// digest.
std::string response_digest(const osk::Outcome& outcome) {
  json messages = json::array();
  for (const auto& message : osk::outcome_messages(outcome)) messages.push_back(portable_message_to_json(message));
  return context_detail::digest_of(support::dump_canonical(messages));
}

void check_dispatch_id(const std::string& dispatch_id) {
  if (dispatch_id.empty()) throw std::invalid_argument("a journaled dispatch needs a dispatch id");
}

}  // namespace

// The outcome store is found by casting the receipt store, so one object has to implement both
// interfaces.
ControlledProvider::ControlledProvider(std::shared_ptr<Provider> provider,
                                       std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                                       std::string provider_binding_identity, RuntimeGuaranteeProfile guarantee)
    : provider_(std::move(provider)),
      receipts_(std::move(receipts)),
      outcomes_(dynamic_cast<ProviderDispatchOutcomeStore*>(receipts_.get())),
      provider_binding_identity_(std::move(provider_binding_identity)),
      guarantee_(guarantee) {
  if (!provider_) throw std::invalid_argument("a controlled provider needs a provider");
  if (!receipts_) throw std::invalid_argument("a controlled provider needs a dispatch receipt store");
  // A journal that cannot settle would leave every dispatch pending forever.
  if (!outcomes_) throw std::invalid_argument("the dispatch receipt store cannot settle outcomes");
}

// Throws SafePointReached rather than an ordinary error when the claim cannot cover the request's
// token bound, so the run stops here with nothing sent.
void ControlledProvider::refuse_over_budget(const ProviderBudgetClaim& claim, const PreparedProviderRequest& prepared,
                                            const std::string& dispatch_id) {
  if (!fits_token_budget(claim, token_budget_bound(prepared)))
    throw graph::SafePointReached("model token budget reached before dispatch '" + dispatch_id + "'");
}

// Missing and Unavailable both let the dispatch go ahead. Any other state, such as Succeeded,
// Failed or ReconciliationRequired, means the id is already journaled.
void ControlledProvider::refuse_journaled(const std::string& dispatch_id) const {
  check_dispatch_id(dispatch_id);
  const ProviderDispatchState known = receipts_->state(dispatch_id);
  if (known != ProviderDispatchState::Missing && known != ProviderDispatchState::Unavailable)
    throw std::invalid_argument("dispatch '" + dispatch_id + "' is already journaled; it is never sent twice");
}

osk::SharedOutcome ControlledProvider::dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                                ProviderRequest request) {
  refuse_journaled(dispatch_id);
  // The interrupt callback is built before the request is moved into prepare, because it reads the
  // request's cancel token.
  const std::function<void()> on_interrupt = cancel_on_interrupt(request.cancel_token);
  PreparedProviderRequest prepared = provider_->prepare(std::move(request));
  // On this path the digest comes from the prepared request itself, and is not checked against the
  // assembly receipt. The budget claim is default-constructed.
  std::string digest = RuntimeTurnAssembler::normalized_request_digest(prepared);
  return support::run_to_completion(
             journal_and_send(std::move(dispatch_id), assembly, std::move(prepared), std::move(digest), {}),
             "provider call", on_interrupt)
      .outcome;
}

// Blocking form of dispatch_prepared_async. An interrupt cancels through the prepared request's
// own token, if it has one.
osk::SharedOutcome ControlledProvider::dispatch_prepared(std::string dispatch_id,
                                                         const ContextAssemblyReceipt& assembly,
                                                         PreparedProviderRequest prepared, ProviderBudgetClaim claim) {
  std::shared_ptr<CancelToken> token = prepared.cancel_token();  // a request without one runs to its end
  const std::function<void()> on_interrupt = cancel_on_interrupt(token);
  return support::run_to_completion(
             dispatch_prepared_async(std::move(dispatch_id), assembly, std::move(prepared), std::move(claim)),
             "provider call", on_interrupt)
      .outcome;
}

asio::awaitable<JournaledDispatch> ControlledProvider::dispatch_prepared_async(std::string dispatch_id,
                                                                               const ContextAssemblyReceipt& assembly,
                                                                               PreparedProviderRequest prepared,
                                                                               ProviderBudgetClaim claim) {
  check_dispatch_id(dispatch_id);
  std::string digest = RuntimeTurnAssembler::normalized_request_digest(prepared);
  // A prepared request whose digest differs from the one recorded in the assembly receipt is
  // refused, so a dispatch receipt never links an assembly to a request it does not describe.
  if (digest != assembly.normalized_request_digest())
    throw std::invalid_argument("dispatch '" + dispatch_id +
                                "': the prepared request is not the one the assembly receipt describes");
  // Made before it is awaited: g++ 12 destroys temporaries of a co_await
  // expression twice.
  auto op = journal_and_send(std::move(dispatch_id), assembly, std::move(prepared), std::move(digest), std::move(claim));
  co_return co_await std::move(op);
}

asio::awaitable<JournaledDispatch> ControlledProvider::journal_and_send(std::string dispatch_id,
                                                                        const ContextAssemblyReceipt& assembly,
                                                                        PreparedProviderRequest prepared,
                                                                        std::string digest,
                                                                        ProviderBudgetClaim claim) {
  // The steps run in order: budget check, hold, stored receipt, send, settle. The provider is
  // called only after its receipt has been stored.
  check_dispatch_id(dispatch_id);
  refuse_over_budget(claim, prepared, dispatch_id);
  TokenBudgetHold hold(claim, token_budget_bound(prepared));

  ProviderDispatchReceiptData data;
  data.dispatch_id = dispatch_id;
  data.provider_binding_identity = provider_binding_identity_;
  data.assembly_receipt_id = assembly.id();
  data.normalized_request_digest = std::move(digest);
  data.model = std::string(prepared.model());
  data.guarantee_profile = guarantee_;
  const ProviderDispatchReceipt receipt = ProviderDispatchReceipt::create(std::move(data));
  // Only Stored lets the send go ahead. Every other answer throws before the provider is called,
  // so nothing is sent without a stored receipt.
  switch (receipts_->persist(dispatch_id, receipt)) {
    case ProviderDispatchReceiptPutResult::Stored:
      break;
    case ProviderDispatchReceiptPutResult::AlreadyPresent:
      throw std::invalid_argument("dispatch '" + dispatch_id + "' is already journaled; it is never sent twice");
    case ProviderDispatchReceiptPutResult::Conflict:
      throw std::invalid_argument("dispatch '" + dispatch_id +
                                  "' conflicts with a journaled dispatch; it is never sent twice");
    default:
      throw std::runtime_error("dispatch '" + dispatch_id + "': the receipt store gave no usable answer");
  }

  JournaledDispatch result;
  result.dispatch_receipt_id = receipt.id();
  ProviderDispatchOutcomeReceiptData settled;
  settled.dispatch_id = dispatch_id;
  settled.dispatch_receipt_id = receipt.id();
  // The failure is captured and handled after the try block. A null outcome from the provider
  // counts as a send failure too.
  std::exception_ptr sending_failed;
  try {
    auto op = Provider::dispatch_async(std::move(prepared));
    result.outcome = co_await std::move(op);
    if (!result.outcome) throw std::runtime_error("provider returned no outcome");
  } catch (...) {
    sending_failed = std::current_exception();
  }
  if (sending_failed) {
    // Nobody knows how far the request got: it needs reconciliation.
    settled.state = ProviderDispatchState::ReconciliationRequired;
    settled.error = exception_text(sending_failed);
    // The settle result is ignored and its exceptions are swallowed, so the caller sees the
    // original send failure.
    try {
      outcomes_->settle(dispatch_id, ProviderDispatchOutcomeReceipt::create(std::move(settled)));
    } catch (...) {
      // The dispatch stays pending in the journal, which is just as unsettled.
    }
    std::rethrow_exception(sending_failed);
  }

  // The journal and the caller get the same state. A failure carries an error line of kind and
  // safe message, and a success carries the response digest.
  settled.state = result.state = settled_state(*result.outcome);
  if (const auto* failure = std::get_if<osk::Failure>(&*result.outcome)) {
    settled.error = journal_text(std::string(osk::to_string(failure->error.kind)) + ": " + failure->error.safe_message);
  } else {
    settled.response_digest = result.response_digest = response_digest(*result.outcome);
  }
  const auto put = outcomes_->settle(dispatch_id, ProviderDispatchOutcomeReceipt::create(std::move(settled)));
  // AlreadyPresent is accepted, so a settle that was already stored does not fail the call. Any
  // other answer throws even though the provider has already answered, and the caller then gets no
  // outcome.
  if (put != ProviderDispatchOutcomePutResult::Stored && put != ProviderDispatchOutcomePutResult::AlreadyPresent)
    throw std::runtime_error("dispatch '" + dispatch_id + "': the receipt store refused to settle its outcome");
  co_return result;
}

}  // namespace tarnel
