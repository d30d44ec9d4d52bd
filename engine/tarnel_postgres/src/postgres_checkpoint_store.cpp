#include "tarnel/graph/postgres_checkpoint_store.hpp"

#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "postgres_db.hpp"
#include "postgres_thread_holds.hpp"
#include "tarnel/checkpoint/checkpoint_codec.hpp"
#include "tarnel/checkpoint/checkpoint_sql.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/checkpoint/hold_keeper.hpp"
#include "tarnel/checkpoint/native_checkpoint_memo.hpp"

namespace tarnel::graph {

namespace {

using postgres::read_row;
using postgres::Result;
using postgres::row_params;

constexpr const char* kWho = "PostgresCheckpointStore";

// Saves hold this advisory key shared and blob collection holds it
// exclusively, so no process collects a blob a concurrent save relies on.
// DDL holds it exclusively too. A fixed constant, never outside input.
#define TARNEL_PG_LOCK_KEY "7596553612651520001"
// Conditional saves of one thread hold (this class, hash of the thread id).
// The two-key form lives apart from the one-key lock above.
#define TARNEL_PG_THREAD_LOCK_CLASS "1952543342"

// Every transaction names its isolation level, so the server's, role's,
// database's or connection's default_transaction_isolation never applies.
// Writes run read committed: each statement sees what was committed before
// it started, so a check made once an advisory lock is granted sees every
// save that held the lock before, and a write meeting a concurrent one
// waits for it instead of failing to serialize.
constexpr const char* kWriteBegin = "BEGIN ISOLATION LEVEL READ COMMITTED";
// Reads see one snapshot through all their statements; a transaction that
// only reads never fails to serialize at this level.
constexpr const char* kReadBegin = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";

}  // namespace

struct PostgresCheckpointStore::Impl {
  Impl(std::string conn_str, std::size_t pool_size, std::size_t memo_budget_bytes,
       std::chrono::milliseconds hold_period)
      : db(std::move(conn_str), pool_size, kWho),
        natives(memo_budget_bytes),
        keeper(
            hold_period,
            [this](const auto& held) {
              db.run([&](postgres::Connection& c) { postgres::renew_holds(db, c, held, keeper.period()); });
            },
            [this](const std::string& thread_id, const std::string& token) {
              db.run([&](postgres::Connection& c) { postgres::drop_hold(db, c, thread_id, token); });
            }) {}

  postgres::Pool db;
  BlobMemo memo;
  // What the database cannot hold, for resumes in this process.
  NativeCheckpointMemo natives;
  HoldKeeper keeper;  // last: it stops renewing before the pool closes

  std::vector<Checkpoint> load(const char* sql, const std::string& key, std::int64_t limit) {
    std::string lim = std::to_string(limit);
    return db.transact(kReadBegin, [&](postgres::Connection& c) {
      Result rows = db.exec(c, sql, {&key, &lim});
      BlobFetch fetch = remembering([&](const std::string& hash) -> std::optional<std::string> {
        Result b = db.exec(c, "SELECT value FROM tarnel_blobs WHERE hash = $1", {&hash});
        if (b.rows() == 0) return std::nullopt;
        return b.text(0, 0);
      });
      std::vector<Checkpoint> out;
      out.reserve(static_cast<std::size_t>(rows.rows()));
      for (int i = 0; i < rows.rows(); ++i) {
        CheckpointRow row = read_row(kCheckpointColumns, rows, i);
        Result ch = db.exec(c,
                            "SELECT c.channel, c.hash, b.value FROM tarnel_checkpoint_channels c "
                            "JOIN tarnel_blobs b ON b.hash = c.hash WHERE c.checkpoint_id = $1 ORDER BY c.position",
                            {&row.checkpoint_id});
        std::vector<StoredChannel> channels;
        for (int j = 0; j < ch.rows(); ++j) channels.push_back({ch.text(j, 0), ch.text(j, 1), ch.text(j, 2)});
        out.push_back(decode_checkpoint(row, channels, fetch));
      }
      natives.restore(out);
      return out;
    });
  }

  // The first column of the first row of one read (parameter: `key`), or
  // nothing: one round trip, the read and its transaction sent together.
  std::optional<std::string> read_one(const char* sql, const std::string& key) {
    return db.run([&](postgres::Connection& c) -> std::optional<std::string> {
      std::vector<Result> r = db.pipeline(c, {{kReadBegin, {}}, {sql, {&key}}, {"COMMIT", {}}});
      for (const Result& each : r) db.check(c, each);
      if (r[1].rows() == 0) return std::nullopt;
      return r[1].text(0, 0);
    });
  }

