/*
 * Stores per-feed runtime history records and per-owner artifacts in SQLite, and checks each
 * stored row again when it is read. Each public method first validates its feed or owner with
 * context_rules, then takes the connection lock and runs its queries in one transaction. The
 * decisions themselves are left to context_rules. History rows come back through decode, which
 * re-parses the canonical text against its columns, and check_links, which ties the records read
 * into the stored hash chain on both sides. Records carrying native replay data are serialized and
 * parsed through the optional archive and its owner scope.
 */
#include "tarnel/context/sqlite_context_store.hpp"

#include <limits>
#include <mutex>
#include <span>
#include <stdexcept>

#include "osk/native_archive.hpp"
#include "context_sql.hpp"
#include "sqlite_db.hpp"
#include "tarnel/context/context_store_rules.hpp"
#include "tarnel/context/message_codec.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel {

namespace {

namespace rules = context_rules;
using tarnel::sqlite::ArtifactRow;
using tarnel::sqlite::create_sql;
using tarnel::sqlite::HistoryRow;
using tarnel::sqlite::insert_row;
using tarnel::sqlite::kArtifactColumns;
using tarnel::sqlite::kArtifactTable;
using tarnel::sqlite::kHistoryColumns;
using tarnel::sqlite::kHistoryTable;
using tarnel::sqlite::read_row;
using tarnel::sqlite::select_sql;
using tarnel::sqlite::Stmt;
using tarnel::sqlite::Transaction;

constexpr const char* kWho = "SQLiteContextStore";

// Passed to Connection, which runs it inside the opening write transaction, so both tables and the
// version claim land together or not at all.
void prepare_database(sqlite3* db) {
  tarnel::sqlite::exec(db, create_sql(kHistoryTable).c_str());
  tarnel::sqlite::exec(db, create_sql(kArtifactTable).c_str());
  tarnel::sqlite::claim_meta_version(db, "context_store_version", tarnel::sqlite::kContextStoreVersion, kWho);
}

// Used whenever stored data fails a check, so a damaged file surfaces as std::runtime_error rather
// than the std::invalid_argument that input checks use.
[[noreturn]] void corrupt(const std::string& what) {
  throw std::runtime_error(std::string(kWho) + ": corrupt " + what);
}

// SQLite integers are signed; sequences beyond them cannot be stored.
std::int64_t as_row_sequence(std::uint64_t sequence) {
  if (sequence > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    throw std::invalid_argument(std::string(kWho) + ": sequence too large");
  return static_cast<std::int64_t>(sequence);
}

}  // namespace

// Holds the connection and archive; every helper here expects the caller to hold conn.mu().
struct SQLiteContextStore::Impl {
  Impl(const std::string& path, std::shared_ptr<osk::NativeArchive> archive_in)
      : conn(path, kWho, prepare_database), archive(std::move(archive_in)) {}

  tarnel::sqlite::Connection conn;
  std::shared_ptr<osk::NativeArchive> archive;  // shared with Python's NativeArchive

  // Empty when there is no archive; the same scope is used to write native data in encode and to
  // read it back in decode.
  std::string owner_scope() const { return archive ? std::string(archive->owner_scope()) : std::string(); }

  // Plain records never need the archive; only records whose message has native data fail without
  // one.
  std::string encode(const RuntimeHistoryRecord& record) const {
    if (!has_native_data(record.message())) return record.serialize_canonical();
    if (!archive)
      throw std::invalid_argument(std::string(kWho) +
                                  ": record carries native replay data and the store has no archive");
    return record.serialize_canonical(archive, owner_scope());
  }

  // Re-parsed and checked against the columns it was found under.
  RuntimeHistoryRecord decode(const ContextStoreFeed& feed, const HistoryRow& row) const {
    const auto sequence = static_cast<std::uint64_t>(row.sequence);
    const std::string where = "history row " + feed.feed_id + "/" + std::to_string(sequence);
    std::optional<RuntimeHistoryRecord> record;
    try {
      record = RuntimeHistoryRecord::parse(row.canonical, archive, owner_scope());
    } catch (const std::invalid_argument&) {
      corrupt(where);
    }
    // Example: a row stored under feed "f" at sequence 4 whose text says sequence 5 is reported as
    // "history row f/4".
    if (record->id() != row.record_id || record->feed_id() != feed.feed_id || record->sequence() != sequence)
      corrupt(where);
    return std::move(*record);
  }

  // Parse errors and a mismatch between the stored id and the requested one are both reported as
  // corrupt; a missing row is nullopt.
  std::optional<ContextArtifact> artifact(std::string_view owner_id, std::string_view artifact_id) const {
    static const std::string sql = select_sql(kArtifactTable, "owner_id = ? AND artifact_id = ?");
    Stmt s(conn.db(), sql);
    s.bind(owner_id, artifact_id);
    if (!s.step()) return std::nullopt;
    const ArtifactRow row = read_row(kArtifactColumns, s);
    const std::string where = "artifact row " + std::string(artifact_id);
    std::optional<ContextArtifact> found;
    try {
      found = ContextArtifact::parse(row.canonical);
    } catch (const std::invalid_argument&) {
      corrupt(where);
    }
    if (found->id() != artifact_id) corrupt(where);
    return found;
  }

