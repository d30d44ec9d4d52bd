// The tables of the SQLite dispatch receipt store: one row record per table
// and its columns, in table order. Both tables are keyed by the dispatch id.
#pragma once

#include <cstdint>
#include <iterator>
#include <string>

#include "sqlite_table.hpp"

namespace tarnel::sqlite {

// Schema version of the receipt tables, under "dispatch_store_version".
inline constexpr int kDispatchStoreVersion = 1;

// A dispatch's receipt, persisted before the provider is called.
struct ReceiptRow {
  std::string dispatch_id;
  std::string receipt_id;
  std::string canonical;
};

inline constexpr graph::SqlColumn<ReceiptRow> kReceiptColumns[] = {
    {"dispatch_id", &ReceiptRow::dispatch_id},
    {"receipt_id", &ReceiptRow::receipt_id},
    {"canonical", &ReceiptRow::canonical},
};

inline constexpr Table<ReceiptRow, std::size(kReceiptColumns)> kReceiptTable{"tarnel_dispatch_receipts",
                                                                             kReceiptColumns, "dispatch_id"};

// The outcome that settled a dispatch; `state` is the numeric
// `ProviderDispatchState`.
struct OutcomeRow {
  std::string dispatch_id;
  std::string dispatch_receipt_id;
  std::string outcome_id;
  std::int64_t state = 0;
  std::string canonical;
};

inline constexpr graph::SqlColumn<OutcomeRow> kOutcomeColumns[] = {
    {"dispatch_id", &OutcomeRow::dispatch_id},
    {"dispatch_receipt_id", &OutcomeRow::dispatch_receipt_id},
    {"outcome_id", &OutcomeRow::outcome_id},
    {"state", nullptr, &OutcomeRow::state},
    {"canonical", &OutcomeRow::canonical},
};

inline constexpr Table<OutcomeRow, std::size(kOutcomeColumns)> kOutcomeTable{"tarnel_dispatch_outcomes",
                                                                             kOutcomeColumns, "dispatch_id"};

}  // namespace tarnel::sqlite
