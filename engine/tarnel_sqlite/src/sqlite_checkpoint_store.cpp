#include "tarnel/graph/sqlite_checkpoint_store.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "sqlite_db.hpp"

#include "tarnel/checkpoint/checkpoint_codec.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph {

namespace {

using tarnel::sqlite::exec;
using tarnel::sqlite::Stmt;
using tarnel::sqlite::Transaction;

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS tarnel_checkpoints ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " checkpoint_id TEXT NOT NULL UNIQUE,"
    " thread_id TEXT NOT NULL,"
    " parent_id TEXT NOT NULL,"
    " step INTEGER NOT NULL,"
    " ts INTEGER NOT NULL,"
    " schema_version INTEGER NOT NULL,"
    " phase INTEGER NOT NULL,"
    " current_node TEXT NOT NULL,"
    " next_nodes TEXT NOT NULL,"
    " barrier_state TEXT NOT NULL,"
    " channel_versions TEXT NOT NULL,"
    " metadata TEXT NOT NULL,"
    " values_kind TEXT NOT NULL) STRICT",
    "CREATE INDEX IF NOT EXISTS tarnel_checkpoints_thread ON tarnel_checkpoints (thread_id, seq DESC)",
    "CREATE TABLE IF NOT EXISTS tarnel_blobs (hash TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT",
    "CREATE TABLE IF NOT EXISTS tarnel_checkpoint_channels ("
    " checkpoint_id TEXT NOT NULL,"
    " channel TEXT NOT NULL,"
    " position INTEGER NOT NULL,"
    " hash TEXT NOT NULL,"
    " PRIMARY KEY (checkpoint_id, channel)) STRICT",
    "CREATE INDEX IF NOT EXISTS tarnel_checkpoint_channels_hash ON tarnel_checkpoint_channels (hash)",
    "CREATE TABLE IF NOT EXISTS tarnel_writes ("
    " thread_id TEXT NOT NULL,"
    " parent_id TEXT NOT NULL,"
    " task_id TEXT NOT NULL,"
    " task_path TEXT NOT NULL,"
    " node_name TEXT NOT NULL,"
    " writes TEXT NOT NULL,"
    " command TEXT NOT NULL,"
    " sends TEXT NOT NULL,"
    " step INTEGER NOT NULL,"
    " ts INTEGER NOT NULL,"
    " seq INTEGER NOT NULL,"
    " PRIMARY KEY (thread_id, parent_id, task_id)) STRICT",
};

constexpr const char* kCheckpointColumns =
    "checkpoint_id, thread_id, parent_id, step, ts, schema_version, phase, current_node, next_nodes, "
    "barrier_state, channel_versions, metadata, values_kind";

CheckpointRow read_row(Stmt& s) {
  CheckpointRow r;
  r.checkpoint_id = s.text(0);
  r.thread_id = s.text(1);
  r.parent_id = s.text(2);
  r.step = s.integer(3);
  r.ts = s.integer(4);
  r.schema_version = s.integer(5);
  r.phase = static_cast<std::int32_t>(s.integer(6));
  r.current_node = s.text(7);
  r.next_nodes = s.text(8);
  r.barrier_state = s.text(9);
  r.channel_versions = s.text(10);
  r.metadata = s.text(11);
  r.values_kind = s.text(12);
  return r;
}

// The checkpoint schema and its version check, inside the connection's
// opening transaction. Repeatable: a busy failure part-way leaves nothing
// that a second attempt trips over.
void prepare_database(sqlite3* db) {
  for (const char* ddl : kSchema) exec(db, ddl);
  tarnel::sqlite::claim_meta_version(db, kCheckpointMetaKey, kCheckpointStoreVersion, "SqliteCheckpointStore");
}

}  // namespace

struct SqliteCheckpointStore::Impl {
  explicit Impl(const std::string& path)
      : conn(path, "SqliteCheckpointStore", prepare_database), mu(conn.mu()), db(conn.db()) {}

  tarnel::sqlite::Connection conn;
  std::mutex& mu;
  sqlite3* db;

