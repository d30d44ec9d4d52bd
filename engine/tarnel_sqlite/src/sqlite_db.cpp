#include "sqlite_db.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

namespace tarnel::sqlite {

void fail(sqlite3* db, std::string_view what) {
  throw SqliteError("SQLite " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"),
                    db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM);
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    throw SqliteError("SQLite: " + msg, sqlite3_extended_errcode(db));
  }
}

Stmt::Stmt(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    fail(db, "prepare");
}

Stmt::Stmt(Connection& conn, std::string_view sql) : db_(conn.db()), stmt_(conn.prepared(sql)), kept_(true) {}

bool Stmt::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  fail(db_, "step");
}

std::string Stmt::text(int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

void Stmt::bind_one(int i, std::string_view s) {
  if (sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_STATIC) != SQLITE_OK)
    fail(db_, "bind");
}

void Stmt::bind_one(int i, std::int64_t v) {
  if (sqlite3_bind_int64(stmt_, i, v) != SQLITE_OK) fail(db_, "bind");
}

void claim_meta_version(sqlite3* db, std::string_view key, int version, std::string_view who) {
  std::optional<std::string> stored;
  {
    Stmt s(db, "SELECT value FROM tarnel_meta WHERE key = ?");
    s.bind(key);
    if (s.step()) stored = s.text(0);
  }
  if (!stored) {
    Stmt(db, "INSERT INTO tarnel_meta (key, value) VALUES (?, ?)").bind(key, std::to_string(version)).run();
    return;
  }
  const std::string name(who);
  long long found = 0;
  try {
    found = std::stoll(*stored);
  } catch (const std::exception&) {
    throw std::runtime_error(name + ": corrupt schema version in tarnel_meta");
  }
  if (found > version)
    throw std::runtime_error(name + ": the database holds schema version " + *stored +
                             ", newer than this engine supports (" + std::to_string(version) + ")");
  if (found < version)
    Stmt(db, "UPDATE tarnel_meta SET value = ? WHERE key = ?").bind(std::to_string(version), key).run();
}

namespace {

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

}  // namespace

Connection::Connection(const std::string& path, std::string_view who, const std::function<void(sqlite3*)>& prepare) {
  const std::string name(who);
  if (path.find('\0') != std::string::npos) throw std::invalid_argument(name + ": database path contains NUL");
  // Literal path: no URI parsing, so the name is never read as options.
  int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    if (db_) sqlite3_close_v2(db_);
    db_ = nullptr;
    throw std::runtime_error(name + ": cannot open '" + path + "': " + msg);
  }
  try {
    sqlite3_extended_result_codes(db_, 1);
    // Before the first statement: every later step waits for other openers.
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    retry_while_busy([this, &prepare] {
      exec(db_, "PRAGMA journal_mode=WAL");
      exec(db_, "PRAGMA synchronous=FULL");
      Transaction txn(db_, true);
      exec(db_, "CREATE TABLE IF NOT EXISTS tarnel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT");
      prepare(db_);
      txn.commit();
    });
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

sqlite3_stmt* Connection::prepared(std::string_view sql) {
  auto found = prepared_.find(std::string(sql));
  if (found != prepared_.end()) return found->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK)
    fail(db_, "prepare");
  prepared_.emplace(std::string(sql), stmt);
  return stmt;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : prepared_) sqlite3_finalize(stmt);
  if (db_) sqlite3_close_v2(db_);
}

}  // namespace tarnel::sqlite
