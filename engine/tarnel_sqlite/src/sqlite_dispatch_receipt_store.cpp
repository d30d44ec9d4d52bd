/*
 * Stores dispatch receipts and their outcome receipts in two SQLite tables, looked up by dispatch
 * id. Every public method locks the connection's mutex, opens a transaction and reads the stored
 * rows through the `Impl` helpers. It then passes the stored ids to `decide_persist`,
 * `decide_settle` or `decide_state`, which choose the result. A row is inserted and the
 * transaction committed only when that decision is `Stored`. Rows read back are parsed again from
 * their canonical text, and a row that fails to parse or match its id columns raises
 * `std::runtime_error` instead of being returned.
 */
#include "tarnel/context/sqlite_dispatch_receipt_store.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

#include "dispatch_receipt_sql.hpp"
#include "sqlite_db.hpp"

namespace tarnel {

namespace {

using tarnel::sqlite::create_sql;
using tarnel::sqlite::insert_row;
using tarnel::sqlite::kOutcomeColumns;
using tarnel::sqlite::kOutcomeTable;
using tarnel::sqlite::kReceiptColumns;
using tarnel::sqlite::kReceiptTable;
using tarnel::sqlite::OutcomeRow;
using tarnel::sqlite::read_row;
using tarnel::sqlite::ReceiptRow;
using tarnel::sqlite::select_sql;
using tarnel::sqlite::Stmt;
using tarnel::sqlite::Transaction;

// Names the store in the connection's messages, in the version claim and as the prefix of every
// corruption error.
constexpr const char* kWho = "SQLiteProviderDispatchReceiptStore";

// Runs as the connection's open callback. It creates both tables when missing and claims the
// store's version under the meta key "dispatch_store_version".
void prepare_database(sqlite3* db) {
  tarnel::sqlite::exec(db, create_sql(kReceiptTable).c_str());
  tarnel::sqlite::exec(db, create_sql(kOutcomeTable).c_str());
  tarnel::sqlite::claim_meta_version(db, "dispatch_store_version", tarnel::sqlite::kDispatchStoreVersion, kWho);
}

// A row is trusted only after its text parses and hashes to the id stored
// beside it, and belongs to the dispatch it was found under.
[[noreturn]] void corrupt(std::string_view what, std::string_view dispatch_id) {
  // The message reads, for example, "SQLiteProviderDispatchReceiptStore: corrupt receipt row for
  // dispatch 'd1'".
  throw std::runtime_error(std::string(kWho) + ": corrupt " + std::string(what) + " row for dispatch '" +
                           std::string(dispatch_id) + "'");
}

// `Record` needs a static `parse` plus `id()` and `dispatch_id()`. Only `std::invalid_argument`
// from the parse becomes a corruption error; any other exception from `parse` propagates as it is.
template <class Record>
Record reparse(std::string_view what, std::string_view dispatch_id, const std::string& stored_id,
               const std::string& canonical) {
  // The optional lets the parse sit inside the try while the record is used after it. `corrupt`
  // never returns, so `record` holds a value by the check below.
  std::optional<Record> record;
  try {
    record = Record::parse(canonical);
  } catch (const std::invalid_argument&) {
    corrupt(what, dispatch_id);
  }
  // Text that parses but names a different id than its id column, or another dispatch than the one
  // it was looked up under, counts as corrupt.
  if (record->id() != stored_id || record->dispatch_id() != dispatch_id) corrupt(what, dispatch_id);
  return std::move(*record);
}

}  // namespace

// Holds the open connection. The two readers assume the caller already holds `conn.mu()` and an
// open transaction.
struct SQLiteProviderDispatchReceiptStore::Impl {
  // The database is opened, and `prepare_database` run, as the store is constructed.
  explicit Impl(const std::string& path) : conn(path, kWho, prepare_database) {}

  tarnel::sqlite::Connection conn;

  // Looks up the receipt row by dispatch id and uses only the first row the select yields. It
  // returns nullopt when there is none, and throws through `reparse` when the row is corrupt.
  std::optional<ProviderDispatchReceipt> receipt(std::string_view dispatch_id) const {
    // Built once from the table description and reused by every later call.
    static const std::string sql = select_sql(kReceiptTable, "dispatch_id = ?");
    Stmt s(conn.db(), sql);
    s.bind(dispatch_id);
    if (!s.step()) return std::nullopt;
    const ReceiptRow row = read_row(kReceiptColumns, s);
    return reparse<ProviderDispatchReceipt>("receipt", dispatch_id, row.receipt_id, row.canonical);
  }

  // Same as `receipt`, but for the outcome table and its outcome id column.
  std::optional<ProviderDispatchOutcomeReceipt> settled(std::string_view dispatch_id) const {
    static const std::string sql = select_sql(kOutcomeTable, "dispatch_id = ?");
    Stmt s(conn.db(), sql);
    s.bind(dispatch_id);
    if (!s.step()) return std::nullopt;
    const OutcomeRow row = read_row(kOutcomeColumns, s);
    return reparse<ProviderDispatchOutcomeReceipt>("outcome", dispatch_id, row.outcome_id, row.canonical);
  }

