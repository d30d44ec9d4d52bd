/*
 * Stores checkpoints in SQLite behind one Impl that owns a connection, a blob memo, an in-process
 * NativeCheckpointMemo and a HoldKeeper. A save is encoded by save_encoded against the memo, and
 * its callback runs one write transaction under the connection mutex; only after that succeeds are
 * the values kept in the native memo and any hold noted with the keeper. Loads read checkpoint
 * rows, then each row's channels joined to their blobs, decode them, and then fill in from the
 * native memo what the file could not hold. The keeper renews and drops holds through callbacks
 * that take the same connection mutex as every other database call.
 */
#include "tarnel/graph/sqlite_checkpoint_store.hpp"

#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "sqlite_db.hpp"
#include "sqlite_table.hpp"
#include "sqlite_thread_holds.hpp"

#include "tarnel/checkpoint/checkpoint_codec.hpp"
#include "tarnel/checkpoint/checkpoint_sql.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/checkpoint/hold_keeper.hpp"
#include "tarnel/checkpoint/native_checkpoint_memo.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::graph {

namespace {

using tarnel::sqlite::bind_row;
using tarnel::sqlite::exec;
using tarnel::sqlite::read_row;
using tarnel::sqlite::Stmt;
using tarnel::sqlite::Transaction;

// The checkpoint schema and its version check, inside the connection's
// opening transaction. Repeatable: a busy failure part-way leaves nothing
// that a second attempt trips over.
void prepare_database(sqlite3* db) {
  for (const auto& ddl : checkpoint_schema_sql(SqlDialect::Sqlite)) exec(db, ddl.c_str());
  tarnel::sqlite::add_hold_columns(db);
  tarnel::sqlite::claim_meta_version(db, kCheckpointMetaKey, kCheckpointStoreVersion, "SqliteCheckpointStore");
}

}  // namespace

struct SqliteCheckpointStore::Impl {
  // Members are built in declaration order (conn, memo, natives, keeper), so the keeper's
  // callbacks, which capture this, can only run once the connection they use exists.
  Impl(const std::string& path, std::size_t memo_budget_bytes, std::chrono::milliseconds hold_period)
      : conn(path, "SqliteCheckpointStore", prepare_database),
        natives(memo_budget_bytes),
        keeper(
            hold_period,
            [this](const auto& held) {
              // Renewal runs on the keeper's schedule rather than from a caller of this store, so
              // it takes the connection mutex itself before using the shared connection.
              std::lock_guard lock(conn.mu());
              tarnel::sqlite::renew_holds(conn, held, keeper.period());
            },
            [this](const std::string& thread_id, const std::string& token) { drop(thread_id, token); }) {}

  tarnel::sqlite::Connection conn;
  BlobMemo memo;
  // What the file cannot hold, for resumes in this process.
  NativeCheckpointMemo natives;
  HoldKeeper keeper;  // last: it stops renewing before the connection closes

  // Shared by drop_hold and by the keeper's drop callback; it takes the mutex itself, so callers
  // must not hold it already.
  void drop(const std::string& thread_id, const std::string& token) {
    std::lock_guard lock(conn.mu());
    tarnel::sqlite::drop_hold(conn, thread_id, token);
  }

  // Rows of one SELECT over tarnel_checkpoints, with their channel values.
  std::vector<Checkpoint> load(const std::string& where, const std::string& key, std::int64_t limit) {
    std::vector<Checkpoint> out;
    // A read transaction, so the checkpoint rows, channel rows and blob lookups below all see one
    // state of the file even if another process commits in between.
    Transaction txn(conn.db(), false);
    std::vector<CheckpointRow> rows;
    {
      // `where` is spliced in as SQL text and only the key and limit are bound; newest first by
      // seq, so limit 1 yields the latest checkpoint.
      Stmt s(conn.db(), checkpoint_select_sql() + "WHERE " + where + " ORDER BY seq DESC LIMIT ?");
      s.bind(key, limit);
      while (s.step()) rows.push_back(read_row(kCheckpointColumns, s));
    }
    // Channels come back in the position order that write stores as the blob index i.
    Stmt ch(conn.db(),
            "SELECT c.channel, c.hash, b.value FROM tarnel_checkpoint_channels c JOIN tarnel_blobs b "
            "ON b.hash = c.hash WHERE c.checkpoint_id = ? ORDER BY c.position");
    Stmt blob(conn.db(), "SELECT value FROM tarnel_blobs WHERE hash = ?");
    // Lookup for blobs decode_checkpoint asks for by hash; each call resets the statement so it
    // can be bound again for the next hash.
    BlobFetch fetch = remembering([&](const std::string& hash) -> std::optional<std::string> {
      blob.bind(hash);
      std::optional<std::string> text;
      if (blob.step()) text = blob.text(0);
      blob.reset();
      return text;
    });
    // All checkpoint rows are gathered, and their statement finalised, before any channel rows are
    // stepped.
    for (const auto& row : rows) {
      std::vector<StoredChannel> channels;
      ch.bind(row.checkpoint_id);
      while (ch.step()) channels.push_back({ch.text(0), ch.text(1), ch.text(2)});
      ch.reset();
      out.push_back(decode_checkpoint(row, channels, fetch));
    }
    txn.commit();
    // Runs after the commit, on the decoded checkpoints, to add the values held only in this
    // process.
    natives.restore(out);
    return out;
  }

