// The checkpoint stores the shared store suite runs against.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tarnel/graph/checkpoint_store.hpp"

struct StoreBackend {
  std::shared_ptr<tarnel::graph::CheckpointStore> store;
  std::function<std::size_t()> blob_count;
  std::function<void()> teardown;
  ~StoreBackend() {
    store.reset();
    if (teardown) teardown();
  }
};

std::vector<std::string> backend_names();
// Null when the backend cannot run here (no PostgreSQL outside CI).
std::unique_ptr<StoreBackend> make_backend(const std::string& name);