  // Reads the receipt and the outcome inside one non-write transaction, so both come from the same
  // state of the file. `asked` is the receipt id the caller asked about, or nullopt when none was
  // given.
  ProviderDispatchState state_of(std::string_view dispatch_id, std::optional<std::string_view> asked) const {
    std::lock_guard lock(conn.mu());
    Transaction txn(conn.db(), false);
    auto stored = receipt(dispatch_id);
    // With no receipt the outcome table is not read, and `decide_state` sees neither a receipt id
    // nor an outcome state.
    if (!stored) return decide_state(std::nullopt, std::nullopt, asked);
    auto outcome = settled(dispatch_id);
    // Passes the outcome's state only when one is settled; otherwise nullopt.
    auto result = decide_state(stored->id(), outcome ? std::optional(outcome->state()) : std::nullopt, asked);
    txn.commit();
    return result;
  }
};

SQLiteProviderDispatchReceiptStore::SQLiteProviderDispatchReceiptStore(std::string database_path)
    : impl_(std::make_unique<Impl>(database_path)) {}

// Defaulted here, where `Impl` is a complete type, as `std::unique_ptr<Impl>` requires for its
// deleter.
SQLiteProviderDispatchReceiptStore::~SQLiteProviderDispatchReceiptStore() = default;

// Runs under a write transaction. `decide_persist` compares the stored receipt id, if any, with
// the new receipt, and only a `Stored` result writes the receipt.
ProviderDispatchReceiptPutResult SQLiteProviderDispatchReceiptStore::persist(const ProviderDispatchReceipt& receipt) {
  std::lock_guard lock(impl_->conn.mu());
  sqlite3* db = impl_->conn.db();
  Transaction txn(db, true);
  auto stored = impl_->receipt(receipt.dispatch_id());
  auto result = decide_persist(stored ? std::optional(stored->id()) : std::nullopt, receipt);
  // Any other result returns before commit and inserts nothing.
  if (result != ProviderDispatchReceiptPutResult::Stored) return result;
  // The columns are dispatch id, receipt id and canonical text; `reparse` later checks the text
  // against the first two.
  const ReceiptRow row{receipt.dispatch_id(), receipt.id(), receipt.serialize_canonical()};
  insert_row(db, kReceiptTable, row);
  txn.commit();
  return result;
}

// Passes the receipt id the caller asks about to `decide_state`.
ProviderDispatchState SQLiteProviderDispatchReceiptStore::state(std::string_view dispatch_id,
                                                                std::string_view dispatch_receipt_id) const {
  return impl_->state_of(dispatch_id, dispatch_receipt_id);
}

// Asks with no receipt id, so `decide_state` gets nullopt for `asked`.
ProviderDispatchState SQLiteProviderDispatchReceiptStore::state(std::string_view dispatch_id) const {
  return impl_->state_of(dispatch_id, std::nullopt);
}

// Runs under a write transaction. `decide_settle` gets the dispatch id, the new outcome, the
// stored receipt id and the prior outcome id, each nullopt when that row is missing. Only `Stored`
// inserts the row.
ProviderDispatchOutcomePutResult SQLiteProviderDispatchReceiptStore::settle(
    std::string_view dispatch_id, const ProviderDispatchOutcomeReceipt& outcome) {
  std::lock_guard lock(impl_->conn.mu());
  sqlite3* db = impl_->conn.db();
  Transaction txn(db, true);
  auto stored = impl_->receipt(dispatch_id);
  // The outcome table is read only when a receipt exists.
  auto prior = stored ? impl_->settled(dispatch_id) : std::nullopt;
  auto result = decide_settle(dispatch_id, outcome, stored ? std::optional(stored->id()) : std::nullopt,
                              prior ? std::optional(prior->id()) : std::nullopt);
  if (result != ProviderDispatchOutcomePutResult::Stored) return result;
  // The outcome's state is stored as its integer value, next to the receipt id the outcome names
  // and its canonical text.
  const OutcomeRow row{std::string(dispatch_id), outcome.dispatch_receipt_id(), outcome.id(),
                      static_cast<std::int64_t>(outcome.state()), outcome.serialize_canonical()};
  insert_row(db, kOutcomeTable, row);
  txn.commit();
  return result;
}

// Returns the settled outcome only when the stored receipt's id equals `dispatch_receipt_id`. It
// returns nullopt when there is no receipt, when the id differs, or when nothing is settled yet.
std::optional<ProviderDispatchOutcomeReceipt> SQLiteProviderDispatchReceiptStore::outcome(
    std::string_view dispatch_id, std::string_view dispatch_receipt_id) const {
  std::lock_guard lock(impl_->conn.mu());
  Transaction txn(impl_->conn.db(), false);
  auto stored = impl_->receipt(dispatch_id);
  // Returning here skips both the outcome read and the commit.
  if (!stored || stored->id() != dispatch_receipt_id) return std::nullopt;
  auto settled = impl_->settled(dispatch_id);
  txn.commit();
  return settled;
}

}  // namespace tarnel
