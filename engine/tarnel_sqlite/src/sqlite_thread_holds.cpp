#include "sqlite_thread_holds.hpp"

#include <optional>

namespace tarnel::sqlite {

// Which writer holds each thread, until when (ms of the host's clock).
const char* const kHoldsTableSql =
    "CREATE TABLE IF NOT EXISTS tarnel_thread_holds (thread_id TEXT PRIMARY KEY, token TEXT NOT NULL, "
    "holder TEXT NOT NULL, run_id TEXT NOT NULL, expires_at INTEGER NOT NULL) STRICT";

void hold_thread(Connection& conn, const std::string& thread_id, const graph::ThreadHold& hold,
                 std::chrono::milliseconds period) {
  const std::int64_t now = graph::hold_clock_ms();
  std::optional<graph::HeldBy> current;
  {
    Stmt s(conn, "SELECT token, holder, run_id, expires_at FROM tarnel_thread_holds WHERE thread_id = ?");
    s.bind(thread_id);
    if (s.step()) current = graph::HeldBy{s.text(0), s.text(1), s.text(2), s.integer(3) - now};
  }
  graph::check_hold(thread_id, current, hold, period);
  if (hold.release) {
    if (current) Stmt(conn, "DELETE FROM tarnel_thread_holds WHERE thread_id = ?").bind(thread_id).run();
    return;
  }
  // A hold of ours renewed less than a third of the period ago stays as it
  // is: the keeper renews it in time, and the save writes one page less.
  if (current && current->token == hold.token && current->remaining_ms > period.count() * 2 / 3) return;
  Stmt(conn,
       "INSERT INTO tarnel_thread_holds (thread_id, token, holder, run_id, expires_at) VALUES (?, ?, ?, ?, ?) "
       "ON CONFLICT (thread_id) DO UPDATE SET token = excluded.token, holder = excluded.holder, "
       "run_id = excluded.run_id, expires_at = excluded.expires_at")
      .bind(thread_id, hold.token, hold.holder, hold.run_id, now + period.count())
      .run();
}

void renew_holds(Connection& conn, const std::vector<std::pair<std::string, std::string>>& held,
                 std::chrono::milliseconds period) {
  Transaction txn(conn.db(), true);
  Stmt s(conn, "UPDATE tarnel_thread_holds SET expires_at = ? WHERE thread_id = ? AND token = ?");
  for (const auto& [thread_id, token] : held) {
    s.bind(graph::hold_clock_ms() + period.count(), thread_id, token).run();
    s.reset();
  }
  txn.commit();
}

void drop_hold(Connection& conn, const std::string& thread_id, const std::string& token) {
  Stmt(conn, "DELETE FROM tarnel_thread_holds WHERE thread_id = ? AND token = ?").bind(thread_id, token).run();
}

}  // namespace tarnel::sqlite