  // Rows of one SELECT over tarnel_checkpoints, with their channel values.
  std::vector<Checkpoint> load(const std::string& where, const std::string& key, std::int64_t limit) {
    std::vector<Checkpoint> out;
    Transaction txn(db, false);
    std::vector<CheckpointRow> rows;
    {
      Stmt s(db, std::string("SELECT ") + kCheckpointColumns + " FROM tarnel_checkpoints WHERE " + where +
                     " ORDER BY seq DESC LIMIT ?");
      s.bind(key, limit);
      while (s.step()) rows.push_back(read_row(s));
    }
    Stmt ch(db,
            "SELECT c.channel, b.value FROM tarnel_checkpoint_channels c JOIN tarnel_blobs b ON b.hash = c.hash "
            "WHERE c.checkpoint_id = ? ORDER BY c.position");
    for (const auto& row : rows) {
      std::vector<std::pair<std::string, std::string>> channels;
      ch.bind(row.checkpoint_id);
      while (ch.step()) channels.emplace_back(ch.text(0), ch.text(1));
      ch.reset();
      out.push_back(decode_checkpoint(row, channels));
    }
    txn.commit();
    return out;
  }

  std::string latest_id(const std::string& thread_id) {
    Stmt s(db, "SELECT checkpoint_id FROM tarnel_checkpoints WHERE thread_id = ? ORDER BY seq DESC LIMIT 1");
    s.bind(thread_id);
    return s.step() ? s.text(0) : std::string();
  }

  // One write transaction. With `expected_latest`, the thread's newest
  // checkpoint is checked inside it: BEGIN IMMEDIATE holds the file's write
  // lock from the check to the commit, and only for that long.
  void write(const EncodedCheckpoint& enc, const std::string* expected_latest) {
    const CheckpointRow& r = enc.row;
    Transaction txn(db, true);
    if (expected_latest) {
      std::string latest = latest_id(r.thread_id);
      if (latest != *expected_latest && latest != r.checkpoint_id)
        throw_checkpoint_conflict(r.thread_id, latest, *expected_latest);
    }
    {
      Stmt s(db, "SELECT thread_id FROM tarnel_checkpoints WHERE checkpoint_id = ?");
      s.bind(r.checkpoint_id);
      if (s.step() && s.text(0) != r.thread_id)
        throw std::invalid_argument("checkpoint id '" + r.checkpoint_id + "' already belongs to another thread");
    }
    {
      Stmt s(db, "INSERT INTO tarnel_blobs (hash, value) VALUES (?, ?) ON CONFLICT (hash) DO NOTHING");
      for (const auto& b : enc.blobs) {
        s.bind(b.hash, b.text).run();
        s.reset();
      }
    }
    Stmt(db,
         "INSERT INTO tarnel_checkpoints (checkpoint_id, thread_id, parent_id, step, ts, schema_version, phase, "
         "current_node, next_nodes, barrier_state, channel_versions, metadata, values_kind) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
         "ON CONFLICT (checkpoint_id) DO UPDATE SET parent_id = excluded.parent_id, step = excluded.step, "
         "ts = excluded.ts, schema_version = excluded.schema_version, phase = excluded.phase, "
         "current_node = excluded.current_node, next_nodes = excluded.next_nodes, "
         "barrier_state = excluded.barrier_state, channel_versions = excluded.channel_versions, "
         "metadata = excluded.metadata, values_kind = excluded.values_kind")
        .bind(r.checkpoint_id, r.thread_id, r.parent_id, r.step, r.ts, r.schema_version, r.phase, r.current_node,
              r.next_nodes, r.barrier_state, r.channel_versions, r.metadata, r.values_kind)
        .run();
    Stmt(db, "DELETE FROM tarnel_checkpoint_channels WHERE checkpoint_id = ?").bind(r.checkpoint_id).run();
    {
      Stmt s(db, "INSERT INTO tarnel_checkpoint_channels (checkpoint_id, channel, position, hash) VALUES (?, ?, ?, ?)");
      for (std::size_t i = 0; i < enc.blobs.size(); ++i) {
        s.bind(r.checkpoint_id, enc.blobs[i].channel, i, enc.blobs[i].hash).run();
        s.reset();
      }
    }
    txn.commit();
  }
};

SqliteCheckpointStore::SqliteCheckpointStore(std::string db_path) : impl_(std::make_unique<Impl>(db_path)) {}

SqliteCheckpointStore::~SqliteCheckpointStore() = default;

void SqliteCheckpointStore::save(const Checkpoint& checkpoint) {
  EncodedCheckpoint enc = encode_checkpoint(checkpoint);
  std::lock_guard lock(impl_->mu);
  impl_->write(enc, nullptr);
}