  std::string latest_id(const std::string& thread_id) {
    Stmt s(conn, "SELECT checkpoint_id FROM tarnel_checkpoints WHERE thread_id = ? ORDER BY seq DESC LIMIT 1");
    s.bind(thread_id);
    return s.step() ? s.text(0) : std::string();
  }

  // Whether every stored blob the encoding relies on is still there.
  bool has_needed_blobs(const EncodedCheckpoint& enc) {
    Stmt s(conn, "SELECT 1 FROM tarnel_blobs WHERE hash = ?");
    for (const auto& b : enc.blobs) {
      // An entry with empty `needs` relies on no stored blob. The loop stops at the first missing
      // hash.
      if (b.needs.empty()) continue;
      s.bind(b.needs);
      const bool found = s.step();
      s.reset();
      if (!found) return false;
    }
    return true;
  }

  // One write transaction, its statements kept prepared. With
  // `expected_latest`, the thread's newest checkpoint is checked inside it:
  // BEGIN IMMEDIATE holds the file's write lock from the check to the
  // commit, and only for that long. False, with nothing written, when a
  // blob the encoding relies on was collected.
  bool write(const EncodedCheckpoint& enc, const std::string* expected_latest, const ThreadHold* hold) {
    const CheckpointRow& r = enc.row;
    // Write transaction: the newest-row read, every check and every insert below happen under one
    // write lock.
    Transaction txn(conn.db(), true);
    const tarnel::sqlite::NewestRow newest = tarnel::sqlite::read_newest(conn, r.thread_id);
    // Passes when the newest row is the expected one, or is the checkpoint being written. Example:
    // expected "a" and newest "b" throws for a new id "c", but passes when "b" itself is
    // rewritten.
    if (expected_latest && newest.id != *expected_latest && newest.id != r.checkpoint_id)
      throw_checkpoint_conflict(r.thread_id, newest.id, *expected_latest);
    if (hold) check_hold(r.thread_id, newest.hold, *hold, keeper.period());
    {
      // A checkpoint id may be rewritten only by the thread that already owns it.
      Stmt s(conn, "SELECT thread_id FROM tarnel_checkpoints WHERE checkpoint_id = ?");
      s.bind(r.checkpoint_id);
      if (s.step() && s.text(0) != r.thread_id)
        throw std::invalid_argument("checkpoint id '" + r.checkpoint_id + "' already belongs to another thread");
    }
    // Checked after the conflict, hold and ownership checks, so those errors take precedence over
    // a false result.
    if (!has_needed_blobs(enc)) return false;
    {
      Stmt s(conn, "INSERT INTO tarnel_blobs (hash, value) VALUES (?, ?) ON CONFLICT (hash) DO NOTHING");
      for (const auto& b : enc.blobs) {
        // Only entries carrying text add a blob row; ON CONFLICT DO NOTHING makes a hash that is
        // already stored a no-op, so equal values share one row.
        if (b.text.empty()) continue;
        s.bind(b.hash, b.text).run();
        s.reset();
      }
    }
    {
      Stmt s(conn, tarnel::sqlite::hold_upsert_sql());
      // bind_row returns the last parameter index it bound; the hold columns are bound from the
      // next one.
      tarnel::sqlite::bind_row_hold(s, bind_row(kCheckpointColumns, s, r) + 1, newest, hold, keeper.period());
      s.run();
    }
    // The old channel list is deleted first, so rewriting a checkpoint id replaces its channels
    // instead of appending to them.
    Stmt(conn, "DELETE FROM tarnel_checkpoint_channels WHERE checkpoint_id = ?").bind(r.checkpoint_id).run();
    {
      Stmt s(conn, "INSERT INTO tarnel_checkpoint_channels (checkpoint_id, channel, position, hash) VALUES (?, ?, ?, ?)");
      for (std::size_t i = 0; i < enc.blobs.size(); ++i) {
        s.bind(r.checkpoint_id, enc.blobs[i].channel, i, enc.blobs[i].hash).run();
        s.reset();
      }
    }
    txn.commit();
    return true;
  }

