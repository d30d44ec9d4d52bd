/*
 * Records provider dispatch receipts and their settled outcomes, one receipt per dispatch id, and
 * answers what state a dispatch is in. The free functions decide_persist, decide_settle and
 * decide_state hold the decisions; InMemoryProviderDispatchReceiptStore only looks up what it
 * holds, under its mutex, and passes that to them. A dispatch must be persisted before it can be
 * settled, and each receipt takes at most one stored outcome. The base store's state overloads
 * return Unavailable.
 */
#include "tarnel/context/dispatch_receipt_store.hpp"

namespace tarnel {

// Refuses as Conflict when the id under which the caller files the receipt is not the receipt's
// own dispatch id; otherwise the one-argument persist decides.
ProviderDispatchReceiptPutResult ProviderDispatchReceiptStore::persist(std::string_view dispatch_id,
                                                                       const ProviderDispatchReceipt& receipt) {
  if (dispatch_id != receipt.dispatch_id()) return ProviderDispatchReceiptPutResult::Conflict;
  return persist(receipt);
}

// The base store cannot answer state queries, so both overloads report Unavailable rather than
// Missing.
ProviderDispatchState ProviderDispatchReceiptStore::state(std::string_view, std::string_view) const {
  return ProviderDispatchState::Unavailable;
}

ProviderDispatchState ProviderDispatchReceiptStore::state(std::string_view) const {
  return ProviderDispatchState::Unavailable;
}

// A retry with the same receipt id is AlreadyPresent, so resending is harmless; a different
// receipt under a taken dispatch id is Conflict and is not stored.
ProviderDispatchReceiptPutResult decide_persist(const std::optional<std::string>& stored_receipt_id,
                                                const ProviderDispatchReceipt& receipt) {
  if (!stored_receipt_id) return ProviderDispatchReceiptPutResult::Stored;
  if (*stored_receipt_id == receipt.id()) return ProviderDispatchReceiptPutResult::AlreadyPresent;
  return ProviderDispatchReceiptPutResult::Conflict;
}

// The order matters: an unknown dispatch is MissingDispatch before anything else, and an outcome
// naming another dispatch or another receipt is Conflict even when no outcome is stored yet. Only
// then is the outcome compared with a stored one: none gives Stored, the same id gives
// AlreadyPresent, a different id gives Conflict.
ProviderDispatchOutcomePutResult decide_settle(std::string_view dispatch_id,
                                               const ProviderDispatchOutcomeReceipt& outcome,
                                               const std::optional<std::string>& stored_receipt_id,
                                               const std::optional<std::string>& stored_outcome_id) {
  if (!stored_receipt_id) return ProviderDispatchOutcomePutResult::MissingDispatch;
  if (outcome.dispatch_id() != dispatch_id || outcome.dispatch_receipt_id() != *stored_receipt_id)
    return ProviderDispatchOutcomePutResult::Conflict;
  if (!stored_outcome_id) return ProviderDispatchOutcomePutResult::Stored;
  if (*stored_outcome_id == outcome.id()) return ProviderDispatchOutcomePutResult::AlreadyPresent;
  return ProviderDispatchOutcomePutResult::Conflict;
}

// Asking with a receipt id that differs from the stored one gives Missing, not Conflict, so a
// caller holding a stale receipt sees no dispatch. A known dispatch with no outcome is
// AdmittedPending; otherwise the outcome's own state is returned.
ProviderDispatchState decide_state(const std::optional<std::string>& stored_receipt_id,
                                   const std::optional<ProviderDispatchState>& settled,
                                   std::optional<std::string_view> asked_receipt_id) {
  if (!stored_receipt_id) return ProviderDispatchState::Missing;
  if (asked_receipt_id && *asked_receipt_id != *stored_receipt_id) return ProviderDispatchState::Missing;
  return settled ? *settled : ProviderDispatchState::AdmittedPending;
}

ProviderDispatchReceiptPutResult InMemoryProviderDispatchReceiptStore::persist(
    const ProviderDispatchReceipt& receipt) {
  // The lock covers both the lookup and the insert, so two racing persists of one dispatch id
  // cannot both return Stored.
  std::lock_guard lock(mu_);
  auto it = entries_.find(receipt.dispatch_id());
  auto result = decide_persist(it == entries_.end() ? std::nullopt : std::optional(it->second.receipt.id()), receipt);
  // Only a Stored decision inserts, and the new entry starts with no outcome.
  if (result == ProviderDispatchReceiptPutResult::Stored)
    entries_.emplace(receipt.dispatch_id(), Entry{receipt, std::nullopt});
  return result;
}

// Shared by both state overloads; an empty receipt_id means any stored receipt matches.
ProviderDispatchState InMemoryProviderDispatchReceiptStore::state_of(
    std::string_view dispatch_id, std::optional<std::string_view> receipt_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(dispatch_id);
  if (it == entries_.end()) return decide_state(std::nullopt, std::nullopt, receipt_id);
  const auto& outcome = it->second.outcome;
  return decide_state(it->second.receipt.id(), outcome ? std::optional(outcome->state()) : std::nullopt, receipt_id);
}

ProviderDispatchState InMemoryProviderDispatchReceiptStore::state(std::string_view dispatch_id,
                                                                  std::string_view dispatch_receipt_id) const {
  return state_of(dispatch_id, dispatch_receipt_id);
}

ProviderDispatchState InMemoryProviderDispatchReceiptStore::state(std::string_view dispatch_id) const {
  return state_of(dispatch_id, std::nullopt);
}

ProviderDispatchOutcomePutResult InMemoryProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
  // As in persist, the decision and the write happen under one lock, so one outcome at most is
  // ever stored per entry.
  std::lock_guard lock(mu_);
  auto it = entries_.find(dispatch_id);
  if (it == entries_.end()) return decide_settle(dispatch_id, outcome, std::nullopt, std::nullopt);
  auto& entry = it->second;
  auto result = decide_settle(dispatch_id, outcome, entry.receipt.id(),
                              entry.outcome ? std::optional(entry.outcome->id()) : std::nullopt);
  if (result == ProviderDispatchOutcomePutResult::Stored) entry.outcome = outcome;
  return result;
}

std::optional<ProviderDispatchOutcomeReceipt> InMemoryProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(dispatch_id);
  // Gives nullopt both for an unknown dispatch or receipt mismatch and for a dispatch that is
  // still unsettled.
  if (it == entries_.end() || it->second.receipt.id() != dispatch_receipt_id) return std::nullopt;
  return it->second.outcome;
}

}  // namespace tarnel
