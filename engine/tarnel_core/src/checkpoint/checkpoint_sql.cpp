#include "tarnel/checkpoint/checkpoint_sql.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace tarnel::graph {

namespace {

std::string placeholder(SqlDialect d, int n) { return d == SqlDialect::Sqlite ? "?" : "$" + std::to_string(n); }

template <class Row, std::size_t N>
std::string names(const SqlColumn<Row> (&columns)[N]) {
  std::string out;
  for (const auto& c : columns) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// "p<first>, ..., p<first + count - 1>"
std::string placeholders(SqlDialect d, int first, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += placeholder(d, first + static_cast<int>(i));
  }
  return out;
}

// "c = excluded.c, ..." for every column but the key columns.
template <class Row, std::size_t N>
std::string updates(const SqlColumn<Row> (&columns)[N], std::initializer_list<std::string_view> keys) {
  std::string out;
  for (const auto& c : columns) {
    if (std::find(keys.begin(), keys.end(), std::string_view(c.name)) != keys.end()) continue;
    if (!out.empty()) out += ", ";
    out += std::string(c.name) + " = excluded." + c.name;
  }
  return out;
}

template <class Row, std::size_t N>
std::string definitions(SqlDialect d, const SqlColumn<Row> (&columns)[N]) {
  std::string out;
  for (const auto& c : columns) {
    const char* type = c.text ? "TEXT" : d == SqlDialect::Sqlite || c.narrow ? "INTEGER" : "BIGINT";
    out += std::string(", ") + c.name + " " + type + " NOT NULL" + (c.unique ? " UNIQUE" : "");
  }
  return out;
}

// The key of the blob a delta blob extends: its text starts with that key
// as a JSON string, ["<key>", and the key is 64 hex digits, or 65
// characters for a delta's "+" key. `text` is the blob's value column.
std::string delta_base(const std::string& text) {
  return "substr(" + text + ", 3, CASE WHEN substr(" + text + ", 3, 1) = '+' THEN 65 ELSE 64 END)";
}
// Whether the blob whose key column is `key` is a delta.
std::string is_delta(const std::string& key) { return "substr(" + key + ", 1, 1) = '+'"; }

// The deltas by the blob each extends, so that collection finds the deltas
// over a blob without reading every delta. Queries name the same
// expression and condition for the database to use it.
std::string delta_base_index_sql() {
  return "CREATE INDEX IF NOT EXISTS tarnel_blobs_delta_base ON tarnel_blobs ((" + delta_base("value") +
         ")) WHERE " + is_delta("hash");
}

// The thread ids byte by byte: the range of a children's prefix. SQLite's
// thread index already compares so (the column's BINARY collation), where
// PostgreSQL's follows the database's collation.
constexpr const char* kThreadBytesIndexSql =
    "CREATE INDEX IF NOT EXISTS tarnel_checkpoints_thread_bytes ON tarnel_checkpoints ((thread_id COLLATE \"C\"))";

std::string build_schema_table(SqlDialect d, bool checkpoints) {
  const bool lite = d == SqlDialect::Sqlite;
  const char* strict = lite ? " STRICT" : "";
  if (checkpoints) {
    return std::string("CREATE TABLE IF NOT EXISTS tarnel_checkpoints (seq ") +
           (lite ? "INTEGER PRIMARY KEY AUTOINCREMENT" : "BIGSERIAL PRIMARY KEY") + definitions(d, kCheckpointColumns) +
           ")" + strict;
  }
  return std::string("CREATE TABLE IF NOT EXISTS tarnel_writes (thread_id TEXT NOT NULL, parent_id TEXT NOT NULL") +
         definitions(d, kPendingWriteColumns) + ", seq " + (lite ? "INTEGER" : "BIGSERIAL") +
         " NOT NULL, PRIMARY KEY (thread_id, parent_id, task_id))" + strict;
}

}  // namespace

