/*
 * Keeps each thread's writer hold in the hold columns of its newest checkpoint row, meaning the
 * row with the highest seq for that thread. `read_newest` reads the row and its hold, and
 * `take_hold` checks it with `graph::check_hold` before writing. `bind_row_hold` fills the hold
 * parameters of the checkpoint upsert. `renew_holds` extends the expiry and `drop_hold` clears it,
 * each only while the newest row still carries the caller's token. Expiry times are
 * `graph::hold_clock_ms()` plus the hold period.
 */
#include "sqlite_thread_holds.hpp"

#include "tarnel/checkpoint/checkpoint_sql.hpp"

namespace tarnel::sqlite {

// The newest checkpoint row of the thread bound at this place.
#define TARNEL_SQLITE_NEWEST \
  "(SELECT checkpoint_id FROM tarnel_checkpoints WHERE thread_id = ? ORDER BY seq DESC LIMIT 1)"

// Checks for the `hold_until` column and returns if it exists; otherwise it runs every statement
// from `hold_columns_sql`. The inner block destroys the probe statement before that DDL runs.
void add_hold_columns(sqlite3* db) {
  {
    Stmt s(db, "SELECT 1 FROM pragma_table_info('tarnel_checkpoints') WHERE name = 'hold_until'");
    if (s.step()) return;
  }
  for (const auto& ddl : graph::hold_columns_sql(graph::SqlDialect::Sqlite)) exec(db, ddl.c_str());
}

// With no checkpoint row for the thread, `id` stays "" and there is no hold. A hold is read only
// when `hold_token` is not NULL.
NewestRow read_newest(Connection& conn, const std::string& thread_id) {
  Stmt s(conn,
         "SELECT checkpoint_id, hold_token, hold_holder, hold_run, hold_until FROM tarnel_checkpoints "
         "WHERE thread_id = ? ORDER BY seq DESC LIMIT 1");
  s.bind(thread_id);
  NewestRow out;
  if (!s.step()) return out;
  out.id = s.text(0);
  if (!s.is_null(1)) {
    out.until = s.integer(4);
    // Its last field is the time left: for until 10500 and a clock of 10000 it is 500. It goes
    // negative once the hold has expired.
    out.hold = graph::HeldBy{s.text(1), s.text(2), s.text(3), out.until - graph::hold_clock_ms()};
  }
  return out;
}

// Built once: the dialect's checkpoint upsert, with the four hold columns taken from bound
// parameters.
const std::string& hold_upsert_sql() {
  static const std::string sql = graph::checkpoint_upsert_sql(
      graph::SqlDialect::Sqlite, {{"hold_token", "?"}, {"hold_holder", "?"}, {"hold_run", "?"}, {"hold_until", "?"}});
  return sql;
}

// Columns left unbound are NULL.
void bind_row_hold(Stmt& s, int first, const NewestRow& newest, const graph::ThreadHold* hold,
                   std::chrono::milliseconds period) {
  // A save with no writer copies the newest row's hold, so such a save does not wipe a hold
  // another writer keeps.
  if (!hold) {
    if (newest.hold)
      s.bind_at(first, newest.hold->token)
          .bind_at(first + 1, newest.hold->holder)
          .bind_at(first + 2, newest.hold->run_id)
          .bind_at(first + 3, newest.until);
    return;
  }
  // A releasing save leaves the four parameters unbound, so the new row carries no hold.
  if (hold->release) return;
  // The expiry is renewed from now: a clock of 10000 and a period of 30000 ms give 40000.
  s.bind_at(first, hold->token)
      .bind_at(first + 1, hold->holder)
      .bind_at(first + 2, hold->run_id)
      .bind_at(first + 3, graph::hold_clock_ms() + period.count());
}

// Runs `check_hold` before any write, so a refused hold changes nothing. The update targets the
// newest row by its checkpoint id.
void take_hold(Connection& conn, const std::string& thread_id, const graph::ThreadHold& hold,
               std::chrono::milliseconds period) {
  const NewestRow newest = read_newest(conn, thread_id);
  graph::check_hold(thread_id, newest.hold, hold, period);
  if (newest.id.empty()) return;
  Stmt(conn,
       "UPDATE tarnel_checkpoints SET hold_token = ?, hold_holder = ?, hold_run = ?, hold_until = ? "
       "WHERE checkpoint_id = ?")
      .bind(hold.token, hold.holder, hold.run_id, graph::hold_clock_ms() + period.count(), newest.id)
      .run();
}

// Runs all renewals in one write transaction with one statement. Each pair extends only a newest
// row that still carries that token; a pair whose hold was dropped or taken over updates no row
// and raises no error.
void renew_holds(Connection& conn, const std::vector<std::pair<std::string, std::string>>& held,
                 std::chrono::milliseconds period) {
  Transaction txn(conn.db(), true);
  // The parameters bind in this order: new expiry, the thread id inside the subquery, then the
  // token.
  Stmt s(conn, "UPDATE tarnel_checkpoints SET hold_until = ? WHERE checkpoint_id = " TARNEL_SQLITE_NEWEST
               " AND hold_token = ?");
  for (const auto& [thread_id, token] : held) {
    // The clock is read again for every pair.
    s.bind(graph::hold_clock_ms() + period.count(), thread_id, token).run();
    // The reset lets the same statement run again with the next pair's bindings.
    s.reset();
  }
  txn.commit();
}

// Clears all four columns only while the newest row carries `token`. Otherwise no row changes.
void drop_hold(Connection& conn, const std::string& thread_id, const std::string& token) {
  Stmt(conn,
       "UPDATE tarnel_checkpoints SET hold_token = NULL, hold_holder = NULL, hold_run = NULL, hold_until = NULL "
       "WHERE checkpoint_id = " TARNEL_SQLITE_NEWEST " AND hold_token = ?")
      .bind(thread_id, token)
      .run();
}

#undef TARNEL_SQLITE_NEWEST

}  // namespace tarnel::sqlite
