// Journaled provider dispatch: every request goes out under a dispatch id
// whose receipt is durably persisted before a byte is sent, and whose outcome
// is settled afterwards as Succeeded, Failed or ReconciliationRequired. A
// dispatch id is sent at most once, whatever the journal says about it.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "tarnel/context/dispatch_receipt_store.hpp"
#include "tarnel/context/enums.hpp"
#include "tarnel/context/receipts.hpp"
#include "tarnel/provider/provider.hpp"
#include "tarnel/provider/token_budget.hpp"
#include "tarnel/provider/usage.hpp"

namespace tarnel {

// What one journaled dispatch ended with.
struct JournaledDispatch {
  osk::SharedOutcome outcome;
  std::string dispatch_receipt_id;
  ProviderDispatchState state = ProviderDispatchState::ReconciliationRequired;
  std::string response_digest;  // Succeeded only
};

class ControlledProvider {
 public:
  // A null provider or store, or a store that cannot settle outcomes, is
  // std::invalid_argument. `guarantee` is recorded in every receipt.
  ControlledProvider(std::shared_ptr<Provider> provider, std::shared_ptr<ProviderDispatchReceiptStore> receipts,
                     std::string provider_binding_identity,
                     RuntimeGuaranteeProfile guarantee = RuntimeGuaranteeProfile::Recorded);

  // Prepares with this provider and journals the digest actually sent.
  osk::SharedOutcome dispatch(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                              ProviderRequest request);
  // The prepared request must be the one the assembly receipt describes.
  osk::SharedOutcome dispatch_prepared(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                       PreparedProviderRequest prepared, ProviderBudgetClaim claim = {});
  asio::awaitable<JournaledDispatch> dispatch_prepared_async(std::string dispatch_id,
                                                             const ContextAssemblyReceipt& assembly,
                                                             PreparedProviderRequest prepared,
                                                             ProviderBudgetClaim claim = {});

  // Refuses (std::invalid_argument) a dispatch id the journal already knows,
  // before anything is prepared, written or sent.
  void refuse_journaled(const std::string& dispatch_id) const;
  // Throws graph::SafePointReached when the prepared request's conservative
  // bound does not fit the claim's budget.
  static void refuse_over_budget(const ProviderBudgetClaim& claim, const PreparedProviderRequest& prepared,
                                 const std::string& dispatch_id);

  const std::shared_ptr<Provider>& provider() const noexcept { return provider_; }
  const std::shared_ptr<ProviderDispatchReceiptStore>& receipts() const noexcept { return receipts_; }

 private:
  asio::awaitable<JournaledDispatch> journal_and_send(std::string dispatch_id, const ContextAssemblyReceipt& assembly,
                                                      PreparedProviderRequest prepared, std::string digest,
                                                      ProviderBudgetClaim claim);

  std::shared_ptr<Provider> provider_;
  std::shared_ptr<ProviderDispatchReceiptStore> receipts_;
  ProviderDispatchOutcomeStore* outcomes_;  // the same store, seen as where outcomes settle
  std::string provider_binding_identity_;
  RuntimeGuaranteeProfile guarantee_;
};

}  // namespace tarnel
