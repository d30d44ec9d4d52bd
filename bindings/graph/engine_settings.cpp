// GraphEngine's long-term store installer and its node cache settings. None
// of them releases the interpreter lock.
#include "bindings/common/prelude.hpp"
#include "bindings/graph/graph_area.hpp"

#include "tarnel/graph/engine.hpp"
#include "tarnel/graph/store.hpp"

namespace tarnel::pybind {

namespace {

using tarnel::graph::CacheKeyPolicy;
using tarnel::graph::CacheScope;
using tarnel::graph::GraphEngine;
using tarnel::graph::Store;

constexpr const char* kSetStoreDoc =
    "Install the long-term memory that the graph's nodes see at ``input.ctx.store``. A checkpoint "
    "remembers one conversation; a Store remembers the user across all of them.";

constexpr const char* kSetNodeCacheEnabledDoc =
    "Opt a node into result caching.\n\n"
    "The executor hashes the input state and replays a cached NodeResult on a hit, skipping the node's "
    "run(input) entirely. Caching is off by default and is only for pure nodes (deterministic, no side "
    "effects). Streaming runs (run_stream) bypass the cache for the affected node because cached hits "
    "cannot replay LLM_TOKEN events. Cache entries are execution-local; pass CacheScope.Reusable only for "
    "a node proven independent of tenant, provider, Store, tools, credentials and resume context.";

}  // namespace

// Installs set_store and get_store on the engine class.
void def_engine_store_methods(GraphEngineClass& cls) {
  cls.def(
      "set_store",
      [](py::object self, py::object store) {
        // Passing None leaves native empty, so the engine is given no store. Any other object must
        // cast to a Store, or the cast throws before the engine is touched.
        std::shared_ptr<Store> native;
        if (!store.is_none()) native = store.cast<std::shared_ptr<Store>>();
        self.cast<GraphEngine&>().set_store(std::move(native));
        // Only once the engine holds it: a Python store must outlive its
        // native side, which keeps no reference of its own.
        self.attr("_pystore") = store;
      },
      py::arg("store"), kSetStoreDoc);
  // Returns whatever the engine currently holds. An empty pointer becomes None in Python.
  cls.def(
      "get_store", [](const GraphEngine& engine) { return engine.get_store(); },
      "The Store installed with set_store(), or None.");
}

void def_engine_cache_methods(GraphEngineClass& cls) {
  cls.def(
      "set_node_cache_enabled",
      [](GraphEngine& engine, const std::string& node_name, bool enabled, CacheScope scope) {
        // Only the scope is set; the rest of the policy keeps its default values.
        CacheKeyPolicy policy;
        policy.scope = scope;
        engine.set_node_cache_enabled(node_name, enabled, std::move(policy));
      },
      py::arg("node_name"), py::arg("enabled"), py::arg("scope") = CacheScope::Execution, kSetNodeCacheEnabledDoc);
  cls.def("clear_node_cache", &GraphEngine::clear_node_cache,
          "Drop all cached NodeResults. Per-node enable state is preserved. Useful between bench iterations or "
          "after external state changes the cached results would no longer reflect.");
  cls.def("set_node_cache_max_entries", &GraphEngine::set_node_cache_max_entries, py::arg("max_entries"),
          "Set the global cache entry bound. Zero preserves unbounded behavior. Lowering the value evicts "
          "least-recently-used entries immediately.");
  cls.def(
      "node_cache_stats",
      [](const GraphEngine& engine) {
        // A reference to the engine's cache, read without copying. The five counters become plain
        // dict entries under the keys the docstring lists.
        const auto& cache = engine.node_cache();
        py::dict stats;
        stats["size"] = cache.size();
        stats["hits"] = cache.hit_count();
        stats["misses"] = cache.miss_count();
        stats["evictions"] = cache.eviction_count();
        stats["max_entries"] = cache.max_entries();
        return stats;
      },
      "Return cache size, hits, misses, evictions, and entry bound.");
}

}  // namespace tarnel::pybind
