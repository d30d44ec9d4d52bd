// The checkpoint stores the shared store suite runs against.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/checkpoint/checkpoint_store.hpp"

struct StoreBackend {
  std::shared_ptr<tarnel::graph::CheckpointStore> store;
  std::function<std::size_t()> blob_count;
  // Another store on the same database (durable backends only), as a second
  // process would open it.
  std::function<std::shared_ptr<tarnel::graph::CheckpointStore>()> reopen;
  std::function<void()> teardown;
  ~StoreBackend() {
    store.reset();
    if (teardown) teardown();
  }
};

std::vector<std::string> backend_names();

// A fresh database owned by the test role of TARNEL_TEST_PG_DSN: its DSN,
// and a function that drops it. Empty DSN when PostgreSQL is unavailable
// outside CI; throws under CI=true without a DSN.
struct PgTestDatabase {
  std::string dsn;
  std::function<void()> drop;
};
PgTestDatabase make_pg_test_database();
// Runs one statement that returns no rows on `dsn`; throws when it fails.
void run_pg_sql(const std::string& dsn, const std::string& sql);
// Null when the backend cannot run here (no PostgreSQL outside CI).
std::unique_ptr<StoreBackend> make_backend(const std::string& name);