std::vector<std::string> checkpoint_schema_sql(SqlDialect d) {
  const std::string strict = d == SqlDialect::Sqlite ? " STRICT" : "";
  std::vector<std::string> out{
      build_schema_table(d, true),
      "CREATE INDEX IF NOT EXISTS tarnel_checkpoints_thread ON tarnel_checkpoints (thread_id, seq DESC)",
      "CREATE TABLE IF NOT EXISTS tarnel_blobs (hash TEXT PRIMARY KEY, value TEXT NOT NULL)" + strict,
      "CREATE TABLE IF NOT EXISTS tarnel_checkpoint_channels (checkpoint_id TEXT NOT NULL, channel TEXT NOT NULL, "
      "position INTEGER NOT NULL, hash TEXT NOT NULL, PRIMARY KEY (checkpoint_id, channel))" +
          strict,
      "CREATE INDEX IF NOT EXISTS tarnel_checkpoint_channels_hash ON tarnel_checkpoint_channels (hash)",
      build_schema_table(d, false),
      // The indexes from here on came later: a store opening a database
      // made before them creates them (once, reading the blob keys and the
      // deltas' heads), and the stores of earlier releases keep working on
      // a database that has them.
      delta_base_index_sql(),
  };
  if (d == SqlDialect::Postgres) out.push_back(kThreadBytesIndexSql);
  return out;
}

std::vector<std::string> hold_columns_sql(SqlDialect d) {
  const char* until = d == SqlDialect::Sqlite ? "INTEGER" : "TIMESTAMPTZ";
  std::vector<std::string> out;
  for (const auto& [name, type] : {std::pair<const char*, const char*>{"hold_token", "TEXT"},
                                   {"hold_holder", "TEXT"},
                                   {"hold_run", "TEXT"},
                                   {"hold_until", until}})
    out.push_back(std::string("ALTER TABLE tarnel_checkpoints ADD COLUMN ") + name + " " + type);
  return out;
}

const std::string& checkpoint_select_sql() {
  static const std::string sql = "SELECT " + names(kCheckpointColumns) + " FROM tarnel_checkpoints ";
  return sql;
}

std::string checkpoint_upsert_sql(SqlDialect d, const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string extra_names, extra_values, extra_updates;
  for (const auto& [name, value] : extra) {
    extra_names += ", " + name;
    extra_values += ", " + value;
    extra_updates += ", " + name + " = excluded." + name;
  }
  return "INSERT INTO tarnel_checkpoints (" + names(kCheckpointColumns) + extra_names + ") VALUES (" +
         placeholders(d, 1, std::size(kCheckpointColumns)) + extra_values +
         ") ON CONFLICT (checkpoint_id) DO UPDATE SET " + updates(kCheckpointColumns, {"checkpoint_id", "thread_id"}) +
         extra_updates;
}

const std::string& checkpoint_upsert_sql(SqlDialect d) {
  static const std::string lite = checkpoint_upsert_sql(SqlDialect::Sqlite, {}),
                           pg = checkpoint_upsert_sql(SqlDialect::Postgres, {});
  return d == SqlDialect::Sqlite ? lite : pg;
}

const std::string& pending_write_upsert_sql(SqlDialect d) {
  auto build = [](SqlDialect d) {
    const std::size_t n = std::size(kPendingWriteColumns);
    const bool lite = d == SqlDialect::Sqlite;
    // SQLite numbers a thread's writes under one parent itself; PostgreSQL
    // draws seq from its sequence.
    return "INSERT INTO tarnel_writes (thread_id, parent_id, " + names(kPendingWriteColumns) +
           (lite ? ", seq" : "") + ") VALUES (" + placeholders(d, 1, n + 2) +
           (lite ? ", (SELECT COALESCE(MAX(seq), 0) + 1 FROM tarnel_writes WHERE thread_id = ? AND parent_id = ?)"
                 : "") +
           ") ON CONFLICT (thread_id, parent_id, task_id) DO UPDATE SET " +
           updates(kPendingWriteColumns, {"task_id"});
  };
  static const std::string lite = build(SqlDialect::Sqlite), pg = build(SqlDialect::Postgres);
  return d == SqlDialect::Sqlite ? lite : pg;
}

const std::string& pending_write_select_sql(SqlDialect d) {
  auto build = [](SqlDialect d) {
    return "SELECT " + names(kPendingWriteColumns) + " FROM tarnel_writes WHERE thread_id = " + placeholder(d, 1) +
           " AND parent_id = " + placeholder(d, 2) + " ORDER BY seq";
  };
  static const std::string lite = build(SqlDialect::Sqlite), pg = build(SqlDialect::Postgres);
  return d == SqlDialect::Sqlite ? lite : pg;
}

