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

// What a save adds for a writer's hold, in the statements it sends anyway:
// the check of the thread's newest checkpoint also reads its hold, and the
// write takes, keeps or drops it. `lapsed` is a holder's token the client
// found gone. Keep this object alive until the pipeline has run.
class SaveHold {
 public:
  SaveHold(const graph::ThreadHold& hold, std::chrono::milliseconds period, std::string lapsed);

  // Checks the newest checkpoint and the hold in one statement, refusing the
  // transaction (as the store's other checks do) when either is another's.
  // Parameters: thread, the expected newest, the checkpoint saved, then
  // `check_params`.
  static const char* check_sql();
  void check_params(std::vector<const std::string*>& params) const;
  // The write's CTE for the hold (named "hold"; the thread id is the
  // write's $2) and its parameters, numbered from `first`.
  static std::string take_cte(std::size_t first);
  static const char* release_cte();
  void take_params(std::vector<const std::string*>& params) const;

  // The check's verdicts: whether the newest checkpoint is another than
  // expected (its id first), and who else holds the thread.
  static bool stale(const Result& check);
  static std::optional<graph::HeldBy> held_by(const Result& check);

  // A hold taken without a save, after the thread's lock and before the
  // transaction's gate and COMMIT: the check and the take.
  std::vector<Statement> take_statements(const std::string& thread_id) const;

 private:
  const graph::ThreadHold& hold_;
  std::string lapsed_, period_ms_, fresh_ms_;
};

// Each one statement in a transaction of its own.
void renew_holds(Pool& db, Connection& c, const std::vector<std::pair<std::string, std::string>>& held,
                 std::chrono::milliseconds period);
void drop_hold(Pool& db, Connection& c, const std::string& thread_id, const std::string& token);

}  // namespace tarnel::postgres