  void save(const Checkpoint& cp, const std::string* expected_latest, const ThreadHold* hold = nullptr) {
    // The mutex is taken only around each write attempt, not while save_encoded encodes; write's
    // false result is handed back to save_encoded.
    save_encoded(cp, memo, [&](const EncodedCheckpoint& enc) {
      std::lock_guard lock(conn.mu());
      return write(enc, expected_latest, hold);
    });
    // Reached only if save_encoded returns normally, so a failed save neither keeps native values
    // nor registers the hold for renewal.
    natives.keep(cp);
    if (hold) keeper.note(cp.thread_id, *hold);
  }
};

SqliteCheckpointStore::SqliteCheckpointStore(std::string db_path, std::size_t memo_budget_bytes,
                                             std::chrono::milliseconds hold_period)
    : impl_(std::make_unique<Impl>(db_path, memo_budget_bytes, hold_period)) {}

SqliteCheckpointStore::~SqliteCheckpointStore() = default;

void SqliteCheckpointStore::save(const Checkpoint& checkpoint) { impl_->save(checkpoint, nullptr); }

void SqliteCheckpointStore::save_if_latest(const Checkpoint& checkpoint, const std::string& expected_latest) {
  impl_->save(checkpoint, &expected_latest);
}

void SqliteCheckpointStore::save_holding(const Checkpoint& checkpoint, const std::string& expected_latest,
                                         const ThreadHold& hold) {
  impl_->save(checkpoint, &expected_latest, &hold);
}

void SqliteCheckpointStore::take_hold(const std::string& thread_id, const ThreadHold& hold) {
  check_thread_id(thread_id);
  {
    std::lock_guard lock(impl_->conn.mu());
    // The hold is written and committed before the keeper notes it, so a failed take is never
    // renewed.
    Transaction txn(impl_->conn.db(), true);
    tarnel::sqlite::take_hold(impl_->conn, thread_id, hold, impl_->keeper.period());
    txn.commit();
  }
  impl_->keeper.note(thread_id, hold);
}

void SqliteCheckpointStore::drop_hold(const std::string& thread_id, const ThreadHold& hold) {
  // The keeper forgets the token first, so it stops renewing it; if the delete throws, drop_later
  // hands the token back for a later drop and the error still reaches the caller.
  impl_->keeper.forget(thread_id, hold.token);
  try {
    impl_->drop(thread_id, hold.token);
  } catch (...) {
    impl_->keeper.drop_later(thread_id, hold.token);
    throw;
  }
}

std::chrono::milliseconds SqliteCheckpointStore::hold_period() const { return impl_->keeper.period(); }

std::optional<std::string> SqliteCheckpointStore::latest_id(const std::string& thread_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(impl_->conn.mu());
  return impl_->latest_id(thread_id);
}

std::optional<json> SqliteCheckpointStore::load_metadata(const std::string& checkpoint_id) {
  std::lock_guard lock(impl_->conn.mu());
  Stmt s(impl_->conn, "SELECT metadata FROM tarnel_checkpoints WHERE checkpoint_id = ?");
  s.bind(checkpoint_id);
  if (!s.step()) return std::nullopt;
  return decode_metadata(s.text(0), checkpoint_id);
}

