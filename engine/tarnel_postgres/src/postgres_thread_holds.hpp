// Holds of threads in PostgreSQL (thread_hold.hpp): the rows of
// tarnel_thread_holds, timed by the server's clock. A hold lives in a row,
// never in a session, so a pooler that hands a connection to another client
// or replaces it neither loses nor leaks one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "postgres_db.hpp"
#include "tarnel/checkpoint/thread_hold.hpp"

namespace tarnel::postgres {

// The two statements a hold adds to a write transaction that holds the
// thread's advisory lock: `check` before the transaction's gate (it refuses
// the transaction while another live writer holds the thread, unless that
// writer's token is `lapsed`), `write` after it (takes, keeps or drops the
// hold). Keep this object alive until the pipeline has run.
class HoldStatements {
 public:
  HoldStatements(const std::string& thread_id, const graph::ThreadHold& hold, std::chrono::milliseconds period,
                 std::string lapsed);
  Statement check() const;
  Statement write() const;
  // Who holds the thread, when `check_result` refused the transaction.
  static std::optional<graph::HeldBy> refused_by(const Result& check_result);

 private:
  const std::string& thread_id_;
  const graph::ThreadHold& hold_;
  std::string lapsed_, period_ms_, fresh_ms_;
};

// Each one statement in a transaction of its own.
void renew_holds(Pool& db, Connection& c, const std::vector<std::pair<std::string, std::string>>& held,
                 std::chrono::milliseconds period);
void drop_hold(Pool& db, Connection& c, const std::string& thread_id, const std::string& token);

}  // namespace tarnel::postgres
