// Holds of threads in a SQLite file (thread_hold.hpp): the rows of
// tarnel_thread_holds, timed by the host's clock, which every process that
// opens the file shares whatever its pid namespace.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "sqlite_db.hpp"
#include "tarnel/checkpoint/thread_hold.hpp"

namespace tarnel::sqlite {

// The table of holds, made when missing.
extern const char* const kHoldsTableSql;

// Inside a write transaction, with the connection's mutex held: refuses
// `hold` (ThreadHeld) while another live writer holds the thread; otherwise
// takes or keeps it for `period`, or drops it when hold.release.
void hold_thread(Connection& conn, const std::string& thread_id, const graph::ThreadHold& hold,
                 std::chrono::milliseconds period);

// Each a transaction of its own, with the connection's mutex held.
void renew_holds(Connection& conn, const std::vector<std::pair<std::string, std::string>>& held,
                 std::chrono::milliseconds period);
void drop_hold(Connection& conn, const std::string& thread_id, const std::string& token);

}  // namespace tarnel::sqlite
