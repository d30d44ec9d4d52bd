// The one token budget hold of model calls. A call's conservative bound is
// checked against what the budget's accumulator has charged and reserved,
// then reserved until the call settles, so concurrent calls cannot together
// overrun the budget. Direct model calls and journaled dispatches hold it the
// same way.
#pragma once

#include <cstdint>
#include <memory>

#include "tarnel/provider/provider.hpp"
#include "tarnel/provider/usage.hpp"

namespace tarnel {

// A token budget a call must fit. Empty (no accumulator or a zero budget):
// no check and nothing held.
struct ProviderBudgetClaim {
  std::shared_ptr<UsageAccumulator> usage;
  std::uint64_t budget = 0;

  bool empty() const noexcept { return !usage || budget == 0; }
};

// What a call holds against a budget: its conservative token bound, or the
// encoded body's bytes when it has no output cap.
std::uint64_t token_budget_bound(const PreparedProviderRequest& prepared);

// Whether `bound` more tokens fit beside the charged and reserved ones
// (always, for an empty claim).
bool fits_token_budget(const ProviderBudgetClaim& claim, std::uint64_t bound);

// Holds a call's bound against its claim until the call settles. Never
// throws: coroutine frames are unforgiving of throwing constructors.
class TokenBudgetHold {
 public:
  TokenBudgetHold(const ProviderBudgetClaim& claim, std::uint64_t bound) noexcept;
  ~TokenBudgetHold();
  TokenBudgetHold(const TokenBudgetHold&) = delete;
  TokenBudgetHold& operator=(const TokenBudgetHold&) = delete;

 private:
  std::shared_ptr<UsageAccumulator> usage_;
  std::uint64_t tokens_ = 0;
};

}  // namespace tarnel