namespace {

// A thread and the threads under its children's prefix, given as the
// thread (1), that prefix (2) and its end (3): a range of the thread
// index, compared byte by byte so that it holds exactly the ids that begin
// with the prefix, whatever the database's collation.
std::string family_sql(SqlDialect d) {
  if (d == SqlDialect::Sqlite) return "(thread_id = ?1 OR (thread_id >= ?2 AND thread_id < ?3))";
  return "(thread_id = $1 OR (thread_id COLLATE \"C\" >= $2 AND thread_id COLLATE \"C\" < $3))";
}

}  // namespace

const std::string& family_newest_sql(SqlDialect d) {
  auto build = [](SqlDialect d) {
    const std::string left = d == SqlDialect::Sqlite
                                 ? "hold_until"
                                 : "CEIL(EXTRACT(EPOCH FROM hold_until - clock_timestamp()) * 1000)::bigint";
    return "SELECT thread_id, metadata, COALESCE(hold_token, ''), COALESCE(hold_holder, ''), COALESCE(hold_run, ''), "
           "COALESCE(" + left + ", 0) FROM tarnel_checkpoints c WHERE " + family_sql(d) +
           " AND seq = (SELECT MAX(seq) FROM tarnel_checkpoints n WHERE n.thread_id = c.thread_id)";
  };
  static const std::string lite = build(SqlDialect::Sqlite), pg = build(SqlDialect::Postgres);
  return d == SqlDialect::Sqlite ? lite : pg;
}

std::string prefix_end(const std::string& prefix) {
  std::string end = prefix;
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

const std::vector<std::string>& delete_thread_sql(SqlDialect d) {
  auto build = [](SqlDialect d) {
    const std::string thread = "thread_id = " + placeholder(d, 1);
    return std::vector<std::string>{
        "DELETE FROM tarnel_checkpoint_channels WHERE checkpoint_id IN "
        "(SELECT checkpoint_id FROM tarnel_checkpoints WHERE " + thread + ") RETURNING hash",
        "DELETE FROM tarnel_checkpoints WHERE " + thread,
        "DELETE FROM tarnel_writes WHERE " + thread,
    };
  };
  static const std::vector<std::string> lite = build(SqlDialect::Sqlite), pg = build(SqlDialect::Postgres);
  return d == SqlDialect::Sqlite ? lite : pg;
}

const std::string& collect_blobs_sql(SqlDialect d) {
  // `doomed`: the given blobs and every blob their deltas extend. `live`:
  // those a checkpoint names, or a delta outside them extends, and every
  // blob those extend. A blob of `doomed` outside `live` is reached by no
  // checkpoint: any chain that reaches it from a checkpoint enters `doomed`
  // at a blob that is in `live`. Only delta blobs are read, through their
  // keys; the deltas over a blob through tarnel_blobs_delta_base.
  auto build = [](SqlDialect d) {
    const std::string given = d == SqlDialect::Sqlite ? "SELECT value FROM json_each(?1)" : "SELECT unnest($1::text[])";
    return "WITH RECURSIVE doomed(hash) AS (" + given +
           " UNION SELECT " + delta_base("b.value") + " FROM tarnel_blobs b JOIN doomed g ON b.hash = g.hash WHERE " +
           is_delta("g.hash") +
           "), live(hash) AS ("
           "SELECT g.hash FROM doomed g WHERE EXISTS (SELECT 1 FROM tarnel_checkpoint_channels c WHERE c.hash = g.hash)"
           " OR EXISTS (SELECT 1 FROM tarnel_blobs x WHERE " + is_delta("x.hash") + " AND " + delta_base("x.value") +
           " = g.hash AND x.hash NOT IN (SELECT hash FROM doomed))"
           " UNION SELECT " + delta_base("b.value") + " FROM tarnel_blobs b JOIN live l ON b.hash = l.hash WHERE " +
           is_delta("l.hash") +
           ") DELETE FROM tarnel_blobs WHERE hash IN (SELECT hash FROM doomed) AND hash NOT IN (SELECT hash FROM live)";
  };
  static const std::string lite = build(SqlDialect::Sqlite), pg = build(SqlDialect::Postgres);
  return d == SqlDialect::Sqlite ? lite : pg;
}

}  // namespace tarnel::graph
