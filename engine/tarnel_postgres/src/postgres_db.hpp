// The one libpq mechanism of this library: connections opened from a
// connection string whose secrets never reach an error text, a fixed pool
// of them, statements with parameters only (table names are fixed
// constants), each prepared once per connection, and transactions retried
// once on a fresh connection when the old one broke.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnel/checkpoint/checkpoint_sql.hpp"
#include "tarnel/support/shutdown.hpp"

namespace tarnel::postgres {

// How long an operation waits for a pooled connection.
inline constexpr auto kConnectionWait = std::chrono::seconds(30);

// Thrown for a failed statement; `broken` when the connection is gone, so
// the operation may be retried on a fresh one; `unprepared` when the server
// no longer has one of the connection's prepared statements (SQLSTATE
// 26000), so the operation may be retried after preparing them again.
struct PgError : std::runtime_error {
  PgError(const std::string& what, bool broken, bool unprepared = false)
      : std::runtime_error(what), broken(broken), unprepared(unprepared) {}
  bool broken;
  bool unprepared;
};

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  int rows() const { return PQntuples(r_); }
  int columns() const { return PQnfields(r_); }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
  }
  std::int64_t integer(int row, int col) const { return std::stoll(PQgetvalue(r_, row, col)); }
  bool ok() const {
    ExecStatusType st = r_ ? PQresultStatus(r_) : PGRES_FATAL_ERROR;
    return st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  }
  const PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

// One statement of a pipeline; the parameters must outlive the call.
struct Statement {
  const char* sql;
  std::vector<const std::string*> params;
};

