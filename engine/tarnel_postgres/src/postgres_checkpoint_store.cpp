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

constexpr const char* kSchema[] = {
    "CREATE TABLE IF NOT EXISTS tarnel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tarnel_checkpoints ("
    " seq BIGSERIAL PRIMARY KEY,"
    " checkpoint_id TEXT NOT NULL UNIQUE,"
    " thread_id TEXT NOT NULL,"
    " parent_id TEXT NOT NULL,"
    " step BIGINT NOT NULL,"
    " ts BIGINT NOT NULL,"
    " schema_version BIGINT NOT NULL,"
    " phase INTEGER NOT NULL,"
    " current_node TEXT NOT NULL,"
    " next_nodes TEXT NOT NULL,"
    " barrier_state TEXT NOT NULL,"
    " channel_versions TEXT NOT NULL,"
    " metadata TEXT NOT NULL,"
    " values_kind TEXT NOT NULL)",
    "CREATE INDEX IF NOT EXISTS tarnel_checkpoints_thread ON tarnel_checkpoints (thread_id, seq DESC)",
    "CREATE TABLE IF NOT EXISTS tarnel_blobs (hash TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS tarnel_checkpoint_channels ("
    " checkpoint_id TEXT NOT NULL,"
    " channel TEXT NOT NULL,"
    " position INTEGER NOT NULL,"
    " hash TEXT NOT NULL,"
    " PRIMARY KEY (checkpoint_id, channel))",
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
    " step BIGINT NOT NULL,"
    " ts BIGINT NOT NULL,"
    " seq BIGSERIAL NOT NULL,"
    " PRIMARY KEY (thread_id, parent_id, task_id))",
};

constexpr const char* kSelectCheckpoint =
    "SELECT checkpoint_id, thread_id, parent_id, step, ts, schema_version, phase, current_node, next_nodes, "
    "barrier_state, channel_versions, metadata, values_kind FROM tarnel_checkpoints ";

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

CheckpointRow read_row(const Result& r, int i) {
  CheckpointRow row;
  row.checkpoint_id = r.text(i, 0);
  row.thread_id = r.text(i, 1);
  row.parent_id = r.text(i, 2);
  row.step = r.integer(i, 3);
  row.ts = r.integer(i, 4);
  row.schema_version = r.integer(i, 5);
  row.phase = static_cast<std::int32_t>(r.integer(i, 6));
  row.current_node = r.text(i, 7);
  row.next_nodes = r.text(i, 8);
  row.barrier_state = r.text(i, 9);
  row.channel_versions = r.text(i, 10);
  row.metadata = r.text(i, 11);
  row.values_kind = r.text(i, 12);
  return row;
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
      std::vector<Checkpoint> out;
      out.reserve(static_cast<std::size_t>(rows.rows()));
      for (int i = 0; i < rows.rows(); ++i) {
        CheckpointRow row = read_row(rows, i);
        Result ch = exec(c,
                         "SELECT c.channel, b.value FROM tarnel_checkpoint_channels c "
                         "JOIN tarnel_blobs b ON b.hash = c.hash WHERE c.checkpoint_id = $1 ORDER BY c.position",
                         {&row.checkpoint_id});
        std::vector<std::pair<std::string, std::string>> channels;
        for (int j = 0; j < ch.rows(); ++j) channels.emplace_back(ch.text(j, 0), ch.text(j, 1));
        out.push_back(decode_checkpoint(row, channels));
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
  void write(const EncodedCheckpoint& enc, const std::string* expected_latest) {
    const CheckpointRow& r = enc.row;
    const std::string step = std::to_string(r.step), ts = std::to_string(r.ts),
                      schema = std::to_string(r.schema_version), phase = std::to_string(r.phase);
    transact("BEGIN", [&](PGconn* c) {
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
      for (const auto& b : enc.blobs)
        exec(c, "INSERT INTO tarnel_blobs (hash, value) VALUES ($1, $2) ON CONFLICT (hash) DO NOTHING",
               {&b.hash, &b.text});
      exec(c,
             "INSERT INTO tarnel_checkpoints (checkpoint_id, thread_id, parent_id, step, ts, schema_version, phase, "
             "current_node, next_nodes, barrier_state, channel_versions, metadata, values_kind) "
             "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
             "ON CONFLICT (checkpoint_id) DO UPDATE SET parent_id = excluded.parent_id, step = excluded.step, "
             "ts = excluded.ts, schema_version = excluded.schema_version, phase = excluded.phase, "
             "current_node = excluded.current_node, next_nodes = excluded.next_nodes, "
             "barrier_state = excluded.barrier_state, channel_versions = excluded.channel_versions, "
             "metadata = excluded.metadata, values_kind = excluded.values_kind",
             {&r.checkpoint_id, &r.thread_id, &r.parent_id, &step, &ts, &schema, &phase, &r.current_node,
              &r.next_nodes, &r.barrier_state, &r.channel_versions, &r.metadata, &r.values_kind});
      exec(c, "DELETE FROM tarnel_checkpoint_channels WHERE checkpoint_id = $1", {&r.checkpoint_id});
      for (std::size_t i = 0; i < enc.blobs.size(); ++i) {
        std::string pos = std::to_string(i);
        exec(c,
               "INSERT INTO tarnel_checkpoint_channels (checkpoint_id, channel, position, hash) "
               "VALUES ($1, $2, $3, $4)",
               {&r.checkpoint_id, &enc.blobs[i].channel, &pos, &enc.blobs[i].hash});
      }
    });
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
    for (const char* ddl : kSchema) d.exec(c, ddl);
    std::string key(kCheckpointMetaKey);
    Result r = d.exec(c, "SELECT value FROM tarnel_meta WHERE key = $1", {&key});
    if (r.rows() == 0) {
      std::string version = std::to_string(kCheckpointStoreVersion);
      d.exec(c, "INSERT INTO tarnel_meta (key, value) VALUES ($1, $2)", {&key, &version});
      return;
    }
    check_store_version("PostgresCheckpointStore", r.text(0, 0));
  });
}