  // The feed's row at `sequence`, as stored (not yet checked).
  std::optional<HistoryRow> row_at(const ContextStoreFeed& feed, std::int64_t sequence) const {
    static const std::string sql = select_sql(kHistoryTable, "owner_id = ? AND feed_id = ? AND sequence = ?");
    Stmt s(conn.db(), sql);
    s.bind(feed.owner_id, feed.feed_id, sequence);
    if (!s.step()) return std::nullopt;
    return read_row(kHistoryColumns, s);
  }

  // An empty feed gives a default head; otherwise the highest sequence and its record id.
  ContextStoreHead head(const ContextStoreFeed& feed) const {
    Stmt s(conn.db(),
           "SELECT sequence, record_id FROM tarnel_ctx_history WHERE owner_id = ? AND feed_id = ? "
           "ORDER BY sequence DESC LIMIT 1");
    s.bind(feed.owner_id, feed.feed_id);
    if (!s.step()) return {};
    return {static_cast<std::uint64_t>(s.integer(0)), s.text(1)};
  }

  // Returns records from..through in order, or throws if any is missing, out of place or unlinked.
  // Callers run check_window first.
  std::vector<RuntimeHistoryRecord> rows(const ContextStoreFeed& feed, std::uint64_t from,
                                         std::uint64_t through) const {
    std::vector<RuntimeHistoryRecord> out;
    // Sequences start at 1, so a from of 0 reads nothing.
    if (from == 0) return out;
    static const std::string sql =
        select_sql(kHistoryTable, "owner_id = ? AND feed_id = ? AND sequence BETWEEN ? AND ? ORDER BY sequence");
    Stmt s(conn.db(), sql);
    s.bind(feed.owner_id, feed.feed_id, as_row_sequence(from), as_row_sequence(through));
    std::uint64_t expected = from;
    while (s.step()) {
      const HistoryRow row = read_row(kHistoryColumns, s);
      auto sequence = static_cast<std::uint64_t>(row.sequence);
      // Example: from 3, through 5 with row 4 gone: the step after 3 yields 5 while 4 is expected,
      // giving "gap before 5".
      if (sequence != expected++) corrupt("history of feed " + feed.feed_id + ": gap before " + std::to_string(sequence));
      out.push_back(decode(feed, row));
    }
    // Catches rows missing at the end, which the gap check cannot see. Example: rows 3 and 4 only
    // for 3..5 gives 2 instead of 3.
    if (out.size() != through - from + 1) corrupt("history of feed " + feed.feed_id + ": rows missing");
    check_links(feed, out);
    return out;
  }

  // The feed is a hash chain: the records must name their predecessors, the
  // first the stored record before it and the stored record after the last
  // this one. A row rewritten with a recomputed id verifies on its own but
  // breaks a link. `records` are consecutive.
  void check_links(const ContextStoreFeed& feed, std::span<const RuntimeHistoryRecord> records) const {
    if (records.empty()) return;
    const std::uint64_t first = records.front().sequence();
    std::optional<std::string> before;
    // Sequence 1 has no predecessor, so before stays empty for it.
    if (first > 1) {
      auto row = row_at(feed, as_row_sequence(first - 1));
      if (!row) corrupt("history of feed " + feed.feed_id + ": gap before " + std::to_string(first));
      before = std::move(row->record_id);
    }
    const std::string where = "history of feed " + feed.feed_id + ": broken link at " + std::to_string(first);
    if (!rules::linked(records, before)) corrupt(where);
    // Example: for records 4..6, row 3's record_id must be what record 4 names, and row 7, if
    // stored, must name record 6. Row 7 is only read as JSON, not fully decoded.
    auto after = row_at(feed, as_row_sequence(records.back().sequence() + 1));
    if (!after) return;
    json next;
    try {
      next = support::parse_json(after->canonical);
    } catch (const support::JsonError&) {
      corrupt(where);
    }
    if (!next.is_object() || next.value("predecessor_id", json()) != json(records.back().id())) corrupt(where);
  }