  // A check that refuses the save marks its transaction in this setting
  // (transaction-local, so it ends with the transaction); the gate after the
  // checks then fails, so the server skips the writes and the COMMIT behind
  // it. Each check also returns its verdict as its last column.
#define TARNEL_PG_REFUSE_WHEN(condition) \
  "CASE WHEN " condition " THEN set_config('tarnel.save_refused', 'yes', true) END IS NOT NULL"
  // The thread that owns checkpoint $1, refused when not thread $2 (a
  // conditional save checks this with the rest, postgres::save_check_sql).
  static constexpr const char* kOwnerCheckSql =
      "SELECT thread_id, " TARNEL_PG_REFUSE_WHEN("thread_id IS DISTINCT FROM $2") " FROM tarnel_checkpoints "
      "WHERE checkpoint_id = $1";
  // Refused when a blob of the list $1 is not stored.
  static constexpr const char* kBlobCheckSql =
      "SELECT " TARNEL_PG_REFUSE_WHEN("EXISTS (SELECT 1 FROM unnest($1::text[]) n(hash) "
                                      "WHERE NOT EXISTS (SELECT 1 FROM tarnel_blobs b WHERE b.hash = n.hash))");
#undef TARNEL_PG_REFUSE_WHEN
  // Fails (division by zero, never shown) once a check refused the save.
  static constexpr const char* kGateSql =
      "SELECT 1 / CASE current_setting('tarnel.save_refused', true) WHEN 'yes' THEN 0 ELSE 1 END";

  // The new blobs (the lists of hashes and texts after the row's
  // parameters), the checkpoint row, and no channel rows for it yet: three
  // writes to three tables, none reading what another writes, so one
  // statement. The new channel rows follow in a statement of their own.
  // `row` is the tail that writes the row with its hold columns
  // (postgres_thread_holds.hpp).
  static std::string write_sql(const std::string& row) {
    const std::size_t n = std::size(kCheckpointColumns);
    return "WITH blobs AS (INSERT INTO tarnel_blobs (hash, value) SELECT * FROM unnest($" + std::to_string(n + 1) +
           "::text[], $" + std::to_string(n + 2) + "::text[]) ON CONFLICT (hash) DO NOTHING), " +
           "gone AS (DELETE FROM tarnel_checkpoint_channels WHERE checkpoint_id = $1)" + row;
  }
  inline static const std::string kWriteSql = write_sql(postgres::carrying_write_sql());
  inline static const std::string kWriteHoldingSql =
      write_sql(postgres::SaveHold::write_sql(false, std::size(kCheckpointColumns) + 3));
  inline static const std::string kWriteReleasingSql = write_sql(postgres::SaveHold::write_sql(true, 0));

  static bool refused(const Result& check) { return check.rows() > 0 && check.text(0, check.columns() - 1) == "t"; }

  // One transaction, sent as one pipeline with its COMMIT: one round trip
  // whatever the checkpoint holds. With `expected_latest`, savers of one
  // thread queue on a transaction-scoped advisory lock keyed by the thread,
  // so the check and the insert are one step; the lock ends with the
  // transaction, and other threads' savers never wait for it (a hash
  // collision only makes two threads' saves take turns). The checks decide
  // on the server, where the gate keeps the writes and the COMMIT from
  // running after a refusal, so nothing of a refused save is ever committed;
  // the transaction is then rolled back. The client judges the checks'
  // verdicts in statement order, so a save fails as it would statement by
  // statement.
  // False, with nothing written, when a blob the encoding relies on was
  // collected meanwhile.
  // The save, as the writer holding the thread with `hold` when given; a
  // holder this machine sees gone is taken over at once (saved again,
  // naming its token as lapsed).
  bool write(const EncodedCheckpoint& enc, const std::string* expected_latest, const ThreadHold* hold) {
    std::string lapsed;
    for (;;) {
      std::optional<HeldBy> held;
      const bool written = write_once(enc, expected_latest, hold, lapsed, held);
      if (!held) return written;
      take_over_if_gone(enc.row.thread_id, *held, lapsed, keeper.period());
    }
  }