PostgresCheckpointStore::~PostgresCheckpointStore() = default;

void PostgresCheckpointStore::save(const Checkpoint& checkpoint) { impl_->write(encode_checkpoint(checkpoint), nullptr); }

void PostgresCheckpointStore::save_if_latest(const Checkpoint& checkpoint, const std::string& expected_latest) {
  impl_->write(encode_checkpoint(checkpoint), &expected_latest);
}

std::optional<std::string> PostgresCheckpointStore::latest_id(const std::string& thread_id) {
  check_thread_id(thread_id);
  Impl& d = *impl_;
  return d.transact("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY",
                    [&](PGconn* c) { return d.latest_id(c, thread_id); });
}

std::optional<Checkpoint> PostgresCheckpointStore::load_latest(const std::string& thread_id) {
  check_thread_id(thread_id);
  static const std::string sql = std::string(kSelectCheckpoint) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2";
  auto rows = impl_->load(sql.c_str(), thread_id, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<Checkpoint> PostgresCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  static const std::string sql = std::string(kSelectCheckpoint) + "WHERE checkpoint_id = $1 LIMIT $2";
  auto rows = impl_->load(sql.c_str(), checkpoint_id, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::vector<Checkpoint> PostgresCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
  check_thread_id(thread_id);
  if (limit <= 0) return {};
  static const std::string sql = std::string(kSelectCheckpoint) + "WHERE thread_id = $1 ORDER BY seq DESC LIMIT $2";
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
    // Blobs no checkpoint refers to any more, including those left by
    // re-saved checkpoints.
    d.exec(c,
           "DELETE FROM tarnel_blobs b WHERE NOT EXISTS "
           "(SELECT 1 FROM tarnel_checkpoint_channels c WHERE c.hash = b.hash)");
  });
}

void PostgresCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  check_thread_id(thread_id);
  PendingWriteRow w = encode_pending_write(write);
  const std::string step = std::to_string(w.step), ts = std::to_string(w.ts);
  Impl& d = *impl_;
  d.transact("BEGIN", [&](PGconn* c) {
    d.exec(c,
           "INSERT INTO tarnel_writes (thread_id, parent_id, task_id, task_path, node_name, writes, command, "
           "sends, step, ts) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10) "
           "ON CONFLICT (thread_id, parent_id, task_id) DO UPDATE SET task_path = excluded.task_path, "
           "node_name = excluded.node_name, writes = excluded.writes, command = excluded.command, "
           "sends = excluded.sends, step = excluded.step, ts = excluded.ts",
           {&thread_id, &parent_checkpoint_id, &w.task_id, &w.task_path, &w.node_name, &w.writes, &w.command,
            &w.sends, &step, &ts});
  });
}

std::vector<PendingWrite> PostgresCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  Impl& d = *impl_;
  return d.transact("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", [&](PGconn* c) {
    Result r = d.exec(c,
                      "SELECT task_id, task_path, node_name, writes, command, sends, step, ts FROM tarnel_writes "
                      "WHERE thread_id = $1 AND parent_id = $2 ORDER BY seq",
                      {&thread_id, &parent_checkpoint_id});
    std::vector<PendingWrite> out;
    for (int i = 0; i < r.rows(); ++i) {
      PendingWriteRow row{r.text(i, 0), r.text(i, 1), r.text(i, 2), r.text(i, 3),
                          r.text(i, 4), r.text(i, 5), r.integer(i, 6), r.integer(i, 7)};
      out.push_back(decode_pending_write(row));
    }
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
