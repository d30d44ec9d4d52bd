// The one SQLite connection mechanism of every store in this library: literal
// paths, WAL with durable commits, a busy timeout shared by processes, write
// transactions that take the file's write lock up front, and prepared
// statements with parameters only (table names are fixed constants).
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarnel::sqlite {

// How long a busy database is waited for, by the busy handler and by the
// retries of the opening steps that return busy without calling it.
inline constexpr int kBusyTimeoutMs = 5000;

// Carries SQLite's result code so that callers can tell "busy" apart.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(const std::string& what, int code) : std::runtime_error(what), code_(code) {}
  bool busy() const { return (code_ & 0xff) == SQLITE_BUSY || (code_ & 0xff) == SQLITE_LOCKED; }
  int code() const { return code_; }

 private:
  int code_;
};

[[noreturn]] void fail(sqlite3* db, std::string_view what);
void exec(sqlite3* db, const char* sql);

class Connection;

class Stmt {
 public:
  Stmt(sqlite3* db, std::string_view sql);
  // The connection's prepared copy of `sql`, reset and kept when this ends
  // (see Connection::prepared). One Stmt per text at a time.
  Stmt(Connection& conn, std::string_view sql);
  ~Stmt() {
    if (kept_)
      reset();
    else
      sqlite3_finalize(stmt_);
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Binds in order, starting at 1. Strings must outlive the statement's run.
  template <class... A>
  Stmt& bind(const A&... args) {
    int i = 0;
    (bind_one(++i, args), ...);
    return *this;
  }
  // Binds one parameter (1-based).
  template <class T>
  Stmt& bind_at(int i, const T& value) {
    bind_one(i, value);
    return *this;
  }
  // True while a row is available.
  bool step();
  void run() {
    while (step()) {
    }
  }
  std::string text(int col);
  std::int64_t integer(int col) { return sqlite3_column_int64(stmt_, col); }
  bool is_null(int col) { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  void reset() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

 private:
  void bind_one(int i, std::string_view s);
  void bind_one(int i, const std::string& s) { bind_one(i, std::string_view(s)); }
  void bind_one(int i, const char* s) { bind_one(i, std::string_view(s)); }
  void bind_one(int i, std::int64_t v);
  void bind_one(int i, std::int32_t v) { bind_one(i, static_cast<std::int64_t>(v)); }
  void bind_one(int i, std::size_t v) { bind_one(i, static_cast<std::int64_t>(v)); }

  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  bool kept_ = false;
};

// Rolls back unless committed. A write transaction is BEGIN IMMEDIATE, so a
// check and the write it guards see one state of the file.
class Transaction {
 public:
  Transaction(sqlite3* db, bool write) : db_(db) { exec(db, write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  ~Transaction() {
    if (open_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  void commit() {
    exec(db_, "COMMIT");
    open_ = false;
  }

 private:
  sqlite3* db_;
  bool open_ = true;
};

// Stores a component's schema version under `key` in tarnel_meta (raising
// an older one: older engines then refuse what they could misread), or
// refuses a database whose stored version is not a number or newer than
// `version` (std::runtime_error naming `who`). Runs inside the caller's
// transaction; tarnel_meta must exist.
void claim_meta_version(sqlite3* db, std::string_view key, int version, std::string_view who);

// The lock of one connection. Store methods take it with std::lock_guard.
// A store call waits kBusyTimeoutMs in all for a lock held by another
// connection (of this process or another): the busy waits of its own
// statements count, and so does its wait for the connection (and, for the
// work of an awaitable run, for a store thread: support::handed_over_at)
// while the call ahead of it waits for such a lock; queueing behind this
// process's own work does not. Once the file comes free to the connection
// (a busy wait ends with the lock taken), what each call waited is forgotten.
// Past the bound (a call queued for the connection looks every 10 ms) the
// waiting step fails with SqliteError "<who>: waited 5 s for the lock of
// '<path>': database is locked". The cancel of the call's token ends either
// wait (WaitCut): RunCancelled.
class ConnectionLock {
 public:
  using Clock = std::chrono::steady_clock;

  ConnectionLock(std::string who, std::string path) : who_(std::move(who)), path_(std::move(path)) {}
  void lock();
  void unlock() noexcept;

  // For the busy wait of the holder's statement (`first`: its first call):
  // how long to pause before trying again, at most `pause`; none once the
  // call has waited its bound, which ends the wait.
  std::optional<Clock::duration> busy(bool first, Clock::duration pause) noexcept;
  // The holder's busy wait ended without the lock (a cancel).
  void gave_up() noexcept;
  [[noreturn]] void timed_out(int code) const;

 private:
  // A pause of a busy wait, with the blocked clock at its start.
  struct Span {
    Clock::time_point from, until;
    Clock::duration before;
  };
  Clock::duration blocked(Clock::time_point at) const;
  Clock::duration waited(Clock::duration mark, Clock::time_point now) const;
  void came_free(Clock::time_point now);
  void wait(Clock::duration mark);

  const std::string who_;
  const std::string path_;
  std::timed_mutex mu_;  // the connection's
  std::mutex state_;
  // Guarded by state_. The blocked clock runs while the holder's statement
  // waits for another connection's lock: `fresh_` when the file last came
  // free to the connection, `spans_` the pauses since then.
  Clock::duration fresh_{};
  std::vector<Span> spans_;
  bool in_busy_ = false;    // the holder is in a busy wait that has not ended without the lock
  Clock::duration mark_{};  // the blocked clock when the holder's call came
  // Set by the holder: the lock its thread held before.
  ConnectionLock* outer_ = nullptr;
};

// One connection behind a lock. Store methods hold `mu` for the whole of
// their database work and never call out of the store while holding it.
//
// A connection belongs to the process that opened it (SQLite's handles and
// file locks must not cross a fork). In a forked child the first `mu()` opens
// the file again, with a mutex of its own, and the parent's handle is left
// open and unused; a private database (":memory:" or the empty path) cannot
// be opened again, so there that call is std::runtime_error naming `who`.
class Connection {
 public:
  // Opens `path` literally (no URI, no "~"; ":memory:" is SQLite's private
  // in-memory database), creating the file if missing, and runs `prepare`
  // (schema and version work) inside a write transaction, retried while the
  // file is busy. A path containing NUL is std::invalid_argument, because
  // SQLite would open the file named by its first part; open and DDL failures
  // are std::runtime_error naming `who`.
  Connection(const std::string& path, std::string_view who, std::function<void(sqlite3*)> prepare);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Both of this process's connection; `db` with `mu` held.
  ConnectionLock& mu() const;
  sqlite3* db() const;
  // `sql` prepared once and kept for the connection's life, so a statement
  // run on every save is not parsed again each time. Callers hold `mu`.
  sqlite3_stmt* prepared(std::string_view sql);

 private:
  struct Handle;  // one process's open connection
  Handle& handle() const;

  const std::string path_;
  const std::string who_;
  const std::function<void(sqlite3*)> prepare_;
  mutable std::atomic<Handle*> live_;  // owned unless an ancestor opened it
};

}  // namespace tarnel::sqlite
