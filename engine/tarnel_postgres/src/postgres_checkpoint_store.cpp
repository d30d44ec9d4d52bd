#include "tarnel/graph/postgres_checkpoint_store.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <type_traits>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnel/checkpoint/checkpoint_codec.hpp"
#include "tarnel/checkpoint/checkpoint_sql.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph {

namespace {

// Saves hold this advisory key shared and blob collection holds it
// exclusively, so no process collects a blob a concurrent save relies on.
// DDL holds it exclusively too. A fixed constant, never outside input.
#define TARNEL_PG_LOCK_KEY "7596553612651520001"
// Conditional saves of one thread hold (this class, hash of the thread id).
// The two-key form lives apart from the one-key lock above.
#define TARNEL_PG_THREAD_LOCK_CLASS "1952543342"

constexpr auto kConnectionWait = std::chrono::seconds(30);

// Thrown for a failed statement; `broken` when the connection is gone, so
// the operation may be retried on a fresh one.
struct PgError : std::runtime_error {
  PgError(const std::string& what, bool broken) : std::runtime_error(what), broken(broken) {}
  bool broken;
};

void ignore_notice(void*, const char*) {}

class Result {
 public:
  explicit Result(PGresult* r) : r_(r) {}
  ~Result() { PQclear(r_); }
  Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  int rows() const { return PQntuples(r_); }
  std::string text(int row, int col) const {
    return std::string(PQgetvalue(r_, row, col), static_cast<std::size_t>(PQgetlength(r_, row, col)));
  }
  std::int64_t integer(int row, int col) const { return std::stoll(PQgetvalue(r_, row, col)); }

 private:
  PGresult* r_;
};

// Text-format parameters are NUL-terminated; PostgreSQL text cannot hold NUL.
const std::string& no_nul(const std::string& s) {
  if (s.find('\0') != std::string::npos) throw std::invalid_argument("PostgresCheckpointStore: text contains a NUL byte");
  return s;
}

template <class Row, std::size_t N>
Row read_row(const SqlColumn<Row> (&columns)[N], const Result& r, int i) {
  return read_sql_row(columns, [&](int c) { return r.text(i, c); }, [&](int c) { return r.integer(i, c); });
}

// Text parameters in column order: libpq sends every value as text.
template <class Row, std::size_t N>
std::vector<std::string> row_params(const SqlColumn<Row> (&columns)[N], const Row& row) {
  std::vector<std::string> out;
  auto add = [&](const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>)
      out.push_back(v);
    else
      out.push_back(std::to_string(v));
  };
  each_sql_value(columns, row, add);
  return out;
}

}  // namespace

struct PostgresCheckpointStore::Impl {
  std::string dsn;
  std::vector<std::string> secrets;  // never shown in an error
  std::size_t size = 0;
  std::atomic<std::size_t> reconnects{0};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PGconn*> idle;  // null = slot to reconnect
  std::size_t out = 0;
  BlobMemo memo;

  ~Impl() {
    for (PGconn* c : idle)
      if (c) PQfinish(c);
  }

