// A table of a SQLite-only store described once: its name, its columns (the
// same `SqlColumn` list the checkpoint tables use, mapping each column to a
// member of the store's row record) and its keys. The CREATE statement, the
// SELECT and INSERT texts and the reading and binding of a whole row are
// built from it, so a column is named in one place.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sqlite_db.hpp"
#include "tarnel/checkpoint/checkpoint_sql.hpp"

namespace tarnel::sqlite {

template <class Row, std::size_t N>
struct Table {
  const char* name;
  const graph::SqlColumn<Row> (&columns)[N];
  // The column declared PRIMARY KEY where it is defined, or null.
  const char* key_column = nullptr;
  // Table constraints after the columns ("PRIMARY KEY (a, b), ..."), or null.
  const char* constraints = nullptr;
};

// "a, b, c" in table order.
template <class Row, std::size_t N>
std::string column_names(const Table<Row, N>& table) {
  std::string out;
  for (const auto& c : table.columns) {
    if (!out.empty()) out += ", ";
    out += c.name;
  }
  return out;
}

// The STRICT table, created when missing. Every column but the key column is
// NOT NULL; the text is the one stored files carry in their schema.
template <class Row, std::size_t N>
std::string create_sql(const Table<Row, N>& table) {
  std::string out = std::string("CREATE TABLE IF NOT EXISTS ") + table.name + " (";
  for (std::size_t i = 0; i < N; ++i) {
    const auto& c = table.columns[i];
    const bool key = table.key_column && std::string_view(c.name) == table.key_column;
    out += std::string(i ? ", " : " ") + c.name + (c.text ? " TEXT" : " INTEGER");
    out += key ? " PRIMARY KEY" : " NOT NULL";
  }
  if (table.constraints) out += std::string(", ") + table.constraints;
  return out + ") STRICT";
}

// "SELECT <every column> FROM <table> WHERE <where>": rows for `read_row`.
template <class Row, std::size_t N>
std::string select_sql(const Table<Row, N>& table, std::string_view where) {
  return "SELECT " + column_names(table) + " FROM " + table.name + " WHERE " + std::string(where);
}

// Inserts a whole row; its parameters are bound by `bind_row`.
template <class Row, std::size_t N>
std::string insert_sql(const Table<Row, N>& table) {
  std::string marks;
  for (std::size_t i = 0; i < N; ++i) marks += i ? ", ?" : "?";
  return std::string("INSERT INTO ") + table.name + " (" + column_names(table) + ") VALUES (" + marks + ")";
}

// The current row of a statement whose columns come in list order (a
// statement built by `select_sql`, or by the checkpoint SQL).
template <class Row, std::size_t N>
Row read_row(const graph::SqlColumn<Row> (&columns)[N], Stmt& s) {
  return graph::read_sql_row(
      columns, [&](int c) { return s.text(c); }, [&](int c) { return s.integer(c); });
}

// Binds `row` in list order from parameter `first` on and returns the number
// of the last one bound; `row` must outlive the statement's run.
template <class Row, std::size_t N>
int bind_row(const graph::SqlColumn<Row> (&columns)[N], Stmt& s, const Row& row, int first = 1) {
  int i = first - 1;
  graph::each_sql_value(columns, row, [&](const auto& value) { s.bind_at(++i, value); });
  return i;
}

// Inserts `row` into `table`.
template <class Row, std::size_t N>
void insert_row(sqlite3* db, const Table<Row, N>& table, const Row& row) {
  Stmt s(db, insert_sql(table));
  bind_row(table.columns, s, row);
  s.run();
}

}  // namespace tarnel::sqlite
