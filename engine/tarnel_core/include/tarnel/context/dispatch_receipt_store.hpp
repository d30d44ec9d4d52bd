// Where provider dispatches are journaled: a dispatch receipt persisted
// before the request leaves, settled later by its outcome receipt. The
// string arguments are a dispatch id, and (dispatch id, dispatch receipt id).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "tarnel/context/dispatch_receipts.hpp"
#include "tarnel/context/enums.hpp"

namespace tarnel {

class ProviderDispatchReceiptStore {
 public:
  virtual ~ProviderDispatchReceiptStore() = default;

  // Conflict when `dispatch_id` is not the receipt's, else persist(receipt).
  virtual ProviderDispatchReceiptPutResult persist(std::string_view dispatch_id,
                                                   const ProviderDispatchReceipt& receipt);
  // Stored, AlreadyPresent (the same receipt id) or Conflict. Durable
  // stores have committed the receipt when this returns.
  virtual ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) = 0;
  // Unavailable: a store that cannot answer (the default) says so rather
  // than guessing.
  virtual ProviderDispatchState state(std::string_view dispatch_id, std::string_view dispatch_receipt_id) const;
  virtual ProviderDispatchState state(std::string_view dispatch_id) const;
};

class ProviderDispatchOutcomeStore {
 public:
  virtual ~ProviderDispatchOutcomeStore() = default;

  // MissingDispatch, Conflict (another dispatch or receipt id, or a
  // different outcome already stored), AlreadyPresent or Stored.
  virtual ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                                  const ProviderDispatchOutcomeReceipt& outcome) = 0;
  // The settled outcome, when `dispatch_receipt_id` is the dispatch's receipt.
  virtual std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                                std::string_view dispatch_receipt_id) const = 0;
};

// A store whose journal survives the process; the strict runtime profile
// accepts only these.
class DurableProviderDispatchReceiptStore : public ProviderDispatchReceiptStore,
                                            public ProviderDispatchOutcomeStore {};

// The decisions every engine receipt store makes, from what it holds for the
// dispatch. `stored_receipt_id` / `stored_outcome_id` are empty when absent.
ProviderDispatchReceiptPutResult decide_persist(const std::optional<std::string>& stored_receipt_id,
                                                const ProviderDispatchReceipt& receipt);
ProviderDispatchOutcomePutResult decide_settle(std::string_view dispatch_id,
                                               const ProviderDispatchOutcomeReceipt& outcome,
                                               const std::optional<std::string>& stored_receipt_id,
                                               const std::optional<std::string>& stored_outcome_id);
ProviderDispatchState decide_state(const std::optional<std::string>& stored_receipt_id,
                                   const std::optional<ProviderDispatchState>& settled,
                                   std::optional<std::string_view> asked_receipt_id);

class InMemoryProviderDispatchReceiptStore : public ProviderDispatchReceiptStore,
                                             public ProviderDispatchOutcomeStore {
 public:
  using ProviderDispatchReceiptStore::persist;
  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
  ProviderDispatchState state(std::string_view dispatch_id, std::string_view dispatch_receipt_id) const override;
  ProviderDispatchState state(std::string_view dispatch_id) const override;
  ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                          const ProviderDispatchOutcomeReceipt& outcome) override;
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                        std::string_view dispatch_receipt_id) const override;

 private:
  struct Entry {
    ProviderDispatchReceipt receipt;
    std::optional<ProviderDispatchOutcomeReceipt> outcome;
  };
  ProviderDispatchState state_of(std::string_view dispatch_id, std::optional<std::string_view> receipt_id) const;

  mutable std::mutex mu_;  // guards entries_; never held across a call out
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tarnel
