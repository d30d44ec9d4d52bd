/*
 * Checks whether a prepared request's token bound fits what a budget claim has left, and holds
 * that bound as a reservation on the claim's usage accumulator until the hold is destroyed.
 */
#include "tarnel/provider/token_budget.hpp"

#include <limits>

namespace tarnel {

std::uint64_t token_budget_bound(const PreparedProviderRequest& prepared) {
  // When the provider gives no token bound, the encoded body's byte count is used instead.
  return Provider::conservative_token_upper_bound(prepared).value_or(prepared.encoded_body().size());
}

bool fits_token_budget(const ProviderBudgetClaim& claim, std::uint64_t bound) {
  if (claim.empty()) return true;
  const std::uint64_t used = claim.usage->total_tokens_wide();
  // The first clause rejects a bound that would wrap when added to used. For example, with used 90
  // and budget 100, a bound of 10 fits and 11 does not.
  return bound <= std::numeric_limits<std::uint64_t>::max() - used && used + bound <= claim.budget;
}

TokenBudgetHold::TokenBudgetHold(const ProviderBudgetClaim& claim, std::uint64_t bound) noexcept {
  // With an empty claim usage_ stays null, so the destructor releases nothing.
  if (claim.empty()) return;
  usage_ = claim.usage;
  tokens_ = bound;
  usage_->reserve(tokens_);
}

TokenBudgetHold::~TokenBudgetHold() {
  if (usage_) usage_->release(tokens_);
}

}  // namespace tarnel