  bool write_once(const EncodedCheckpoint& enc, const std::string* expected_latest, const ThreadHold* hold,
                  const std::string& lapsed, std::optional<HeldBy>& held) {
    const CheckpointRow& r = enc.row;
    const std::vector<std::string> params = row_params(kCheckpointColumns, r);
    std::vector<const std::string*> refs;
    for (const auto& p : params) refs.push_back(&p);
    std::vector<const std::string*> needs, channels, hashes, new_hashes, new_texts;
    for (const auto& b : enc.blobs) {
      if (!b.needs.empty()) needs.push_back(&b.needs);
      channels.push_back(&b.channel);
      hashes.push_back(&b.hash);
      if (!b.text.empty()) {
        new_hashes.push_back(&b.hash);
        new_texts.push_back(&b.text);
      }
    }
    const std::string needed = postgres::text_array(needs);
    const std::string channel_list = postgres::text_array(channels), hash_list = postgres::text_array(hashes);
    const std::string blob_hashes = postgres::text_array(new_hashes), blob_texts = postgres::text_array(new_texts);
    refs.push_back(&blob_hashes);
    refs.push_back(&blob_texts);

    // A hold rides in the statements a conditional save sends anyway.
    std::optional<postgres::SaveHold> holds;
    if (hold && expected_latest) holds.emplace(*hold, keeper.period(), lapsed);
    std::vector<postgres::Statement> batch{{kWriteBegin, {}}};
    if (expected_latest) {
      // The thread's lock first, then the shared one (as ever, in that
      // order), and one check of everything the save relies on.
      batch.push_back({"SELECT pg_advisory_xact_lock(" TARNEL_PG_THREAD_LOCK_CLASS
                       ", hashtext($1)), pg_advisory_xact_lock_shared(" TARNEL_PG_LOCK_KEY ")",
                       {&r.thread_id}});
      postgres::Statement check{postgres::save_check_sql(holds.has_value()),
                                {&r.thread_id, expected_latest, &r.checkpoint_id}};
      if (holds) holds->check_params(check.params);
      batch.push_back(std::move(check));
    } else {
      batch.push_back({"SELECT pg_advisory_xact_lock_shared(" TARNEL_PG_LOCK_KEY ")", {}});
      batch.push_back({kOwnerCheckSql, {&r.checkpoint_id, &r.thread_id}});
    }
    // Collection holds the lock taken above exclusively, so what is found
    // here stays until the commit.
    if (!needs.empty()) batch.push_back({kBlobCheckSql, {&needed}});
    batch.push_back({kGateSql, {}});
    if (!holds) {
      batch.push_back({kWriteSql.c_str(), refs});
    } else {
      holds->write_params(refs);
      batch.push_back({(hold->release ? kWriteReleasingSql : kWriteHoldingSql).c_str(), refs});
    }
    // The channels in state order, each at its position (from 0).
    if (!enc.blobs.empty())
      batch.push_back({"INSERT INTO tarnel_checkpoint_channels (checkpoint_id, channel, position, hash) "
                       "SELECT $1, c.channel, c.position - 1, c.hash "
                       "FROM unnest($2::text[], $3::text[]) WITH ORDINALITY AS c(channel, hash, position)",
                       {&r.checkpoint_id, &channel_list, &hash_list}});
    batch.push_back({"COMMIT", {}});

    return db.run([&](postgres::Connection& c) {
      std::vector<Result> results = db.pipeline(c, batch);
      std::size_t at = 0;
      auto next = [&]() -> const Result& { return db.check(c, results[at++]); };
      next();  // BEGIN
      next();  // the locks
      const Result& check = next();
      bool foreign = false;
      if (expected_latest) {
        const postgres::SaveCheck verdict = postgres::read_save_check(check);
        if (verdict.stale) throw_checkpoint_conflict(r.thread_id, verdict.newest, *expected_latest);
        if ((held = verdict.held)) {
          db.exec(c, "ROLLBACK");
          return false;
        }
        foreign = verdict.foreign;
      } else {
        foreign = refused(check);
      }
      if (foreign)
        throw std::invalid_argument("checkpoint id '" + r.checkpoint_id + "' already belongs to another thread");
      if (!needs.empty() && refused(next())) {
        db.exec(c, "ROLLBACK");
        return false;
      }
      while (at < results.size()) next();  // the gate, the writes, COMMIT
      return true;
    });
  }

  void save(const Checkpoint& cp, const std::string* expected_latest, const ThreadHold* hold = nullptr) {
    save_encoded(cp, memo, [&](const EncodedCheckpoint& enc) { return write(enc, expected_latest, hold); });
    natives.keep(cp);
    if (hold) keeper.note(cp.thread_id, *hold);
  }