// One pooled connection and the statements prepared on it. The server keeps
// a prepared statement for as long as the connection lives (a rollback keeps
// it too) and forgets it with the connection; so does this record: a
// replacement connection prepares its statements again. The server also
// drops them on `DEALLOCATE ALL` or `DISCARD ALL` (a pooler's reset query);
// the first statement that then fails makes this record forget them all.
class Connection {
 public:
  explicit Connection(PGconn* pg) : pg_(pg) {}
  // One opened before a fork is the parent's session: PQfinish would end it
  // for the parent (its goodbye goes out on the shared socket), so a forked
  // child leaves it as it is.
  ~Connection() {
    if (opened_.here()) PQfinish(pg_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  PGconn* get() const { return pg_; }
  // False in a forked child for its parent's connection, which it must
  // never send on: the pool connects again instead.
  bool opened_here() const noexcept { return opened_.here(); }

 private:
  friend class Pool;
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  PGconn* pg_;
  const tarnel::support::ProcessStamp opened_;
  // Statement names by SQL text: each is prepared, or its prepare is in
  // the pipeline being sent. The texts are the library's fixed statements,
  // so the set stays small.
  std::unordered_map<std::string, std::string, TextHash, std::equal_to<>> prepared_;
  std::size_t names_ = 0;
  // A cancel request was sent for one of this lease's statements.
  bool cancel_sent_ = false;
};

// A text[] parameter holding `items` in order (PostgreSQL's array input
// form: every element quoted), for statements that take a list of values
// through unnest(). A NUL in an item is refused when the statement is sent.
std::string text_array(const std::vector<const std::string*>& items);

// Row `i` of a result whose columns come in the table's order.
template <class Row, std::size_t N>
Row read_row(const graph::SqlColumn<Row> (&columns)[N], const Result& r, int i) {
  return graph::read_sql_row(
      columns, [&](int c) { return r.text(i, c); }, [&](int c) { return r.integer(i, c); });
}

// Text parameters in column order: libpq sends every value as text.
template <class Row, std::size_t N>
std::vector<std::string> row_params(const graph::SqlColumn<Row> (&columns)[N], const Row& row) {
  std::vector<std::string> out;
  auto add = [&](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
      out.push_back(v);
    else
      out.push_back(std::to_string(v));
  };
  graph::each_sql_value(columns, row, add);
  return out;
}

// `size` connections to one database. Errors are std::runtime_error (PgError
// for a failed statement) whose text starts with `who`; a malformed
// connection string or a size of 0 is std::invalid_argument.
class Pool {
 public:
  Pool(std::string dsn, std::size_t size, std::string_view who);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  std::size_t size() const noexcept { return size_; }
  // Broken connections replaced so far.
  std::size_t reconnects() const noexcept { return reconnects_.load(); }

  // Always parameterised: values travel apart from the SQL text. Text
  // parameters are NUL-terminated, and PostgreSQL text cannot hold NUL, so a
  // value containing one is std::invalid_argument. One round trip, the
  // statement's prepare included (`pipeline` of one).
  Result exec(Connection& c, const char* sql, const std::vector<const std::string*>& params = {});

  // Sends the statements together and waits once for all their results
  // (libpq pipeline mode): one round trip instead of one per statement.
  // Each statement runs prepared under a name of its own on this
  // connection, so the server parses and plans it once per connection: one
  // the connection has not prepared yet is prepared in the same pipeline,
  // just before its first use; a prepare that fails is the result of its
  // statement. Results come back in order and unchecked; after a failed
  // statement the server skips the rest, whose results fail too. `check`
  // each in order. Every result of a pipeline of several is small, so
  // sending all before reading cannot fill the socket both ways (a single
  // statement's result may be of any size). A NUL in any value is refused
  // before sending. The host's interrupt (Ctrl-C on Python's main thread,
  // support::wait_interruptibly) and a cancel of the calling thread's
  // CancelScope token that come while the results are awaited ask the
  // server to cancel the running statement; the results are read to the
  // end and the interrupt, or RunCancelled, is thrown, so `run` rolls back
  // and keeps the connection without running the body again.
  std::vector<Result> pipeline(Connection& c, const std::vector<Statement>& statements);
  // The result, or PgError for a failed statement, as `exec` throws.
  const Result& check(Connection& c, const Result& r) const;

  // Runs `body(conn)` on a pooled connection. A transaction the body leaves
  // open when it throws is rolled back. A connection that broke is replaced,
  // and one whose prepared statements the server dropped forgets them; then
  // the body runs once more (so every body must be idempotent), preparing
  // its statements anew. A second failure of either kind is thrown.
  template <class F>
  auto run(F&& body) {
    for (int attempt = 0;; ++attempt) {
      Lease lease(*this);
      Connection& c = lease.get();
      try {
        return body(c);
      } catch (const PgError& e) {
        if (e.broken) {
          lease.drop();
        } else {
          roll_back(c.get());
          if (e.unprepared) c.prepared_.clear();
        }
        if (attempt == 0 && (e.broken || e.unprepared)) continue;
        throw;
      } catch (...) {
        // A connection left inside a pipeline has answers nobody reads.
        if (PQstatus(c.get()) == CONNECTION_OK && PQpipelineStatus(c.get()) == PQ_PIPELINE_OFF)
          roll_back(c.get());
        else
          lease.drop();
        throw;
      }
    }
  }

  // `run` inside one transaction opened by `begin`.
  template <class F>
  auto transact(const char* begin, F&& body) {
    return run([&](Connection& c) {
      exec(c, begin);
      if constexpr (std::is_void_v<decltype(body(c))>) {
        body(c);
        exec(c, "COMMIT");
      } else {
        auto result = body(c);
        exec(c, "COMMIT");
        return result;
      }
    });
  }

 private:
  // One pooled connection for the duration of an operation.
  class Lease {
   public:
    explicit Lease(Pool& pool);
    ~Lease() { give_back(); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Connection& get() const { return *conn_; }
    // Closes a broken connection; its slot reconnects on its next lease.
    void drop();

   private:
    void give_back();
    void settle();
    Pool& pool_;
    std::unique_ptr<Connection> conn_;
  };

  std::unique_ptr<Connection> connect();
  // A connection just made, set up for the store's use.
  std::unique_ptr<Connection> set_up(std::unique_ptr<Connection> c) const;
  static void roll_back(PGconn* c) {
    if (PQtransactionStatus(c) != PQTRANS_IDLE) PQclear(PQexec(c, "ROLLBACK"));
  }
  std::vector<const char*> values(const std::vector<const std::string*>& params) const;
  std::string scrub(std::string text) const;
  std::string fault(std::string_view what) const { return who_ + ": " + std::string(what); }

  std::string who_;
  std::string dsn_;
  std::vector<std::string> secrets_;  // never shown in an error
  std::size_t size_ = 0;
  std::atomic<std::size_t> reconnects_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<Connection>> idle_;  // null = slot to reconnect
};

}  // namespace tarnel::postgres