void SqliteCheckpointStore::save_if_latest(const Checkpoint& checkpoint, const std::string& expected_latest) {
  EncodedCheckpoint enc = encode_checkpoint(checkpoint);
  std::lock_guard lock(impl_->mu);
  impl_->write(enc, &expected_latest);
}

std::optional<std::string> SqliteCheckpointStore::latest_id(const std::string& thread_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(impl_->mu);
  return impl_->latest_id(thread_id);
}

std::optional<Checkpoint> SqliteCheckpointStore::load_latest(const std::string& thread_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(impl_->mu);
  auto rows = impl_->load("thread_id = ?", thread_id, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<Checkpoint> SqliteCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  std::lock_guard lock(impl_->mu);
  auto rows = impl_->load("checkpoint_id = ?", checkpoint_id, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<Checkpoint> SqliteCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
  check_thread_id(thread_id);
  if (limit <= 0) return {};
  std::lock_guard lock(impl_->mu);
  return impl_->load("thread_id = ?", thread_id, limit);
}

void SqliteCheckpointStore::delete_thread(const std::string& thread_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(impl_->mu);
  sqlite3* db = impl_->db;
  Transaction txn(db, true);
  Stmt(db,
       "DELETE FROM tarnel_checkpoint_channels WHERE checkpoint_id IN "
       "(SELECT checkpoint_id FROM tarnel_checkpoints WHERE thread_id = ?)")
      .bind(thread_id)
      .run();
  Stmt(db, "DELETE FROM tarnel_checkpoints WHERE thread_id = ?").bind(thread_id).run();
  Stmt(db, "DELETE FROM tarnel_writes WHERE thread_id = ?").bind(thread_id).run();
  // Blobs no checkpoint refers to any more, including those left by
  // re-saved checkpoints.
  Stmt(db,
       "DELETE FROM tarnel_blobs WHERE NOT EXISTS "
       "(SELECT 1 FROM tarnel_checkpoint_channels c WHERE c.hash = tarnel_blobs.hash)")
      .run();
  txn.commit();
}

void SqliteCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                       const PendingWrite& write) {
  check_thread_id(thread_id);
  PendingWriteRow w = encode_pending_write(write);
  std::lock_guard lock(impl_->mu);
  sqlite3* db = impl_->db;
  Transaction txn(db, true);
  Stmt(db,
       "INSERT INTO tarnel_writes (thread_id, parent_id, task_id, task_path, node_name, writes, command, sends, "
       "step, ts, seq) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
       "(SELECT COALESCE(MAX(seq), 0) + 1 FROM tarnel_writes WHERE thread_id = ? AND parent_id = ?)) "
       "ON CONFLICT (thread_id, parent_id, task_id) DO UPDATE SET task_path = excluded.task_path, "
       "node_name = excluded.node_name, writes = excluded.writes, command = excluded.command, "
       "sends = excluded.sends, step = excluded.step, ts = excluded.ts")
      .bind(thread_id, parent_checkpoint_id, w.task_id, w.task_path, w.node_name, w.writes, w.command, w.sends,
            w.step, w.ts, thread_id, parent_checkpoint_id)
      .run();
  txn.commit();
}

std::vector<PendingWrite> SqliteCheckpointStore::get_writes(const std::string& thread_id,
                                                            const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(impl_->mu);
  Stmt s(impl_->db,
         "SELECT task_id, task_path, node_name, writes, command, sends, step, ts FROM tarnel_writes "
         "WHERE thread_id = ? AND parent_id = ? ORDER BY seq");
  s.bind(thread_id, parent_checkpoint_id);
  std::vector<PendingWrite> out;
  while (s.step()) {
    PendingWriteRow r{s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.text(5), s.integer(6), s.integer(7)};
    out.push_back(decode_pending_write(r));
  }
  return out;
}

void SqliteCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(impl_->mu);
  Stmt(impl_->db, "DELETE FROM tarnel_writes WHERE thread_id = ? AND parent_id = ?")
      .bind(thread_id, parent_checkpoint_id)
      .run();
}

std::size_t SqliteCheckpointStore::blob_count() const {
  std::lock_guard lock(impl_->mu);
  Stmt s(impl_->db, "SELECT COUNT(*) FROM tarnel_blobs");
  return s.step() ? static_cast<std::size_t>(s.integer(0)) : 0;
}

}  // namespace tarnel::graph
