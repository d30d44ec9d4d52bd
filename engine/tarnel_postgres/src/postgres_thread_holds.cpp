#include "postgres_thread_holds.hpp"

namespace tarnel::postgres {

namespace {

// The thread's holder, refused (as the store's other checks refuse, through
// the transaction-local setting its gate reads) unless it is this writer,
// its hold has lapsed, or its token is the one found lapsed by the client.
// Parameters: thread, token, lapsed token.
constexpr const char* kCheckSql =
    "SELECT token, holder, run_id, CEIL(EXTRACT(EPOCH FROM expires_at - clock_timestamp()) * 1000)::bigint, "
    "CASE WHEN token NOT IN ($2, $3) AND expires_at > clock_timestamp() "
    "THEN set_config('tarnel.save_refused', 'yes', true) END IS NOT NULL "
    "FROM tarnel_thread_holds WHERE thread_id = $1";

// Takes the hold, or renews this writer's own once a third of the period has
// passed (the keeper renews it otherwise, and the save writes no row).
// Parameters: thread, token, holder, run id, period and two thirds of it in ms.
constexpr const char* kTakeSql =
    "INSERT INTO tarnel_thread_holds AS h (thread_id, token, holder, run_id, expires_at) "
    "VALUES ($1, $2, $3, $4, clock_timestamp() + $5::bigint * interval '1 millisecond') "
    "ON CONFLICT (thread_id) DO UPDATE SET token = EXCLUDED.token, holder = EXCLUDED.holder, "
    "run_id = EXCLUDED.run_id, expires_at = EXCLUDED.expires_at "
    "WHERE h.token <> EXCLUDED.token OR h.expires_at < clock_timestamp() + $6::bigint * interval '1 millisecond'";

constexpr const char* kReleaseSql = "DELETE FROM tarnel_thread_holds WHERE thread_id = $1";

}  // namespace

HoldStatements::HoldStatements(const std::string& thread_id, const graph::ThreadHold& hold,
                               std::chrono::milliseconds period, std::string lapsed)
    : thread_id_(thread_id),
      hold_(hold),
      lapsed_(std::move(lapsed)),
      period_ms_(std::to_string(period.count())),
      fresh_ms_(std::to_string(period.count() * 2 / 3)) {}

Statement HoldStatements::check() const { return {kCheckSql, {&thread_id_, &hold_.token, &lapsed_}}; }

Statement HoldStatements::write() const {
  if (hold_.release) return {kReleaseSql, {&thread_id_}};
  return {kTakeSql, {&thread_id_, &hold_.token, &hold_.holder, &hold_.run_id, &period_ms_, &fresh_ms_}};
}

std::optional<graph::HeldBy> HoldStatements::refused_by(const Result& r) {
  if (r.rows() == 0 || r.text(0, 4) != "t") return std::nullopt;
  return graph::HeldBy{r.text(0, 0), r.text(0, 1), r.text(0, 2), r.integer(0, 3)};
}

void renew_holds(Pool& db, Connection& c, const std::vector<std::pair<std::string, std::string>>& held,
                 std::chrono::milliseconds period) {
  std::vector<const std::string*> threads, tokens;
  for (const auto& [thread_id, token] : held) {
    threads.push_back(&thread_id);
    tokens.push_back(&token);
  }
  const std::string thread_list = text_array(threads), token_list = text_array(tokens);
  const std::string ms = std::to_string(period.count());
  db.exec(c,
          "UPDATE tarnel_thread_holds h SET expires_at = clock_timestamp() + $3::bigint * interval '1 millisecond' "
          "FROM unnest($1::text[], $2::text[]) AS u(thread_id, token) "
          "WHERE h.thread_id = u.thread_id AND h.token = u.token",
          {&thread_list, &token_list, &ms});
}

void drop_hold(Pool& db, Connection& c, const std::string& thread_id, const std::string& token) {
  db.exec(c, "DELETE FROM tarnel_thread_holds WHERE thread_id = $1 AND token = $2", {&thread_id, &token});
}

}  // namespace tarnel::postgres
