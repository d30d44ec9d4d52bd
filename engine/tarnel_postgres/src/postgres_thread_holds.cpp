/*
 * Builds the SQL that keeps a thread's hold in the hold columns of its newest checkpoint row and
 * reads it back. A conditional save sends the check from save_check_sql, whose first row gives the
 * newest id, the hold and three verdicts; any true verdict sets a transaction-local setting that
 * refuses the transaction. SaveHold supplies the hold's parameters to that check and the hold
 * columns to the save's upsert, or a separate check and take when no save is made. renew_holds and
 * drop_hold then extend or clear a hold, only while the row still carries the caller's token.
 */
#include "postgres_thread_holds.hpp"

#include "tarnel/checkpoint/checkpoint_sql.hpp"

namespace tarnel::postgres {

namespace {

// set_config with true as its third argument lasts only until the transaction ends; inside a CASE
// it runs only when a verdict is true, and the CASE yields non-NULL exactly then.
#define TARNEL_PG_REFUSED "set_config('tarnel.save_refused', 'yes', true)"
// The thread's ($1) newest checkpoint row as `n`, all NULL when it has none.
#define TARNEL_PG_NEWEST                                                                                  \
  " FROM (SELECT 1) one LEFT JOIN LATERAL (SELECT checkpoint_id, hold_token, hold_holder, hold_run, "    \
  "hold_until FROM tarnel_checkpoints WHERE thread_id = $1 ORDER BY seq DESC LIMIT 1) n ON true"
// Another writer's live hold: not the token `mine`, nor `lapsed` (a holder
// the client found gone), and not lapsed.
#define TARNEL_PG_HELD_BY_OTHER(mine, lapsed) \
  "COALESCE(n.hold_token NOT IN (" mine ", " lapsed ") AND n.hold_until > clock_timestamp(), false)"
// Columns 0 to 4: newest id ("" for none), token, holder, run and milliseconds left, rounded up
// (1.2 ms left gives 2). The macros below add the refusal flag (5), stale (6), held (7) and
// foreign (8).
#define TARNEL_PG_HOLD_COLUMNS                                                   \
  "COALESCE(n.checkpoint_id, ''), n.hold_token, n.hold_holder, n.hold_run, "    \
  "CEIL(EXTRACT(EPOCH FROM n.hold_until - clock_timestamp()) * 1000)::bigint"
// The save's verdicts (read_save_check): whether the newest is another than
// expected, whether another writer holds the thread, whether the saved id
// belongs to another thread.
#define TARNEL_PG_STALE "COALESCE(n.checkpoint_id, '') NOT IN ($2, $3)"
// The join on o finds no row for an id not saved yet, so foreign is false then.
#define TARNEL_PG_FOREIGN "COALESCE(o.thread_id <> $1, false)"
#define TARNEL_PG_SAVE_CHECK(held)                                                                              \
  "SELECT " TARNEL_PG_HOLD_COLUMNS ", CASE WHEN " TARNEL_PG_STALE " OR " held " OR " TARNEL_PG_FOREIGN         \
  " THEN " TARNEL_PG_REFUSED " END IS NOT NULL, " TARNEL_PG_STALE ", " held ", " TARNEL_PG_FOREIGN              \
  TARNEL_PG_NEWEST " LEFT JOIN tarnel_checkpoints o ON o.checkpoint_id = $3"

// Parameters: thread, the expected newest, the checkpoint saved, and for a
// writer's save its token and a lapsed token.
constexpr const char* kCheckSql = TARNEL_PG_SAVE_CHECK("false");
// Adds $4 (the writer's token) and $5 (the lapsed token), which SaveHold::check_params pushes in
// that order.
constexpr const char* kHoldingCheckSql = TARNEL_PG_SAVE_CHECK(TARNEL_PG_HELD_BY_OTHER("$4", "$5"));

// A take's check, in the same column layout. Parameters: thread, token,
// lapsed token.
constexpr const char* kTakeCheckSql =
    "SELECT " TARNEL_PG_HOLD_COLUMNS ", CASE WHEN " TARNEL_PG_HELD_BY_OTHER("$2", "$3") " THEN " TARNEL_PG_REFUSED
    " END IS NOT NULL, false, " TARNEL_PG_HELD_BY_OTHER("$2", "$3") ", false" TARNEL_PG_NEWEST;

#undef TARNEL_PG_SAVE_CHECK
#undef TARNEL_PG_FOREIGN
#undef TARNEL_PG_STALE
#undef TARNEL_PG_HOLD_COLUMNS
#undef TARNEL_PG_HELD_BY_OTHER
#undef TARNEL_PG_NEWEST
#undef TARNEL_PG_REFUSED

// The newest checkpoint row of the thread `thread`.
std::string newest_row(const std::string& thread) {
  // The argument is pasted into the SQL text; callers here pass only a placeholder or a column
  // name, never a value.
  return "(SELECT checkpoint_id FROM tarnel_checkpoints WHERE thread_id = " + thread +
         " ORDER BY seq DESC LIMIT 1)";
}

// clock_timestamp() keeps advancing inside a transaction, unlike now(); "$5" gives
// clock_timestamp() + $5::bigint * interval '1 millisecond'.
std::string until(const std::string& ms) { return "clock_timestamp() + " + ms + "::bigint * interval '1 millisecond'"; }

std::string upsert(const std::string& token, const std::string& holder, const std::string& run,
                   const std::string& expiry) {
  return checkpoint_upsert_sql(
      graph::SqlDialect::Postgres,
      {{"hold_token", token}, {"hold_holder", holder}, {"hold_run", run}, {"hold_until", expiry}});
}

}  // namespace

void add_hold_columns(Pool& db, Connection& c) {
  Result r = db.exec(c,
                     "SELECT count(*) FROM pg_attribute WHERE attrelid = 'tarnel_checkpoints'::regclass "
                     "AND attname = 'hold_until' AND NOT attisdropped");
  // hold_until stands for every hold column: when it exists, none of the DDL runs again.
  if (r.integer(0, 0) > 0) return;
  for (const auto& ddl : graph::hold_columns_sql(graph::SqlDialect::Postgres)) db.exec(c, ddl.c_str());
}

const std::string& carrying_write_sql() {
  // Built once; prior reads the hold of thread $2's newest row before the upsert writes the new
  // row, so the new row carries that hold along.
  static const std::string sql =
      ", prior AS (SELECT hold_token, hold_holder, hold_run, hold_until FROM tarnel_checkpoints WHERE thread_id = $2 "
      "ORDER BY seq DESC LIMIT 1) " +
      upsert("(SELECT hold_token FROM prior)", "(SELECT hold_holder FROM prior)", "(SELECT hold_run FROM prior)",
             "(SELECT hold_until FROM prior)");
  return sql;
}

SaveHold::SaveHold(const graph::ThreadHold& hold, std::chrono::milliseconds period, std::string lapsed)
    : hold_(hold), lapsed_(std::move(lapsed)), period_ms_(std::to_string(period.count())) {}

void SaveHold::check_params(std::vector<const std::string*>& params) const {
  params.push_back(&hold_.token);
  params.push_back(&lapsed_);
}

std::string SaveHold::write_sql(bool release, std::size_t first) {
  // A release clears all four columns and binds nothing, as write_params adds nothing for a
  // release.
  if (release) return " " + upsert("NULL", "NULL", "NULL", "NULL");
  // With first = 5: token $5, holder $6, run $7, period $8, the order write_params pushes them in.
  auto p = [&](std::size_t i) { return "$" + std::to_string(first + i); };
  return " " + upsert(p(0), p(1), p(2), until(p(3)));
}

void SaveHold::write_params(std::vector<const std::string*>& params) const {
  if (hold_.release) return;
  for (const std::string* p : {&hold_.token, &hold_.holder, &hold_.run_id, &period_ms_}) params.push_back(p);
}

const char* save_check_sql(bool holding) { return holding ? kHoldingCheckSql : kCheckSql; }

SaveCheck read_save_check(const Result& r) {
  SaveCheck out;
  // With no row, the defaults stand: no newest, nothing stale, held or foreign.
  if (r.rows() == 0) return out;
  out.newest = r.text(0, 0);
  // libpq returns booleans as "t" or "f"; column 5, the refusal flag, is not read.
  out.stale = r.text(0, 6) == "t";
  out.foreign = r.text(0, 8) == "t";
  if (r.text(0, 7) == "t") out.held = graph::HeldBy{r.text(0, 1), r.text(0, 2), r.text(0, 3), r.integer(0, 4)};
  return out;
}

std::vector<Statement> SaveHold::take_statements(const std::string& thread_id) const {
  // A thread without checkpoints has no row to hold: the first save, which
  // expects none, takes the hold with it.
  static const std::string take = "UPDATE tarnel_checkpoints SET hold_token = $2, hold_holder = $3, hold_run = $4, "
                                  "hold_until = " + until("$5") + " WHERE checkpoint_id = " + newest_row("$1");
  // The statements hold pointers to thread_id and to this object's members, so both must outlive
  // the pipeline.
  Statement check{kTakeCheckSql, {&thread_id, &hold_.token, &lapsed_}};
  // With no checkpoint row, the UPDATE matches nothing.
  Statement write{take.c_str(), {&thread_id, &hold_.token, &hold_.holder, &hold_.run_id, &period_ms_}};
  return {std::move(check), std::move(write)};
}

void renew_holds(Pool& db, Connection& c, const std::vector<std::pair<std::string, std::string>>& held,
                 std::chrono::milliseconds period) {
  std::vector<const std::string*> threads, tokens;
  for (const auto& [thread_id, token] : held) {
    threads.push_back(&thread_id);
    tokens.push_back(&token);
  }
  // unnest pairs the two arrays by position, so threads[i] goes with tokens[i]; an empty list
  // updates nothing.
  const std::string thread_list = text_array(threads), token_list = text_array(tokens);
  const std::string ms = std::to_string(period.count());
  // Extends a hold only while the newest row still carries that token; a hold taken by another
  // writer is left as it is.
  static const std::string sql = "UPDATE tarnel_checkpoints c SET hold_until = " + until("$3") +
                                 " FROM unnest($1::text[], $2::text[]) AS u(thread_id, token) "
                                 "WHERE c.checkpoint_id = " + newest_row("u.thread_id") + " AND c.hold_token = u.token";
  db.exec(c, sql.c_str(), {&thread_list, &token_list, &ms});
}

void drop_hold(Pool& db, Connection& c, const std::string& thread_id, const std::string& token) {
  // Clears only the caller's own hold: a different token on the newest row leaves it in place.
  static const std::string sql = "UPDATE tarnel_checkpoints SET hold_token = NULL, hold_holder = NULL, "
                                 "hold_run = NULL, hold_until = NULL WHERE checkpoint_id = " + newest_row("$1") +
                                 " AND hold_token = $2";
  db.exec(c, sql.c_str(), {&thread_id, &token});
}

}  // namespace tarnel::postgres