std::optional<Checkpoint> SqliteCheckpointStore::load_latest(const std::string& thread_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(impl_->conn.mu());
  auto rows = impl_->load("thread_id = ?", thread_id, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<Checkpoint> SqliteCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  std::lock_guard lock(impl_->conn.mu());
  auto rows = impl_->load("checkpoint_id = ?", checkpoint_id, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<Checkpoint> SqliteCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
  check_thread_id(thread_id);
  // A non-positive limit returns empty without touching the database.
  if (limit <= 0) return {};
  std::lock_guard lock(impl_->conn.mu());
  return impl_->load("thread_id = ?", thread_id, limit);
}

void SqliteCheckpointStore::delete_thread(const std::string& thread_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(impl_->conn.mu());
  sqlite3* db = impl_->conn.db();
  // `children` and `past` bound the range of child thread ids matched together with thread_id
  // itself.
  const std::string children = child_thread_prefix(thread_id), past = prefix_end(children);
  Transaction txn(db, true);
  std::vector<FoundThread> found;
  {
    Stmt s(db, family_newest_sql(SqlDialect::Sqlite).c_str());
    s.bind(thread_id, children, past);
    while (s.step())
      found.push_back({s.text(0), s.text(1), HeldBy{s.text(2), s.text(3), s.text(4), s.integer(5) - hold_clock_ms()}});
  }
  const std::vector<std::string> doomed = threads_to_delete(thread_id, found, impl_->keeper.period());
  // The blobs the deleted checkpoints named: the only ones that may have
  // become unreachable.
  std::set<std::string> named;
  // Each doomed thread's first statement yields the blob hashes its checkpoints name; the
  // remaining statements delete that thread's rows.
  for (const std::string& t : doomed) {
    const auto& sql = delete_thread_sql(SqlDialect::Sqlite);
    Stmt rows(db, sql[0]);
    rows.bind(t);
    while (rows.step()) named.insert(rows.text(0));
    for (std::size_t i = 1; i < sql.size(); ++i) Stmt(db, sql[i]).bind(t).run();
  }
  if (!named.empty()) {
    // All named hashes go to the collection statement as one JSON array text, bound once.
    const std::string keys = support::dump_strict(json(std::vector<std::string>(named.begin(), named.end())));
    Stmt(db, collect_blobs_sql(SqlDialect::Sqlite)).bind(keys).run();
  }
  txn.commit();
  // Native values are forgotten only after the commit, so a failed delete leaves them in place.
  for (const std::string& t : doomed) impl_->natives.forget_thread(t);
}

void SqliteCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                       const PendingWrite& write) {
  check_thread_id(thread_id);
  // Encoded before the mutex is taken.
  PendingWriteRow w = encode_pending_write(write);
  std::lock_guard lock(impl_->conn.mu());
  sqlite3* db = impl_->conn.db();
  Transaction txn(db, true);
  Stmt s(db, pending_write_upsert_sql(SqlDialect::Sqlite));
  s.bind(thread_id, parent_checkpoint_id);
  // Row columns are bound from index 3, after thread and parent; thread and parent are bound once
  // more after the last row column.
  const int i = bind_row(kPendingWriteColumns, s, w, 3);
  s.bind_at(i + 1, thread_id).bind_at(i + 2, parent_checkpoint_id).run();
  txn.commit();
  impl_->natives.keep_write(thread_id, parent_checkpoint_id, write);
}

std::vector<PendingWrite> SqliteCheckpointStore::get_writes(const std::string& thread_id,
                                                            const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(impl_->conn.mu());
  Stmt s(impl_->conn.db(), pending_write_select_sql(SqlDialect::Sqlite));
  s.bind(thread_id, parent_checkpoint_id);
  std::vector<PendingWrite> out;
  while (s.step()) out.push_back(decode_pending_write(read_row(kPendingWriteColumns, s)));
  // Adds the values this process kept for these writes to the decoded rows.
  impl_->natives.restore_writes(thread_id, parent_checkpoint_id, out);
  return out;
}

void SqliteCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(impl_->conn.mu());
  Stmt(impl_->conn.db(), "DELETE FROM tarnel_writes WHERE thread_id = ? AND parent_id = ?")
      .bind(thread_id, parent_checkpoint_id)
      .run();
  impl_->natives.forget_writes(thread_id, parent_checkpoint_id);
}

bool SqliteCheckpointStore::takes_shared_values() const { return true; }

std::size_t SqliteCheckpointStore::blob_count() const {
  std::lock_guard lock(impl_->conn.mu());
  Stmt s(impl_->conn.db(), "SELECT COUNT(*) FROM tarnel_blobs");
  // Returns 0 if the count query yields no row.
  return s.step() ? static_cast<std::size_t>(s.integer(0)) : 0;
}

const NativeCheckpointMemo& SqliteCheckpointStore::native_memo() const { return impl_->natives; }

}  // namespace tarnel::graph
