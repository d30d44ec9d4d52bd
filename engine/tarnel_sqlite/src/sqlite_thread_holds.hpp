// Holds of threads in a SQLite file (thread_hold.hpp), timed by the host's
// clock, which every process that opens the file shares whatever its pid
// namespace. A thread's hold lives in the hold columns of its newest
// checkpoint row, so the saves a run makes anyway take, keep and drop it;
// older rows keep what they were saved with, which no one reads.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sqlite_db.hpp"
#include "tarnel/checkpoint/thread_hold.hpp"

namespace tarnel::sqlite {

// Adds the hold columns to a file made before them (inside the opening
// transaction).
void add_hold_columns(sqlite3* db);

// A thread's newest checkpoint row: its id ("" for none) and the hold it
// carries, if any (`until`: ms of the host's clock).
struct NewestRow {
  std::string id;
  std::optional<graph::HeldBy> hold;
  std::int64_t until = 0;
};
NewestRow read_newest(Connection& conn, const std::string& thread_id);

// The checkpoint row's upsert with its hold columns, bound by
// `bind_row_hold` after the row: `hold`'s (renewed for `period`), none when
// the save releases it, or for a save of no writer (`hold` null) the hold
// the thread's newest row carries.
const std::string& hold_upsert_sql();
void bind_row_hold(Stmt& s, int first, const NewestRow& newest, const graph::ThreadHold* hold,
                   std::chrono::milliseconds period);

// Inside a write transaction, with the connection's mutex held: takes
// `hold` without a save (ThreadHeld while another live writer holds the
// thread). A thread without checkpoints has no row to hold: its first save,
// which expects none, takes the hold.
void take_hold(Connection& conn, const std::string& thread_id, const graph::ThreadHold& hold,
               std::chrono::milliseconds period);

// Each a transaction of its own, with the connection's mutex held.
void renew_holds(Connection& conn, const std::vector<std::pair<std::string, std::string>>& held,
                 std::chrono::milliseconds period);
void drop_hold(Connection& conn, const std::string& thread_id, const std::string& token);

}  // namespace tarnel::sqlite
