/*
 * Builds the stores that the shared suites run against: an in-memory store, a SQLite file in a
 * fresh temporary directory, and a PostgreSQL database created for each backend from
 * TARNEL_TEST_PG_DSN. Each StoreBackend pairs a store with a blob counter. The durable stores also
 * get a reopen function, which opens a second store on the same data, and a teardown that removes
 * that data once the store has been released. Names combine the process id with a process-wide
 * counter, so parallel test processes and repeated backends in one process never share a file or
 * database.
 */
#include "tests/cpp/checkpoint_store_backends.hpp"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "tarnel/graph/postgres_checkpoint_store.hpp"
#include "tarnel/graph/sqlite_checkpoint_store.hpp"

using namespace tarnel::graph;

namespace {

// The DSN with its dbname replaced, in key=value form.
std::string with_database(const std::string& dsn, const std::string& db) {
  // On a parse failure libpq hands back an error string that must be freed with PQfreemem. The
  // thrown message leaves out both that string and the DSN.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  if (!opts) {
    PQfreemem(err);
    throw std::runtime_error("TARNEL_TEST_PG_DSN is malformed");
  }
  std::string out;
  // The option array ends at an entry with a null keyword. Options left unset have a null val and
  // are skipped, and dbname is dropped here so that only the new name, appended last, remains.
  for (PQconninfoOption* o = opts; o->keyword; ++o) {
    if (!o->val || std::string(o->keyword) == "dbname") continue;
    std::string v;
    // A backslash goes before every backslash and single quote so the value survives inside single
    // quotes; pa'ss is written as 'pa\'ss'.
    for (char ch : std::string(o->val)) {
      if (ch == '\\' || ch == '\'') v.push_back('\\');
      v.push_back(ch);
    }
    out += std::string(o->keyword) + "='" + v + "' ";
  }
  PQconninfoFree(opts);
  return out + "dbname='" + db + "'";
}

}  // namespace

// Only PGRES_COMMAND_OK counts as success, so a statement that returns rows throws as well. The
// error text is copied before PQfinish frees the connection that owns it.
void run_pg_sql(const std::string& dsn, const std::string& sql) {
  PGconn* c = PQconnectdb(dsn.c_str());
  PGresult* r = PQexec(c, sql.c_str());
  bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string msg = PQerrorMessage(c);
  PQclear(r);
  PQfinish(c);
  if (!ok) throw std::runtime_error("test database setup failed: " + msg);
}

PgTestDatabase make_pg_test_database() {
  static std::atomic<int> counter{0};
  const char* dsn = std::getenv("TARNEL_TEST_PG_DSN");
  // With no DSN the result is empty and the caller skips PostgreSQL, except under CI=true, where
  // the missing setting is an error instead.
  if (!dsn || !*dsn) {
    const char* ci = std::getenv("CI");
    if (ci && std::string(ci) == "true") throw std::runtime_error("TARNEL_TEST_PG_DSN is required under CI");
    return {};
  }
  std::string db = "tarnel_cpp_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
  run_pg_sql(dsn, "CREATE DATABASE " + db);
  return {with_database(dsn, db),
          [admin_dsn = std::string(dsn), db] {
            run_pg_sql(admin_dsn, "DROP DATABASE IF EXISTS " + db + " WITH (FORCE)");
          }};
}

std::vector<std::string> backend_names() { return {"memory", "sqlite", "postgres"}; }

std::unique_ptr<StoreBackend> make_backend(const std::string& name) {
  static std::atomic<int> counter{0};
  auto b = std::make_unique<StoreBackend>();
  if (name == "memory") {
    auto s = std::make_shared<InMemoryCheckpointStore>();
    b->store = s;
    b->blob_count = [s] { return s->blob_count(); };
    return b;
  }
  // The memory backend returns above and needs no name; the durable ones take pid_counter, e.g.
  // tarnel_cpp_sqlite_4242_0.
  std::string unique = std::to_string(::getpid()) + "_" + std::to_string(counter++);
  if (name == "sqlite") {
    auto dir = std::filesystem::temp_directory_path() / ("tarnel_cpp_sqlite_" + unique);
    std::filesystem::create_directories(dir);
    auto s = std::make_shared<SqliteCheckpointStore>((dir / "store.db").string());
    b->store = s;
    b->blob_count = [s] { return s->blob_count(); };
    // Reopen opens the same file path, acting as a second process on the shared database.
    b->reopen = [path = (dir / "store.db").string()] { return std::make_shared<SqliteCheckpointStore>(path); };
    b->teardown = [dir] { std::filesystem::remove_all(dir); };
    return b;
  }
  if (name == "postgres") {
    PgTestDatabase db = make_pg_test_database();
    // A null backend makes the suites' SetUp skip the test.
    if (db.dsn.empty()) return nullptr;
    auto s = std::make_shared<PostgresCheckpointStore>(db.dsn, 2);
    b->store = s;
    b->blob_count = [s] { return s->blob_count(); };
    b->reopen = [dsn = db.dsn] { return std::make_shared<PostgresCheckpointStore>(dsn, 1); };
    b->teardown = db.drop;
    return b;
  }
  return nullptr;
}