  // A hold taken without a save: the same check, in a transaction of its own
  // that holds the shared lock as saves do, so no delete_thread runs
  // between the check and the take.
  void take(const std::string& thread_id, const ThreadHold& hold) {
    std::string lapsed;
    for (;;) {
      postgres::SaveHold holds(hold, keeper.period(), lapsed);
      std::vector<postgres::Statement> batch{
          {kWriteBegin, {}},
          {"SELECT pg_advisory_xact_lock(" TARNEL_PG_THREAD_LOCK_CLASS ", hashtext($1)), "
           "pg_advisory_xact_lock_shared(" TARNEL_PG_LOCK_KEY ")",
           {&thread_id}}};
      std::vector<postgres::Statement> own = holds.take_statements(thread_id);
      batch.push_back(std::move(own[0]));
      batch.push_back({kGateSql, {}});
      batch.push_back(std::move(own[1]));
      batch.push_back({"COMMIT", {}});
      std::optional<HeldBy> held = db.run([&](postgres::Connection& c) {
        std::vector<Result> results = db.pipeline(c, batch);
        for (std::size_t i = 0; i < 2; ++i) db.check(c, results[i]);
        std::optional<HeldBy> by = postgres::read_save_check(db.check(c, results[2])).held;
        if (by) {
          db.exec(c, "ROLLBACK");
          return by;
        }
        for (std::size_t i = 3; i < results.size(); ++i) db.check(c, results[i]);
        return by;
      });
      if (!held) break;
      take_over_if_gone(thread_id, *held, lapsed, keeper.period());
    }
    keeper.note(thread_id, hold);
  }
};

PostgresCheckpointStore::PostgresCheckpointStore(std::string conn_str, std::size_t pool_size,
                                                 std::size_t memo_budget_bytes, std::chrono::milliseconds hold_period)
    : impl_(std::make_unique<Impl>(std::move(conn_str), pool_size, memo_budget_bytes, hold_period)) {
  postgres::Pool& db = impl_->db;
  db.transact(kWriteBegin, [&](postgres::Connection& c) {
    db.exec(c, "SELECT pg_advisory_xact_lock(" TARNEL_PG_LOCK_KEY ")");
    db.exec(c, "CREATE TABLE IF NOT EXISTS tarnel_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)");
    for (const auto& ddl : checkpoint_schema_sql(SqlDialect::Postgres)) db.exec(c, ddl.c_str());
    postgres::add_hold_columns(db, c);
    std::string key(kCheckpointMetaKey);
    Result r = db.exec(c, "SELECT value FROM tarnel_meta WHERE key = $1", {&key});
    if (r.rows() == 0) {
      std::string version = std::to_string(kCheckpointStoreVersion);
      db.exec(c, "INSERT INTO tarnel_meta (key, value) VALUES ($1, $2)", {&key, &version});
      return;
    }
    check_store_version("PostgresCheckpointStore", r.text(0, 0));
    // Older engines refuse the database from now on (kCheckpointStoreVersion).
    std::string version = std::to_string(kCheckpointStoreVersion);
    db.exec(c, "UPDATE tarnel_meta SET value = $2 WHERE key = $1 AND value <> $2", {&key, &version});
  });
}

PostgresCheckpointStore::~PostgresCheckpointStore() = default;

void PostgresCheckpointStore::save(const Checkpoint& checkpoint) { impl_->save(checkpoint, nullptr); }

void PostgresCheckpointStore::save_if_latest(const Checkpoint& checkpoint, const std::string& expected_latest) {
  impl_->save(checkpoint, &expected_latest);
}

void PostgresCheckpointStore::save_holding(const Checkpoint& checkpoint, const std::string& expected_latest,
                                           const ThreadHold& hold) {
  impl_->save(checkpoint, &expected_latest, &hold);
}

void PostgresCheckpointStore::take_hold(const std::string& thread_id, const ThreadHold& hold) {
  check_thread_id(thread_id);
  impl_->take(thread_id, hold);
}

void PostgresCheckpointStore::drop_hold(const std::string& thread_id, const ThreadHold& hold) {
  Impl& d = *impl_;
  d.keeper.forget(thread_id, hold.token);
  try {
    d.db.run([&](postgres::Connection& c) { postgres::drop_hold(d.db, c, thread_id, hold.token); });
  } catch (...) {
    d.keeper.drop_later(thread_id, hold.token);
    throw;
  }
}

std::chrono::milliseconds PostgresCheckpointStore::hold_period() const { return impl_->keeper.period(); }

std::optional<std::string> PostgresCheckpointStore::latest_id(const std::string& thread_id) {
  check_thread_id(thread_id);
  return impl_->read_one("SELECT checkpoint_id FROM tarnel_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1",
                         thread_id)
      .value_or(std::string());
}

std::optional<json> PostgresCheckpointStore::load_metadata(const std::string& checkpoint_id) {
  std::optional<std::string> text =
      impl_->read_one("SELECT metadata FROM tarnel_checkpoints WHERE checkpoint_id = $1", checkpoint_id);
  if (!text) return std::nullopt;
  return decode_metadata(*text, checkpoint_id);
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
  const std::string children = child_thread_prefix(thread_id), past = prefix_end(children);
  postgres::Pool& db = impl_->db;
  std::vector<std::string> doomed;
  db.transact(kWriteBegin, [&](postgres::Connection& c) {
    // Exclusive: no save and no take of a hold runs until this commits.
    db.exec(c, "SELECT pg_advisory_xact_lock(" TARNEL_PG_LOCK_KEY ")");
    Result rows = db.exec(c, family_newest_sql(SqlDialect::Postgres).c_str(), {&thread_id, &children, &past});
    std::vector<FoundThread> found;
    for (int i = 0; i < rows.rows(); ++i)
      found.push_back({rows.text(i, 0), rows.text(i, 1),
                       HeldBy{rows.text(i, 2), rows.text(i, 3), rows.text(i, 4), rows.integer(i, 5)}});
    doomed = threads_to_delete(thread_id, found, impl_->keeper.period());
    // The blobs the deleted checkpoints named: the only ones that may have
    // become unreachable.
    std::set<std::string> named;
    for (const std::string& t : doomed) {
      const auto& sql = delete_thread_sql(SqlDialect::Postgres);
      Result gone = db.exec(c, sql[0].c_str(), {&t});
      for (int i = 0; i < gone.rows(); ++i) named.insert(gone.text(i, 0));
      for (std::size_t i = 1; i < sql.size(); ++i) db.exec(c, sql[i].c_str(), {&t});
    }
    if (named.empty()) return;
    std::vector<const std::string*> keys;
    for (const std::string& k : named) keys.push_back(&k);
    const std::string list = postgres::text_array(keys);
    db.exec(c, collect_blobs_sql(SqlDialect::Postgres).c_str(), {&list});
  });
  for (const std::string& t : doomed) impl_->natives.forget_thread(t);
}

void PostgresCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  check_thread_id(thread_id);
  std::vector<std::string> params{thread_id, parent_checkpoint_id};
  for (auto& p : row_params(kPendingWriteColumns, encode_pending_write(write))) params.push_back(std::move(p));
  std::vector<const std::string*> refs;
  for (const auto& p : params) refs.push_back(&p);
  postgres::Pool& db = impl_->db;
  db.transact(kWriteBegin,
              [&](postgres::Connection& c) { db.exec(c, pending_write_upsert_sql(SqlDialect::Postgres).c_str(), refs); });
  impl_->natives.keep_write(thread_id, parent_checkpoint_id, write);
}

