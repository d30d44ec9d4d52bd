// Holds of threads in PostgreSQL (thread_hold.hpp), timed by the server's
// clock. A thread's hold lives in the hold columns of its newest checkpoint
// row, so the saves a run makes anyway take, keep and drop it, and the check
// each save makes of the newest row reads it. Older rows keep what they were
// saved with, which no one reads. A hold lives in a row, never in a session,
// so a pooler that hands a connection to another client or replaces it
// neither loses nor leaks one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "postgres_db.hpp"
#include "tarnel/checkpoint/thread_hold.hpp"

namespace tarnel::postgres {

// Adds the hold columns to a database made before they existed.
void add_hold_columns(Pool& db, Connection& c);

// The write's tail after its other CTEs (", ..." for a CTE of its own, then
// the checkpoint row's upsert). The row takes the thread's current hold
// along (a save of no writer), or `SaveHold`'s.
const std::string& carrying_write_sql();

// The check a conditional save makes, in one statement once it holds the
// thread's lock: the thread's newest checkpoint and its hold, and the thread
// of the checkpoint id it saves. It refuses the transaction (the store's
// gate then fails) when the newest is not the expected one nor the one
// saved, when the id belongs to another thread, or, for a writer's save
// (`holding`), while another writer holds the thread. Parameters: thread,
// the expected newest, the checkpoint saved, then SaveHold::check_params.
const char* save_check_sql(bool holding);

// Its verdicts, judged in this order.
struct SaveCheck {
  std::string newest;  // "" for none
  bool stale = false;
  std::optional<graph::HeldBy> held;  // who else holds the thread
  bool foreign = false;
};
SaveCheck read_save_check(const Result& check);

// What a save adds for a writer's hold, in the statements it sends anyway:
// the check reads the thread's hold, and the saved row takes, keeps or
// drops it. `lapsed` is a holder's token the client found gone. Keep this
// object alive until the pipeline has run.
class SaveHold {
 public:
  SaveHold(const graph::ThreadHold& hold, std::chrono::milliseconds period, std::string lapsed);

  // The check's parameters for this writer (save_check_sql).
  void check_params(std::vector<const std::string*>& params) const;
  // As carrying_write_sql, with the writer's hold (renewed for a period)
  // or, when the save releases it, none; the hold's parameters
  // (`write_params`) are numbered from `first`.
  static std::string write_sql(bool release, std::size_t first);
  void write_params(std::vector<const std::string*>& params) const;

  // A hold taken without a save, after the thread's lock and before the
  // transaction's gate and COMMIT: the check and the take.
  std::vector<Statement> take_statements(const std::string& thread_id) const;

 private:
  const graph::ThreadHold& hold_;
  std::string lapsed_, period_ms_;
};

// Each one statement in a transaction of its own.
void renew_holds(Pool& db, Connection& c, const std::vector<std::pair<std::string, std::string>>& held,
                 std::chrono::milliseconds period);
void drop_hold(Pool& db, Connection& c, const std::string& thread_id, const std::string& token);

}  // namespace tarnel::postgres
