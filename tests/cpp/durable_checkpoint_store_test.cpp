/*
 * Checks the durable checkpoint stores and the Postgres pool under them. The SQLite tests run on a
 * per-test file or in memory, and cover two stores sharing one file, refusing a newer schema, and
 * paths that cannot be opened. The Postgres tests take a DSN from TARNEL_TEST_PG_DSN and skip
 * without one. Under CI=true a missing DSN is also recorded as a failure. They cover error text
 * that hides the password, replacing a killed connection, and preparing statements again after the
 * server dropped them.
 */
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/tarnel_postgres/src/postgres_db.hpp"
#include "tarnel/graph/postgres_checkpoint_store.hpp"
#include "tarnel/graph/sqlite_checkpoint_store.hpp"
#include "tests/cpp/checkpoint_store_backends.hpp"

using namespace tarnel::graph;
using tarnel::json;

namespace {

// A checkpoint with a freshly generated id for `thread` and one channel value, enough for a store
// to save and load.
Checkpoint make_cp(const std::string& thread) {
  Checkpoint cp;
  cp.id = Checkpoint::generate_id();
  cp.thread_id = thread;
  cp.channel_values = json{{"a", 1}};
  return cp;
}

// Gives each test its own temporary directory, named by process id and test name, so concurrent
// test processes and tests never share a database file; TearDown removes the directory.
class SqliteFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tarnel_sqlite_" + std::to_string(::getpid()) + "_" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "cp.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(SqliteFile, TwoStoresOnOneFileSeeEachOther) {
  // Two stores on one file: what one saves the other loads, and what one deletes the other no
  // longer finds.
  SqliteCheckpointStore a(path_), b(path_);
  Checkpoint cp = make_cp("t");
  a.save(cp);
  EXPECT_EQ(b.load_latest("t")->id, cp.id);
  b.delete_thread("t");
  EXPECT_FALSE(a.load_by_id(cp.id));
}

TEST_F(SqliteFile, RefusesANewerSchemaAndUnopenablePaths) {
  { SqliteCheckpointStore s(path_); }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  // Marks the file with a schema version above the store's own. With no WHERE clause every
  // tarnel_meta row gets the value, and the result of the UPDATE is not checked.
  sqlite3_exec(db, "UPDATE tarnel_meta SET value = '99'", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  EXPECT_THROW(SqliteCheckpointStore s(path_), std::runtime_error);
  // The parent directory "missing" is never created, so this open must also fail with
  // runtime_error.
  EXPECT_THROW(SqliteCheckpointStore s((dir_ / "missing" / "x.db").string()), std::runtime_error);
}

TEST(SqliteMemory, IsAWorkingPrivateStore) {
  // Each ":memory:" store has its own database, so b sees nothing that a saved.
  SqliteCheckpointStore a(":memory:"), b(":memory:");
  Checkpoint cp = make_cp("t");
  a.save(cp);
  EXPECT_TRUE(a.load_latest("t"));
  EXPECT_FALSE(b.load_latest("t"));
}

// An empty variable counts as unset. ADD_FAILURE records a non-fatal failure and the function
// still returns nullptr, so the calling test skips as well.
const char* pg_dsn() {
  const char* dsn = std::getenv("TARNEL_TEST_PG_DSN");
  if (dsn && *dsn) return dsn;
  const char* ci = std::getenv("CI");
  if (ci && std::string(ci) == "true") ADD_FAILURE() << "TARNEL_TEST_PG_DSN is required under CI";
  return nullptr;
}

// Runs the test database's drop callback when the guard goes out of scope, including when an
// ASSERT returns early.
struct DropOnExit {
  PgTestDatabase db;
  ~DropOnExit() {
    if (db.drop) db.drop();
  }
};

// Parses `dsn` with libpq and returns its password value, or an empty string when there is none or
// the parse yields nothing.
std::string password_of(const std::string& dsn) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err);
  std::string pw;
  for (PQconninfoOption* o = opts; o && o->keyword; ++o)
    if (std::string(o->keyword) == "password" && o->val) pw = o->val;
  PQconninfoFree(opts);
  return pw;
}

TEST(PostgresStore, ErrorsNeverShowTheDsnOrPassword) {
  const char* dsn = pg_dsn();
  if (!dsn) GTEST_SKIP() << "no TARNEL_TEST_PG_DSN";
  // The process id makes the secret a string that only this test produces, so finding it in an
  // error message means it leaked.
  std::string secret = "Wr0ng-Secret-" + std::to_string(::getpid());
  std::string bad = std::string(dsn) + " password=" + secret;
  try {
    // Uses a pool size of 1. The wrong password must make the constructor throw, with a message
    // that says it cannot connect and does not quote the secret.
    PostgresCheckpointStore s(bad, 1);
    FAIL() << "connected with a wrong password";
  } catch (const std::runtime_error& e) {
    std::string what = e.what();
    EXPECT_EQ(what.find(secret), std::string::npos) << what;
    EXPECT_NE(what.find("cannot connect"), std::string::npos) << what;
  }
  // Runs the same check for a URI, with the secret as the password part and port 1 on the local
  // host.
  std::string uri = "postgresql://tarnel_test:" + secret + "@127.0.0.1:1/none";
  try {
    PostgresCheckpointStore s(uri, 1);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()).find(secret), std::string::npos) << e.what();
  }
  // A pool size of 0 is rejected with invalid_argument.
  EXPECT_THROW(PostgresCheckpointStore(dsn, 0), std::invalid_argument);
  // The DSN used above must itself carry a password, or the redaction checks would not cover one.
  EXPECT_FALSE(password_of(dsn).empty());
}