  std::string scrub(std::string text) const {
    for (const auto& s : secrets) text = redact(std::move(text), s);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  PGconn* connect() {
    PGconn* c = PQconnectdb(dsn.c_str());
    if (!c) throw std::runtime_error("PostgresCheckpointStore: out of memory");
    if (PQstatus(c) != CONNECTION_OK) {
      std::string msg = scrub(PQerrorMessage(c));
      PQfinish(c);
      throw std::runtime_error("PostgresCheckpointStore: cannot connect: " + msg);
    }
    PQsetNoticeProcessor(c, ignore_notice, nullptr);  // the engine writes no logs
    if (PQsetClientEncoding(c, "UTF8") != 0) {
      PQfinish(c);
      throw std::runtime_error("PostgresCheckpointStore: cannot use UTF8 client encoding");
    }
    return c;
  }

  // Always parameterised: values travel apart from the SQL text.
  Result exec(PGconn* c, const char* sql, const std::vector<const std::string*>& params = {}) {
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const std::string* p : params) values.push_back(no_nul(*p).c_str());
    PGresult* raw =
        PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
    Result r(raw);
    ExecStatusType st = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      std::string msg = raw ? PQresultErrorMessage(raw) : PQerrorMessage(c);
      throw PgError("PostgresCheckpointStore: " + scrub(msg), PQstatus(c) == CONNECTION_BAD);
    }
    return r;
  }

  // One pooled connection for the duration of an operation.
  class Lease {
   public:
    Lease(Impl& impl) : impl_(impl) {
      std::unique_lock lock(impl.mu);
      if (!impl.cv.wait_for(lock, kConnectionWait, [&] { return !impl.idle.empty(); }))
        throw std::runtime_error("PostgresCheckpointStore: timed out waiting for a pooled connection");
      conn_ = impl.idle.back();
      impl.idle.pop_back();
      lock.unlock();
      if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
        try {
          reopen();
        } catch (...) {
          give_back();
          throw;
        }
      }
    }
    ~Lease() { give_back(); }
    PGconn* get() const { return conn_; }
    void reopen() {
      if (conn_) {
        PQfinish(conn_);
        conn_ = nullptr;
        ++impl_.reconnects;
      }
      conn_ = impl_.connect();
    }
    void drop() {
      if (conn_) {
        PQfinish(conn_);
        conn_ = nullptr;
        ++impl_.reconnects;
      }
    }

   private:
    void give_back() {
      {
        std::lock_guard lock(impl_.mu);
        impl_.idle.push_back(conn_);
      }
      impl_.cv.notify_one();
    }
    Impl& impl_;
    PGconn* conn_ = nullptr;
  };

  // Runs `body(conn)` inside one transaction; a connection that broke is
  // replaced and the body run once more (every operation is idempotent).
  template <class F>
  auto transact(const char* begin, F&& body) {
    for (int attempt = 0;; ++attempt) {
      Lease lease(*this);
      PGconn* c = lease.get();
      try {
        exec(c, begin);
        if constexpr (std::is_void_v<decltype(body(c))>) {
          body(c);
          exec(c, "COMMIT");
          return;
        } else {
          auto result = body(c);
          exec(c, "COMMIT");
          return result;
        }
      } catch (const PgError& e) {
        if (e.broken) {
          lease.drop();
          if (attempt == 0) continue;
        } else {
          PQclear(PQexec(c, "ROLLBACK"));
        }
        throw;
      } catch (...) {
        if (PQstatus(c) == CONNECTION_OK) PQclear(PQexec(c, "ROLLBACK"));
        else lease.drop();
        throw;
      }
    }
  }

  std::vector<Checkpoint> load(const char* sql, const std::string& key, std::int64_t limit) {
    std::string lim = std::to_string(limit);
    return transact("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", [&](PGconn* c) {
      Result rows = exec(c, sql, {&key, &lim});
      BlobFetch fetch = remembering([&](const std::string& hash) -> std::optional<std::string> {
        Result b = exec(c, "SELECT value FROM tarnel_blobs WHERE hash = $1", {&hash});
        if (b.rows() == 0) return std::nullopt;
        return b.text(0, 0);
      });
      std::vector<Checkpoint> out;
      out.reserve(static_cast<std::size_t>(rows.rows()));
      for (int i = 0; i < rows.rows(); ++i) {
        CheckpointRow row = read_row(kCheckpointColumns, rows, i);
        Result ch = exec(c,
                         "SELECT c.channel, c.hash, b.value FROM tarnel_checkpoint_channels c "
                         "JOIN tarnel_blobs b ON b.hash = c.hash WHERE c.checkpoint_id = $1 ORDER BY c.position",
                         {&row.checkpoint_id});
        std::vector<StoredChannel> channels;
        for (int j = 0; j < ch.rows(); ++j) channels.push_back({ch.text(j, 0), ch.text(j, 1), ch.text(j, 2)});
        out.push_back(decode_checkpoint(row, channels, fetch));
      }
      return out;
    });
  }

  std::string latest_id(PGconn* c, const std::string& thread_id) {
    Result r = exec(c, "SELECT checkpoint_id FROM tarnel_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1",
                    {&thread_id});
    return r.rows() > 0 ? r.text(0, 0) : std::string();
  }

  // One transaction. With `expected_latest`, savers of one thread queue on
  // a transaction-scoped advisory lock keyed by the thread, so the check
  // and the insert are one step; the lock ends with the transaction, and
  // other threads' savers never wait for it (a hash collision only makes
  // two threads' saves take turns).
  // False, with nothing written, when a blob the encoding relies on was
  // collected meanwhile.
  bool write(const EncodedCheckpoint& enc, const std::string* expected_latest) {
    const CheckpointRow& r = enc.row;
    const std::vector<std::string> params = row_params(kCheckpointColumns, r);
    std::vector<const std::string*> refs;
    for (const auto& p : params) refs.push_back(&p);
    return transact("BEGIN", [&](PGconn* c) {
      if (expected_latest) {
        exec(c, "SELECT pg_advisory_xact_lock(" TARNEL_PG_THREAD_LOCK_CLASS ", hashtext($1))", {&r.thread_id});
        std::string latest = latest_id(c, r.thread_id);
        if (latest != *expected_latest && latest != r.checkpoint_id)
          throw_checkpoint_conflict(r.thread_id, latest, *expected_latest);
      }
      exec(c, "SELECT pg_advisory_xact_lock_shared(" TARNEL_PG_LOCK_KEY ")");
      Result owner = exec(c, "SELECT thread_id FROM tarnel_checkpoints WHERE checkpoint_id = $1", {&r.checkpoint_id});
      if (owner.rows() > 0 && owner.text(0, 0) != r.thread_id)
        throw std::invalid_argument("checkpoint id '" + r.checkpoint_id + "' already belongs to another thread");
      // Collection holds the lock taken above exclusively, so what is found
      // here stays until the commit.
      for (const auto& b : enc.blobs)
        if (!b.needs.empty() && exec(c, "SELECT 1 FROM tarnel_blobs WHERE hash = $1", {&b.needs}).rows() == 0)
          return false;
      for (const auto& b : enc.blobs)
        if (!b.text.empty())
          exec(c, "INSERT INTO tarnel_blobs (hash, value) VALUES ($1, $2) ON CONFLICT (hash) DO NOTHING",
               {&b.hash, &b.text});
      exec(c, checkpoint_upsert_sql(SqlDialect::Postgres).c_str(), refs);
      exec(c, "DELETE FROM tarnel_checkpoint_channels WHERE checkpoint_id = $1", {&r.checkpoint_id});
      for (std::size_t i = 0; i < enc.blobs.size(); ++i) {
        std::string pos = std::to_string(i);
        exec(c,
             "INSERT INTO tarnel_checkpoint_channels (checkpoint_id, channel, position, hash) "
             "VALUES ($1, $2, $3, $4)",
             {&r.checkpoint_id, &enc.blobs[i].channel, &pos, &enc.blobs[i].hash});
      }
      return true;
    });
  }

  void save(const Checkpoint& cp, const std::string* expected_latest) {
    save_encoded(cp, memo, [&](const EncodedCheckpoint& enc) { return write(enc, expected_latest); });
  }
};

