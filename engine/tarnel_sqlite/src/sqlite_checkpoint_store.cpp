#include "tarnel/graph/sqlite_checkpoint_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "tarnel/checkpoint/checkpoint_codec.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph {

namespace {

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS tarnel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT",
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

// How long a busy database is waited for, by the busy handler and by the
// retries of the opening steps that return busy without calling it.
constexpr int kBusyTimeoutMs = 5000;

// Carries SQLite's result code so that callers can tell "busy" apart.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  bool busy() const { return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED; }

 private:
  int code_;
};

[[noreturn]] void fail(sqlite3* db, std::string_view what) {
  throw SqliteError("SqliteCheckpointStore: " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"),
                    db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
}

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
      fail(db, "prepare");
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds in order, starting at 1. Strings must outlive the statement's run.
  template <class... A>
  Stmt& bind(const A&... args) {
    int i = 0;
    (bind_one(++i, args), ...);
    return *this;
  }
  // True while a row is available.
  bool step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, "step");
  }
  void run() {
    while (step()) {
    }
  }
  std::string text(int col) {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
  }
  std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
  bool is_null(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  void bind_one(int i, std::string_view s) {
    if (sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC) != SQLITE_OK)
      fail(db_, "bind");
  }
  void bind_one(int i, const std::string& s) { bind_one(i, std::string_view(s)); }
  void bind_one(int i, const char* s) { bind_one(i, std::string_view(s)); }
  void bind_one(int i, std::int64_t v) {
    if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) fail(db_, "bind");
  }
  void bind_one(int i, std::int32_t v) { bind_one(i, static_cast<std::int64_t>(v)); }
  void bind_one(int i, std::size_t v) { bind_one(i, static_cast<std::int64_t>(v)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw SqliteError("SqliteCheckpointStore: " + msg, sqlite3_extended_errcode(db));
  }
}

// Rolls back unless committed.
class Transaction {
 public:
  Transaction(sqlite3* db, bool write) : db_(db) { exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    exec(db_, "COMMIT");
    open_ = false;
  }

 private:
  sqlite3* db_;
  bool open_ = true;
};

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

// Switching to WAL and reading the schema while another process opens the
// same file can return busy at once, without the busy handler: such steps
// are retried until the busy timeout's worth of time has passed.
template <class F>
void retry_while_busy(F&& step) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBusyTimeoutMs);
  for (auto pause = std::chrono::milliseconds(1);; pause = std::min(pause * 2, std::chrono::milliseconds(50))) {
    try {
      step();
      return;
    } catch (const SqliteError& e) {
      if (!e.busy() || std::chrono::steady_clock::now() >= deadline) throw;
    }
    std::this_thread::sleep_for(pause);
  }
}

// WAL, durable commits, the schema and its version check. Repeatable: a
// busy failure part-way leaves nothing that a second attempt trips over.
void prepare_database(sqlite3* db) {
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA synchronous=FULL");
  Transaction txn(db, true);
  for (const char* ddl : kSchema) exec(db, ddl);
  std::optional<std::string> stored;
  {
    Stmt s(db, "SELECT value FROM tarnel_meta WHERE key = ?");
    s.bind(kCheckpointMetaKey);
    if (s.step()) stored = s.text(0);
  }
  if (!stored) {
    std::string version = std::to_string(kCheckpointStoreVersion);
    Stmt(db, "INSERT INTO tarnel_meta (key, value) VALUES (?, ?)").bind(kCheckpointMetaKey, version).run();
  } else {
    check_store_version("SqliteCheckpointStore", *stored);
  }
  txn.commit();
}

}  // namespace

struct SqliteCheckpointStore::Impl {
  mutable std::mutex mu;
  sqlite3* db = nullptr;

  ~Impl() {
    if (db) sqlite3_close_v2(db);
  }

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

SqliteCheckpointStore::SqliteCheckpointStore(std::string db_path) : impl_(std::make_unique<Impl>()) {
  // Literal path: no URI parsing, so the name is never read as options.
  int rc = sqlite3_open_v2(db_path.c_str(), &impl_->db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = impl_->db ? sqlite3_errmsg(impl_->db) : "out of memory";
    throw std::runtime_error("SqliteCheckpointStore: cannot open '" + db_path + "': " + msg);
  }
  sqlite3* db = impl_->db;
  sqlite3_extended_result_codes(db, 1);
  // Before the first statement: every later step waits for other openers.
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  retry_while_busy([db] { prepare_database(db); });
}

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
