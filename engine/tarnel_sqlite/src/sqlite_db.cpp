#include "sqlite_db.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <new>
#include <optional>
#include <thread>
#include <utility>

#include "fork_guard.hpp"
#include "tarnel/cancel/cancel_scope.hpp"
#include "tarnel/support/shared_driver.hpp"
#include "tarnel/support/shutdown.hpp"

namespace tarnel::sqlite {

namespace {
// Why the busy wait of the calling thread gave up, when it did not run out
// of its own time.
enum class GaveUp { No, Cancelled, Deadline };
thread_local GaveUp t_gave_up = GaveUp::No;
// The connection lock the calling thread holds innermost.
thread_local ConnectionLock* t_held = nullptr;

// A statement that gave up waiting for the database because the run the
// calling thread works for was cancelled fails with the run's cancellation;
// one that reached its call's deadline says which store waited for what.
[[noreturn]] void raise(sqlite3* db, const std::string& message) {
  const int code = db ? sqlite3_extended_errcode(db) : SQLITE_NOMEM;
  const GaveUp why = std::exchange(t_gave_up, GaveUp::No);
  if ((code & 0xff) == SQLITE_BUSY) {
    if (why == GaveUp::Cancelled) throw RunCancelled();
    if (why == GaveUp::Deadline && t_held) t_held->timed_out(code);
  }
  throw SqliteError(message, code);
}

// What a store says once it waited its bound for a lock held elsewhere.
std::string waited_for_lock(const std::string& who, const std::string& path) {
  return who + ": waited " + std::to_string(kBusyTimeoutMs / 1000) + " s for the lock of '" + path +
         "': database is locked";
}

}  // namespace

// The blocked clock at `at`: before the first pause since the file came
// free, its reading then.
ConnectionLock::Clock::duration ConnectionLock::blocked(Clock::time_point at) const {
  auto after = std::upper_bound(spans_.begin(), spans_.end(), at,
                                [](Clock::time_point t, const Span& span) { return t < span.from; });
  if (after == spans_.begin()) return fresh_;
  const Span& span = *std::prev(after);
  return span.before + (std::min(at, span.until) - span.from);
}

// What a call that came at `mark` on the blocked clock has waited so far.
ConnectionLock::Clock::duration ConnectionLock::waited(Clock::duration mark, Clock::time_point now) const {
  return blocked(now) - std::max(mark, fresh_);
}

void ConnectionLock::came_free(Clock::time_point now) {
  fresh_ = blocked(now);
  spans_.clear();
  in_busy_ = false;
}

void ConnectionLock::lock() {
  const auto now = Clock::now();
  const auto since = support::handed_over_at();
  Clock::duration mark;
  {
    std::lock_guard guard(state_);
    mark = blocked(since ? std::min(*since, now) : now);
  }
  if (!mu_.try_lock()) wait(mark);
  {
    std::lock_guard guard(state_);
    mark_ = mark;
  }
  outer_ = std::exchange(t_held, this);
}

void ConnectionLock::unlock() noexcept {
  t_held = outer_;
  {
    std::lock_guard guard(state_);
    if (in_busy_) came_free(Clock::now());
  }
  mu_.unlock();
}

// Another thread's call holds the connection: waited for in slices, in
// which a cancel can end the wait and the time counted so far (only while
// the blocked clock runs) is looked at.
void ConnectionLock::wait(Clock::duration mark) {
  const WaitCut cut;
  for (;;) {
    Clock::duration left;
    {
      std::lock_guard guard(state_);
      left = std::chrono::milliseconds(kBusyTimeoutMs) - waited(mark, Clock::now());
    }
    if (left <= Clock::duration::zero()) timed_out(SQLITE_BUSY);
    if (mu_.try_lock_for(std::min<Clock::duration>(left, std::chrono::milliseconds(10)))) return;
    if (cut.due()) throw RunCancelled();
  }
}

std::optional<ConnectionLock::Clock::duration> ConnectionLock::busy(bool first, Clock::duration pause) noexcept {
  static constexpr std::size_t kMostSpans = 1024;
  const auto now = Clock::now();
  {
    std::lock_guard guard(state_);
    // A busy wait before this one that did not give up ended with the lock.
    if (first && in_busy_) came_free(now);
    const Clock::duration left = std::chrono::milliseconds(kBusyTimeoutMs) - waited(mark_, now);
    if (left <= Clock::duration::zero()) {
      in_busy_ = false;
      return std::nullopt;
    }
    pause = std::min(pause, left);
    in_busy_ = true;
    // A pause that follows the last within a millisecond continues it.
    if (!spans_.empty() && now - spans_.back().until < std::chrono::milliseconds(1)) {
      spans_.back().until = std::max(spans_.back().until, now + pause);
    } else {
      // Past kMostSpans the oldest go: a call that came before what is
      // kept then counts from the file's last coming free, the longer wait.
      if (spans_.size() == kMostSpans) spans_.erase(spans_.begin(), spans_.begin() + kMostSpans / 2);
      try {
        spans_.push_back({now, now + pause, blocked(now)});
      } catch (const std::bad_alloc&) {  // SQLite calls this: nothing may leave it
        if (!spans_.empty()) spans_.back().until = now + pause;
      }
    }
  }
  return pause;
}

void ConnectionLock::gave_up() noexcept {
  std::lock_guard guard(state_);
  in_busy_ = false;
}

void ConnectionLock::timed_out(int code) const {
  throw SqliteError(waited_for_lock(who_, path_), code);
}

void fail(sqlite3* db, std::string_view what) {
  raise(db, "SQLite " + std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

void exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    raise(db, "SQLite: " + msg);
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

// From the library's load on, so that a store's file other libraries of the
// process still have open is guarded too (fork_guard.hpp).
[[maybe_unused]] const int g_fork_watch = watch_forks();

// SQLite's busy wait: from a millisecond up to 50 ms between tries, until
// the call holding the connection has waited its bound (ConnectionLock::
// busy), else for the busy timeout's worth of time. A cancel of the call
// the thread works for ends it (WaitCut): at once, or, for a save of work
// done, once the save's grace has run out (it waits as any save does until
// then).
int wait_while_busy(void*, int tries) {
  static constexpr int kPauses[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50};
  constexpr int kCount = static_cast<int>(std::size(kPauses));
  thread_local std::optional<WaitCut> cut;
  thread_local std::chrono::steady_clock::time_point deadline;
  const auto now = std::chrono::steady_clock::now();
  if (tries == 0) {
    t_gave_up = GaveUp::No;
    cut.emplace();
    deadline = now + std::chrono::milliseconds(kBusyTimeoutMs);
  } else if (cut->due()) {
    t_gave_up = GaveUp::Cancelled;
    if (t_held) t_held->gave_up();
    return 0;
  }
  std::chrono::steady_clock::duration pause = std::chrono::milliseconds(tries < kCount ? kPauses[tries] : 50);
  if (t_held) {
    const auto granted = t_held->busy(tries == 0, pause);
    if (!granted) {
      t_gave_up = GaveUp::Deadline;
      return 0;
    }
    pause = *granted;
  } else {
    if (now >= deadline) return 0;
    pause = std::min<std::chrono::steady_clock::duration>(pause, deadline - now);
  }
  std::this_thread::sleep_for(pause);
  return 1;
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

}  // namespace

struct Connection::Handle {
  Handle(const std::string& path, const std::string& name, const std::function<void(sqlite3*)>& prepare);
  ~Handle() {
    for (auto& [sql, stmt] : prepared) sqlite3_finalize(stmt);
    if (!db) return;
    sqlite3_close_v2(db);
    let_go_unused_files();
  }

  const support::ProcessStamp made;
  sqlite3* db = nullptr;
  ConnectionLock mu;
  std::unordered_map<std::string, sqlite3_stmt*> prepared;
};

Connection::Handle::Handle(const std::string& path, const std::string& name,
                           const std::function<void(sqlite3*)>& prepare)
    : mu(name, path) {
  // Literal path: no URI parsing, so the name is never read as options.
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    if (db) sqlite3_close_v2(db);
    db = nullptr;
    throw std::runtime_error(name + ": cannot open '" + path + "': " + msg);
  }
  try {
    sqlite3_extended_result_codes(db, 1);
    // Before the first statement: every later step waits for other openers.
    sqlite3_busy_handler(db, &wait_while_busy, nullptr);
    try {
      retry_while_busy([this, &prepare] {
        exec(db, "PRAGMA journal_mode=WAL");
        exec(db, "PRAGMA synchronous=FULL");
        Transaction txn(db, true);
        exec(db, "CREATE TABLE IF NOT EXISTS tarnel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) STRICT");
        prepare(db);
        txn.commit();
      });
    } catch (const SqliteError& e) {
      if (!e.busy()) throw;
      throw SqliteError(waited_for_lock(name, path) +
                            " (another connection or process holds it; open the store again once it lets go)",
                        e.code());
    }
    remember_store_file(path);
  } catch (...) {
    sqlite3_close_v2(db);
    db = nullptr;
    throw;
  }
}

Connection::Connection(const std::string& path, std::string_view who, std::function<void(sqlite3*)> prepare)
    : path_(path), who_(who), prepare_(std::move(prepare)) {
  if (path.find('\0') != std::string::npos) throw std::invalid_argument(who_ + ": database path contains NUL");
  live_.store(new Handle(path_, who_, prepare_), std::memory_order_release);
}

Connection::~Connection() {
  Handle* h = live_.load(std::memory_order_acquire);
  if (h->made.here()) delete h;  // an ancestor's handle is never closed here
}

Connection::Handle& Connection::handle() const {
  return support::this_process(live_, [this] {
    if (path_.empty() || path_ == ":memory:")
      throw std::runtime_error(who_ + ": a private database opened before a fork cannot be used in the forked process");
    return new Handle(path_, who_, prepare_);
  });
}

ConnectionLock& Connection::mu() const { return handle().mu; }

sqlite3* Connection::db() const { return handle().db; }

sqlite3_stmt* Connection::prepared(std::string_view sql) {
  auto& kept = handle().prepared;
  auto found = kept.find(std::string(sql));
  if (found != kept.end()) return found->second;
  sqlite3* db = this->db();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) !=
      SQLITE_OK)
    fail(db, "prepare");
  kept.emplace(std::string(sql), stmt);
  return stmt;
}

}  // namespace tarnel::sqlite