namespace {

// Pulls the password out of the connection string, raw and decoded, so that
// no error text can carry it.
std::vector<std::string> dsn_secrets(const std::string& dsn) {
  std::vector<std::string> out{dsn};
  char* err = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o)
      if (std::string_view(o->keyword) == "password" && o->val && *o->val) out.emplace_back(o->val);
    PQconninfoFree(opts);
  } else {
    PQfreemem(err);
    throw std::invalid_argument("PostgresCheckpointStore: malformed connection string");
  }
  // URI user info: scheme://user:password@host
  if (auto scheme = dsn.find("://"); scheme != std::string::npos) {
    auto at = dsn.find('@', scheme + 3);
    auto slash = dsn.find('/', scheme + 3);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      auto colon = dsn.find(':', scheme + 3);
      if (colon != std::string::npos && colon < at && at > colon + 1)
        out.push_back(dsn.substr(colon + 1, at - colon - 1));
    }
  }
  return out;
}

}  // namespace

PostgresCheckpointStore::PostgresCheckpointStore(std::string conn_str, std::size_t pool_size)
    : impl_(std::make_unique<Impl>()) {
  if (pool_size == 0) throw std::invalid_argument("PostgresCheckpointStore: pool_size must be at least 1");
  Impl& d = *impl_;
  d.secrets = dsn_secrets(conn_str);
  d.dsn = std::move(conn_str);
  d.size = pool_size;
  d.idle.reserve(pool_size);
  for (std::size_t i = 0; i < pool_size; ++i) d.idle.push_back(d.connect());
  d.transact("BEGIN", [&](PGconn* c) {
    d.exec(c, "SELECT pg_advisory_xact_lock(" TARNEL_PG_LOCK_KEY ")");
    d.exec(c, "CREATE TABLE IF NOT EXISTS tarnel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    for (const auto& ddl : checkpoint_schema_sql(SqlDialect::Postgres)) d.exec(c, ddl.c_str());
    std::string key(kCheckpointMetaKey);
    Result r = d.exec(c, "SELECT value FROM tarnel_meta WHERE key = $1", {&key});
    if (r.rows() == 0) {
      std::string version = std::to_string(kCheckpointStoreVersion);
      d.exec(c, "INSERT INTO tarnel_meta (key, value) VALUES ($1, $2)", {&key, &version});
      return;
    }
    check_store_version("PostgresCheckpointStore", r.text(0, 0));
    // Older engines refuse the database from now on: they could not read
    // delta blobs and would collect their bases.
    std::string version = std::to_string(kCheckpointStoreVersion);
    d.exec(c, "UPDATE tarnel_meta SET value = $2 WHERE key = $1 AND value <> $2", {&key, &version});
  });
}

PostgresCheckpointStore::~PostgresCheckpointStore() = default;

void PostgresCheckpointStore::save(const Checkpoint& checkpoint) { impl_->save(checkpoint, nullptr); }

void PostgresCheckpointStore::save_if_latest(const Checkpoint& checkpoint, const std::string& expected_latest) {
  impl_->save(checkpoint, &expected_latest);
}

std::optional<std::string> PostgresCheckpointStore::latest_id(const std::string& thread_id) {
  check_thread_id(thread_id);
  Impl& d = *impl_;
  return d.transact("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                    [&](PGconn* c) { return d.latest_id(c, thread_id); });
}

std::optional<Checkpoint> PostgresCheckpointStore::load_latest(const std::string& thread_id) {
  check_thread_id(thread_id);
  static const std::string sql = checkpoint_select_sql() + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2";
  auto rows = impl_->load(sql.c_str(), thread_id, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<Checkpoint> PostgresCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  static const std::string sql = checkpoint_select_sql() + "WHERE checkpoint_id = $1 LIMIT $2";
  auto rows = impl_->load(sql.c_str(), checkpoint_id, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<Checkpoint> PostgresCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
  check_thread_id(thread_id);
  if (limit <= 0) return {};
  static const std::string sql = checkpoint_select_sql() + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2";
  return impl_->load(sql.c_str(), thread_id, limit);
}

void PostgresCheckpointStore::delete_thread(const std::string& thread_id) {
  check_thread_id(thread_id);
  Impl& d = *impl_;
  d.transact("BEGIN", [&](PGconn* c) {
    d.exec(c, "SELECT pg_advisory_xact_lock(" TARNEL_PG_LOCK_KEY ")");
    d.exec(c,
           "DELETE FROM tarnel_checkpoint_channels WHERE checkpoint_id IN "
           "(SELECT checkpoint_id FROM tarnel_checkpoints WHERE thread_id = $1)",
           {&thread_id});
    d.exec(c, "DELETE FROM tarnel_checkpoints WHERE thread_id = $1", {&thread_id});
    d.exec(c, "DELETE FROM tarnel_writes WHERE thread_id = $1", {&thread_id});
    // Blobs no checkpoint reaches any more, including those left by
    // re-saved checkpoints.
    d.exec(c, collect_blobs_sql());
  });
}

void PostgresCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  check_thread_id(thread_id);
  std::vector<std::string> params{thread_id, parent_checkpoint_id};
  for (auto& p : row_params(kPendingWriteColumns, encode_pending_write(write))) params.push_back(std::move(p));
  std::vector<const std::string*> refs;
  for (const auto& p : params) refs.push_back(&p);
  Impl& d = *impl_;
  d.transact("BEGIN", [&](PGconn* c) { d.exec(c, pending_write_upsert_sql(SqlDialect::Postgres).c_str(), refs); });
}

std::vector<PendingWrite> PostgresCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  Impl& d = *impl_;
  return d.transact("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", [&](PGconn* c) {
    Result r = d.exec(c, pending_write_select_sql(SqlDialect::Postgres).c_str(), {&thread_id, &parent_checkpoint_id});
    std::vector<PendingWrite> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back(decode_pending_write(read_row(kPendingWriteColumns, r, i)));
    return out;
  });
}

void PostgresCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  Impl& d = *impl_;
  d.transact("BEGIN", [&](PGconn* c) {
    d.exec(c, "DELETE FROM tarnel_writes WHERE thread_id = $1 AND parent_id = $2", {&thread_id, &parent_checkpoint_id});
  });
}

bool PostgresCheckpointStore::takes_shared_values() const { return true; }

std::size_t PostgresCheckpointStore::pool_size() const { return impl_->size; }
std::size_t PostgresCheckpointStore::reconnect_count() const { return impl_->reconnects.load(); }

std::size_t PostgresCheckpointStore::blob_count() const {
  Impl& d = *impl_;
  return d.transact("BEGIN", [&](PGconn* c) {
    Result r = d.exec(c, "SELECT COUNT(*) FROM tarnel_blobs");
    return static_cast<std::size_t>(r.integer(0, 0));
  });
}

}  // namespace tarnel::graph