  std::vector<RuntimeHistoryRecord> window(const ContextHistoryRange& range) const {
    ContextStoreFeed feed = rules::feed_of(range);
    std::lock_guard lock(conn.mu());
    // The head check and the row reads share one read transaction, so they see the same state of
    // the file.
    Transaction txn(conn.db(), false);
    rules::check_window(range.from_sequence, range.through_sequence, head(feed).sequence);
    auto records = rows(feed, range.from_sequence, range.through_sequence);
    txn.commit();
    std::vector<std::string> ids;
    for (const auto& record : records) ids.push_back(record.id());
    // The range is rebuilt from the ids actually read and compared to the one the caller holds, so
    // rows changed since the snapshot fail here.
    rules::verify_range(range, rules::make_range(feed, range.from_sequence, range.through_sequence, ids));
    return records;
  }
};

SQLiteContextStore::SQLiteContextStore(std::string database_path, std::shared_ptr<osk::NativeArchive> archive)
    : impl_(std::make_unique<Impl>(database_path, std::move(archive))) {}

// Defined here, where Impl is complete, as std::unique_ptr requires.
SQLiteContextStore::~SQLiteContextStore() = default;

bool SQLiteContextStore::keeps_native_replay() const noexcept { return impl_->archive != nullptr; }

ContextStoreAppendResult SQLiteContextStore::append_history(const ContextStoreFeed& feed,
                                                            const RuntimeHistoryRecord& record,
                                                            const std::optional<std::string>& expected_head_id) {
  rules::check_feed(feed);
  // Written before the transaction: archiving native data is file I/O of its
  // own and must not hold the database's write lock.
  const std::string canonical = impl_->encode(record);
  std::lock_guard lock(impl_->conn.mu());
  sqlite3* db = impl_->conn.db();
  Transaction txn(db, true);
  std::optional<std::string> at;
  // Sequences of 0 or past the signed range are not looked up; at stays empty and decide_append
  // judges them.
  if (record.sequence() >= 1 && record.sequence() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    if (auto row = impl_->row_at(feed, static_cast<std::int64_t>(record.sequence()))) at = std::move(row->record_id);
  }
  bool taken = false;
  {
    // Checks whether the message already sits at any sequence in this feed.
    Stmt s(db, "SELECT 1 FROM tarnel_ctx_history WHERE owner_id = ? AND feed_id = ? AND message_id = ?");
    s.bind(feed.owner_id, feed.feed_id, record.message_id());
    taken = s.step();
  }
  auto result = rules::decide_append(feed, impl_->head(feed), record, expected_head_id, at, taken);
  // Any outcome other than Appended returns with txn still open, so its destructor rolls the
  // transaction back.
  if (result != ContextStoreAppendResult::Appended) return result;
  const HistoryRow row{
      feed.owner_id, feed.feed_id, as_row_sequence(record.sequence()), record.id(), record.message_id(), canonical};
  insert_row(db, kHistoryTable, row);
  txn.commit();
  return result;
}

ContextStoreHead SQLiteContextStore::history_head(const ContextStoreFeed& feed) const {
  rules::check_feed(feed);
  std::lock_guard lock(impl_->conn.mu());
  return impl_->head(feed);
}

std::optional<RuntimeHistoryRecord> SQLiteContextStore::history_record_by_message_id(
    const ContextStoreFeed& feed, std::string_view message_id) const {
  rules::check_feed(feed);
  std::lock_guard lock(impl_->conn.mu());
  static const std::string sql = select_sql(kHistoryTable, "owner_id = ? AND feed_id = ? AND message_id = ?");
  Stmt s(impl_->conn.db(), sql);
  s.bind(feed.owner_id, feed.feed_id, message_id);
  if (!s.step()) return std::nullopt;
  auto record = impl_->decode(feed, read_row(kHistoryColumns, s));
  // decode does not compare message_id, so it is checked here.
  if (record.message_id() != message_id) corrupt("history row for message " + std::string(message_id));
  // A lone record is checked against its stored neighbours on both sides.
  impl_->check_links(feed, std::span(&record, 1));
  return record;
}

ContextHistoryRange SQLiteContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from,
                                                         std::uint64_t through) const {
  rules::check_feed(feed);
  std::lock_guard lock(impl_->conn.mu());
  Transaction txn(impl_->conn.db(), false);
  // As in window: head and rows are read within one read transaction.
  rules::check_window(from, through, impl_->head(feed).sequence);
  auto records = impl_->rows(feed, from, through);
  txn.commit();
  std::vector<std::string> ids;
  for (const auto& record : records) ids.push_back(record.id());
  return rules::make_range(feed, from, through, ids);
}

std::string SQLiteContextStore::hydrate_history(const ContextHistoryRange& range) const {
  return rules::hydrate_text(impl_->window(range));
}

std::vector<RuntimeHistoryRecord> SQLiteContextStore::hydrate_records(const ContextHistoryRange& range) const {
  return impl_->window(range);
}

ContextArtifactPutResult SQLiteContextStore::put_artifact(std::string_view owner_id,
                                                          const ContextArtifact& artifact) {
  rules::check_owner(owner_id);
  std::lock_guard lock(impl_->conn.mu());
  sqlite3* db = impl_->conn.db();
  Transaction txn(db, true);
  auto held = impl_->artifact(owner_id, artifact.id());
  // The stored artifact's canonical text is passed so decide_put can tell an identical re-put from
  // a conflicting one.
  auto result = rules::decide_put(artifact, held ? std::optional(held->serialize_canonical()) : std::nullopt);
  // Only Stored writes; other results leave the transaction to roll back.
  if (result != ContextArtifactPutResult::Stored) return result;
  const ArtifactRow row{std::string(owner_id), artifact.id(), artifact.serialize_canonical()};
  insert_row(db, kArtifactTable, row);
  txn.commit();
  return result;
}

std::optional<ContextArtifact> SQLiteContextStore::get_artifact(std::string_view owner_id,
                                                                std::string_view artifact_id) const {
  rules::check_owner(owner_id);
  std::lock_guard lock(impl_->conn.mu());
  return impl_->artifact(owner_id, artifact_id);
}

}  // namespace tarnel
