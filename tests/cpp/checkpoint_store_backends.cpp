#include "tests/cpp/checkpoint_store_backends.hpp"

using namespace tarnel::graph;

std::vector<std::string> backend_names() { return {"memory"}; }

std::unique_ptr<StoreBackend> make_backend(const std::string& name) {
  auto b = std::make_unique<StoreBackend>();
  if (name == "memory") {
    auto s = std::make_shared<InMemoryCheckpointStore>();
    b->store = s;
    b->blob_count = [s] { return s->blob_count(); };
    return b;
  }
  return nullptr;
}