TEST(PostgresStore, ReplacesABrokenConnectionAndRetries) {
  if (!pg_dsn()) GTEST_SKIP() << "no TARNEL_TEST_PG_DSN";
  DropOnExit guard{make_pg_test_database()};
  const char* dsn = guard.db.dsn.c_str();
  // A pool of one connection, so every operation below meets the backend that kill_backends
  // terminated.
  auto store = std::make_unique<PostgresCheckpointStore>(dsn, 1);
  EXPECT_EQ(store->pool_size(), 1u);
  std::string thread = "reconnect";
  store->save(make_cp(thread));
  // Kill the pooled backend from another session, as a server restart would.
  auto kill_backends = [&] {
    PGconn* admin = PQconnectdb(dsn);
    PGresult* r = PQexec(admin,
                         "SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                         "WHERE usename = current_user AND pid <> pg_backend_pid() AND datname = current_database()");
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK);
    PQclear(r);
    PQfinish(admin);
  };
  // Each operation meets a killed backend first: its connection is replaced
  // and prepares its statements anew. Then it runs again on the replacement,
  // whose statements are prepared by now. A save sends its statements
  // together; a connection broken under it is replaced the same way. A
  // refused save rolls back what it prepared nothing of: the statements stay.
  std::string newest = *store->latest_id(thread);
  // Saves a new checkpoint only if `newest` is still the latest, then records the new checkpoint's
  // id as the latest.
  auto save = [&] {
    Checkpoint next = make_cp(thread);
    store->save_if_latest(next, newest);
    newest = next.id;
  };
  // A save naming a stale latest id is refused, and the save that follows must then work on the
  // same connection.
  auto refused_then_saved = [&] {
    EXPECT_THROW(store->save_if_latest(make_cp(thread), "not-the-newest"), std::runtime_error);
    save();
  };
  const std::pair<const char*, std::function<void()>> operations[] = {
      {"load", [&] { EXPECT_EQ(store->load_latest(thread)->id, newest); }},
      {"save", save},
      {"refused save, then a save", refused_then_saved},
  };
  // After a kill each operation should cost exactly one reconnect, and none on its second run; the
  // newest id must match after both runs.
  std::size_t reconnects = 0;
  for (const auto& [what, operation] : operations) {
    SCOPED_TRACE(what);
    kill_backends();
    operation();
    EXPECT_EQ(store->reconnect_count(), ++reconnects);
    operation();
    EXPECT_EQ(store->reconnect_count(), reconnects);
    EXPECT_EQ(store->latest_id(thread), newest);
  }
  // Closes the store's connections before the guard's destructor drops the test database.
  store.reset();
}

// The server drops the connection's prepared statements (as a pooler's
// reset query does) in the middle of an operation: the operation runs
// again, preparing anew, once; a second drop is the caller's error.
TEST(PostgresPool, PreparesAgainOnceWhenTheServerDroppedItsStatements) {
  const char* dsn = pg_dsn();
  if (!dsn) GTEST_SKIP() << "no TARNEL_TEST_PG_DSN";
  // One connection, so both selects in a callable and every retry use the same connection.
  tarnel::postgres::Pool pool(dsn, 1, "pool");
  // DEALLOCATE ALL removes every prepared statement on that connection.
  auto drop = [](tarnel::postgres::Connection& c) { PQclear(PQexec(c.get(), "DEALLOCATE ALL")); };
  auto select = [&](tarnel::postgres::Connection& c) { return pool.exec(c, "SELECT 7").integer(0, 0); };
  int calls = 0;
  // On the first pass the statements are dropped between the two selects, so the second select
  // fails. run() then calls the callable again; on that pass calls is 2, nothing is dropped, and
  // it returns 7.
  auto dropped_once = [&](tarnel::postgres::Connection& c) {
    select(c);
    if (++calls == 1) drop(c);
    return select(c);
  };
  EXPECT_EQ(pool.run(dropped_once), 7);
  EXPECT_EQ(calls, 2);
  calls = 0;
  // Drops the statements on every pass: run() retries once, the second pass fails the same way,
  // and the PgError reaches the caller, so calls ends at 2.
  auto dropped_always = [&](tarnel::postgres::Connection& c) {
    ++calls;
    select(c);
    drop(c);
    return select(c);
  };
  try {
    pool.run(dropped_always);
    ADD_FAILURE() << "ran with its statements gone";
  } catch (const tarnel::postgres::PgError& e) {
    EXPECT_NE(std::string(e.what()).find("does not exist"), std::string::npos) << e.what();
  }
  EXPECT_EQ(calls, 2);
  // The pool still works afterwards, and no connection was replaced: the dropped statements were
  // prepared again on the same connection.
  EXPECT_EQ(pool.run(select), 7);
  EXPECT_EQ(pool.reconnects(), 0u);
}

}  // namespace
