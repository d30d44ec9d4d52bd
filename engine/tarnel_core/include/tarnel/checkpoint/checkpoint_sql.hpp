// The SQL both durable checkpoint stores run: one list of columns per row
// type, mapped to the row records once, and the statements built from it.
// The stores differ only in their placeholders ("?" or "$n") and in a few
// column types, never in which columns they read or write.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/checkpoint/checkpoint_codec.hpp"

namespace tarnel::graph {

enum class SqlDialect { Sqlite, Postgres };

// One column of a row record: its name and the member it maps to (a text or
// an integer member).
template <class Row>
struct SqlColumn {
  const char* name;
  std::string Row::*text = nullptr;
  std::int64_t Row::*integer = nullptr;
  bool narrow = false;  // INTEGER rather than BIGINT on PostgreSQL
  bool unique = false;
};

// tarnel_checkpoints after seq, in table order.
inline constexpr SqlColumn<CheckpointRow> kCheckpointColumns[] = {
    {"checkpoint_id", &CheckpointRow::checkpoint_id, nullptr, false, true},
    {"thread_id", &CheckpointRow::thread_id},
    {"parent_id", &CheckpointRow::parent_id},
    {"step", nullptr, &CheckpointRow::step},
    {"ts", nullptr, &CheckpointRow::ts},
    {"schema_version", nullptr, &CheckpointRow::schema_version},
    {"phase", nullptr, &CheckpointRow::phase, true},
    {"current_node", &CheckpointRow::current_node},
    {"next_nodes", &CheckpointRow::next_nodes},
    {"barrier_state", &CheckpointRow::barrier_state},
    {"channel_versions", &CheckpointRow::channel_versions},
    {"metadata", &CheckpointRow::metadata},
    {"values_kind", &CheckpointRow::values_kind},
};

// tarnel_writes between (thread_id, parent_id) and seq, in table order.
inline constexpr SqlColumn<PendingWriteRow> kPendingWriteColumns[] = {
    {"task_id", &PendingWriteRow::task_id},
    {"task_path", &PendingWriteRow::task_path},
    {"node_name", &PendingWriteRow::node_name},
    {"writes", &PendingWriteRow::writes},
    {"command", &PendingWriteRow::command},
    {"sends", &PendingWriteRow::sends},
    {"step", nullptr, &PendingWriteRow::step},
    {"ts", nullptr, &PendingWriteRow::ts},
};

// The CREATE statements of the checkpoint tables and indexes (tarnel_meta
// excluded: it belongs to the connection).
std::vector<std::string> checkpoint_schema_sql(SqlDialect dialect);

// The columns of tarnel_checkpoints that keep a writer's hold on the
// thread (thread_hold.hpp; they count on the thread's newest row), as the
// statements that add them to a database made before them, `hold_until`
// last. NULL where no writer holds the thread; `hold_until` is ms of the
// host's clock on SQLite and the server's time on PostgreSQL.
std::vector<std::string> hold_columns_sql(SqlDialect dialect);

// "SELECT <checkpoint columns> FROM tarnel_checkpoints " (a WHERE follows).
const std::string& checkpoint_select_sql();
// Inserts a checkpoint row, or updates every column but the id and thread
// of the row with its id. Parameters: the row in column order.
const std::string& checkpoint_upsert_sql(SqlDialect dialect);
// The same with a store's own columns after the shared ones: each is named
// with the SQL of its value, and an update sets it too.
std::string checkpoint_upsert_sql(SqlDialect dialect, const std::vector<std::pair<std::string, std::string>>& extra);
// Inserts or replaces a pending write, keeping its place. Parameters: thread,
// parent, the row in column order; SQLite numbers the write itself, so its
// statement takes thread and parent once more.
const std::string& pending_write_upsert_sql(SqlDialect dialect);
// The thread's writes under one parent in insertion order. Parameters:
// thread, parent.
const std::string& pending_write_select_sql(SqlDialect dialect);
// Delete one thread: its channel rows, its checkpoints, its pending
// writes, in that order. Parameter: the thread. The first returns the blob
// key of each channel row it deletes: the candidates for collect_blobs_sql.
// delete_thread runs them for each thread it deletes (deleted_with).
const std::vector<std::string>& delete_thread_sql(SqlDialect dialect);
// The newest row of a thread and of each thread under its children's prefix
// (child_thread_prefix), for delete_thread to judge: thread id, metadata,
// and its hold: token, holder, run ("" each where none), and what is left
// of it (SQLite: the expiry in ms of the host's clock; PostgreSQL: ms left,
// by the server's clock; 0 where none). Parameters: the thread, the
// children's prefix, and the first text past every text that begins with
// it (prefix_end): the prefix is a range of the thread index, compared
// byte by byte whatever the database's collation.
const std::string& family_newest_sql(SqlDialect dialect);
// The first text, byte by byte, after every text that begins with
// `prefix` (which ends with a byte below 0xff, as ':').
std::string prefix_end(const std::string& prefix);
// Deletes, among the given blobs and the blobs their deltas extend, those no
// checkpoint reaches any more, directly or as the base of a delta blob it
// reaches. Reads only those blobs and the index entries naming them.
// Parameter: the keys (PostgreSQL: a text[] literal; SQLite: a JSON array).
const std::string& collect_blobs_sql(SqlDialect dialect);

// Reads a row whose columns come in table order, through `text(column)` and
// `integer(column)`.
template <class Row, std::size_t N, class Text, class Integer>
Row read_sql_row(const SqlColumn<Row> (&columns)[N], Text&& text, Integer&& integer) {
  Row row;
  for (std::size_t i = 0; i < N; ++i) {
    if (columns[i].text)
      row.*(columns[i].text) = text(static_cast<int>(i));
    else
      row.*(columns[i].integer) = integer(static_cast<int>(i));
  }
  return row;
}

// Calls `f` with each column's value in table order (a std::string or an
// std::int64_t).
template <class Row, std::size_t N, class F>
void each_sql_value(const SqlColumn<Row> (&columns)[N], const Row& row, F&& f) {
  for (const auto& c : columns) {
    if (c.text)
      f(row.*(c.text));
    else
      f(row.*(c.integer));
  }
}

}  // namespace tarnel::graph