std::vector<PendingWrite> PostgresCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  postgres::Pool& db = impl_->db;
  return db.transact(kReadBegin, [&](postgres::Connection& c) {
    Result r =
        db.exec(c, pending_write_select_sql(SqlDialect::Postgres).c_str(), {&thread_id, &parent_checkpoint_id});
    std::vector<PendingWrite> out;
    for (int i = 0; i < r.rows(); ++i) out.push_back(decode_pending_write(read_row(kPendingWriteColumns, r, i)));
    impl_->natives.restore_writes(thread_id, parent_checkpoint_id, out);
    return out;
  });
}

void PostgresCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  postgres::Pool& db = impl_->db;
  db.transact(kWriteBegin, [&](postgres::Connection& c) {
    db.exec(c, "DELETE FROM tarnel_writes WHERE thread_id = $1 AND parent_id = $2",
            {&thread_id, &parent_checkpoint_id});
  });
  impl_->natives.forget_writes(thread_id, parent_checkpoint_id);
}

bool PostgresCheckpointStore::takes_shared_values() const { return true; }

std::size_t PostgresCheckpointStore::pool_size() const { return impl_->db.size(); }
std::size_t PostgresCheckpointStore::reconnect_count() const { return impl_->db.reconnects(); }

std::size_t PostgresCheckpointStore::blob_count() const {
  postgres::Pool& db = impl_->db;
  return db.transact(kReadBegin, [&](postgres::Connection& c) {
    Result r = db.exec(c, "SELECT COUNT(*) FROM tarnel_blobs");
    return static_cast<std::size_t>(r.integer(0, 0));
  });
}

const NativeCheckpointMemo& PostgresCheckpointStore::native_memo() const { return impl_->natives; }

}  // namespace tarnel::graph
