// The durable receipt journal in a SQLite file, which it may share with
// checkpoints and context stores and with other processes.
#pragma once

#include <memory>
#include <string>

#include "tarnel/context/dispatch_receipt_store.hpp"

namespace tarnel {

class SQLiteProviderDispatchReceiptStore : public DurableProviderDispatchReceiptStore {
 public:
  // Opens `database_path` literally (created if missing). A path containing
  // NUL is std::invalid_argument; open, schema and version failures are
  // std::runtime_error.
  explicit SQLiteProviderDispatchReceiptStore(std::string database_path);
  ~SQLiteProviderDispatchReceiptStore() override;

  using ProviderDispatchReceiptStore::persist;
  // Committed (synchronous=FULL) before it returns: the request is sent
  // right after it.
  ProviderDispatchReceiptPutResult persist(const ProviderDispatchReceipt& receipt) override;
  ProviderDispatchState state(std::string_view dispatch_id, std::string_view dispatch_receipt_id) const override;
  ProviderDispatchState state(std::string_view dispatch_id) const override;
  ProviderDispatchOutcomePutResult settle(std::string_view dispatch_id,
                                          const ProviderDispatchOutcomeReceipt& outcome) override;
  std::optional<ProviderDispatchOutcomeReceipt> outcome(std::string_view dispatch_id,
                                                        std::string_view dispatch_receipt_id) const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel
