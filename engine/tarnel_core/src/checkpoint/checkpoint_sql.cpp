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
  return {
      build_schema_table(d, true),
      "CREATE INDEX IF NOT EXISTS tarnel_checkpoints_thread ON tarnel_checkpoints (thread_id, seq DESC)",
      "CREATE TABLE IF NOT EXISTS tarnel_blobs (hash TEXT PRIMARY KEY, value TEXT NOT NULL)" + strict,
      "CREATE TABLE IF NOT EXISTS tarnel_checkpoint_channels (checkpoint_id TEXT NOT NULL, channel TEXT NOT NULL, "
      "position INTEGER NOT NULL, hash TEXT NOT NULL, PRIMARY KEY (checkpoint_id, channel))" +
          strict,
      "CREATE INDEX IF NOT EXISTS tarnel_checkpoint_channels_hash ON tarnel_checkpoint_channels (hash)",
      build_schema_table(d, false),
  };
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
// thread (1) and that prefix (2). Numbered: each parameter is read twice.
// Compared as text, so the prefix matches exactly whatever the database's
// collation.
std::string family_sql(SqlDialect d) {
  const std::string thread = d == SqlDialect::Sqlite ? "?1" : "$1";
  const std::string prefix = d == SqlDialect::Sqlite ? "CAST(?2 AS TEXT)" : "CAST($2 AS TEXT)";
  return "(thread_id = " + thread + " OR substr(thread_id, 1, length(" + prefix + ")) = " + prefix + ")";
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

const std::vector<std::string>& delete_thread_sql(SqlDialect d) {
  auto build = [](SqlDialect d) {
    const std::string thread = "thread_id = " + placeholder(d, 1);
    return std::vector<std::string>{
        "DELETE FROM tarnel_checkpoint_channels WHERE checkpoint_id IN "
        "(SELECT checkpoint_id FROM tarnel_checkpoints WHERE " + thread + ")",
        "DELETE FROM tarnel_checkpoints WHERE " + thread,
        "DELETE FROM tarnel_writes WHERE " + thread,
    };
  };
  static const std::vector<std::string> lite = build(SqlDialect::Sqlite), pg = build(SqlDialect::Postgres);
  return d == SqlDialect::Sqlite ? lite : pg;
}

const char* collect_blobs_sql() {
  // A delta's text starts with its base's key as a JSON string: ["<key>",
  // and the key is 64 hex digits, or 65 characters for a delta's "+" key.
  // Only delta blobs are read; every other blob is judged by its key.
  return "WITH RECURSIVE live(hash) AS ("
         " SELECT hash FROM tarnel_checkpoint_channels"
         " UNION"
         " SELECT substr(b.value, 3, CASE WHEN substr(b.value, 3, 1) = '+' THEN 65 ELSE 64 END)"
         " FROM tarnel_blobs b JOIN live l ON b.hash = l.hash WHERE substr(l.hash, 1, 1) = '+')"
         " DELETE FROM tarnel_blobs WHERE hash NOT IN (SELECT hash FROM live)";
}

}  // namespace tarnel::graph
