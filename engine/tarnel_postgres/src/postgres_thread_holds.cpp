#include "postgres_thread_holds.hpp"

namespace tarnel::postgres {

namespace {

#define TARNEL_PG_REFUSED "set_config('tarnel.save_refused', 'yes', true)"
// Another writer's live hold: not this writer's ($4), nor a holder the
// client found gone ($5), and not lapsed.
#define TARNEL_PG_HELD_BY_OTHER "h.token NOT IN ($4, $5) AND h.expires_at > clock_timestamp()"
#define TARNEL_PG_HOLD_COLUMNS \
  "h.token, h.holder, h.run_id, CEIL(EXTRACT(EPOCH FROM h.expires_at - clock_timestamp()) * 1000)::bigint"

// Columns: the newest id, the hold's four, whether the save is refused,
// whether the newest is another than expected.
constexpr const char* kCheckSql =
    "SELECT l.id, " TARNEL_PG_HOLD_COLUMNS ", "
    "CASE WHEN l.id NOT IN ($2, $3) OR (" TARNEL_PG_HELD_BY_OTHER ") THEN " TARNEL_PG_REFUSED " END IS NOT NULL, "
    "l.id NOT IN ($2, $3) "
    "FROM (SELECT COALESCE((SELECT checkpoint_id FROM tarnel_checkpoints WHERE thread_id = $1 "
    "ORDER BY seq DESC LIMIT 1), '') AS id) l LEFT JOIN tarnel_thread_holds h ON h.thread_id = $1";

// The same on the hold alone, in the check's column layout. Parameters:
// thread, token, lapsed token.
constexpr const char* kTakeCheckSql =
    "SELECT '', " TARNEL_PG_HOLD_COLUMNS ", "
    "CASE WHEN h.token NOT IN ($2, $3) AND h.expires_at > clock_timestamp() THEN " TARNEL_PG_REFUSED
    " END IS NOT NULL, false FROM tarnel_thread_holds h WHERE h.thread_id = $1";

#undef TARNEL_PG_HOLD_COLUMNS
#undef TARNEL_PG_HELD_BY_OTHER
#undef TARNEL_PG_REFUSED

// Takes the hold, or renews this writer's own once a third of the period has
// passed (the keeper renews it otherwise, and the save writes no row).
std::string take_sql(const std::string& thread, std::size_t first) {
  auto p = [&](std::size_t i) { return "$" + std::to_string(first + i); };
  return "INSERT INTO tarnel_thread_holds AS h (thread_id, token, holder, run_id, expires_at) VALUES (" + thread +
         ", " + p(0) + ", " + p(1) + ", " + p(2) + ", clock_timestamp() + " + p(3) +
         "::bigint * interval '1 millisecond') ON CONFLICT (thread_id) DO UPDATE SET token = EXCLUDED.token, "
         "holder = EXCLUDED.holder, run_id = EXCLUDED.run_id, expires_at = EXCLUDED.expires_at "
         "WHERE h.token <> EXCLUDED.token OR h.expires_at < clock_timestamp() + " +
         p(4) + "::bigint * interval '1 millisecond'";
}

}  // namespace

SaveHold::SaveHold(const graph::ThreadHold& hold, std::chrono::milliseconds period, std::string lapsed)
    : hold_(hold),
      lapsed_(std::move(lapsed)),
      period_ms_(std::to_string(period.count())),
      fresh_ms_(std::to_string(period.count() * 2 / 3)) {}

const char* SaveHold::check_sql() { return kCheckSql; }

void SaveHold::check_params(std::vector<const std::string*>& params) const {
  params.push_back(&hold_.token);
  params.push_back(&lapsed_);
}

std::string SaveHold::take_cte(std::size_t first) { return "hold AS (" + take_sql("$2", first) + ")"; }

const char* SaveHold::release_cte() { return "hold AS (DELETE FROM tarnel_thread_holds WHERE thread_id = $2)"; }

void SaveHold::take_params(std::vector<const std::string*>& params) const {
  for (const std::string* p : {&hold_.token, &hold_.holder, &hold_.run_id, &period_ms_, &fresh_ms_})
    params.push_back(p);
}

bool SaveHold::stale(const Result& check) { return check.rows() > 0 && check.text(0, 6) == "t"; }

std::optional<graph::HeldBy> SaveHold::held_by(const Result& r) {
  if (r.rows() == 0 || r.text(0, 5) != "t" || r.text(0, 1).empty()) return std::nullopt;
  return graph::HeldBy{r.text(0, 1), r.text(0, 2), r.text(0, 3), r.integer(0, 4)};
}

std::vector<Statement> SaveHold::take_statements(const std::string& thread_id) const {
  static const std::string take = take_sql("$1", 2);
  Statement check{kTakeCheckSql, {&thread_id, &hold_.token, &lapsed_}};
  Statement write{take.c_str(), {&thread_id}};
  take_params(write.params);
  return {std::move(check), std::move(write)};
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
