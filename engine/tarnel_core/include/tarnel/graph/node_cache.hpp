// Result cache of pure nodes: a node whose inputs hash to a known key replays
// the stored NodeResult instead of running.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "tarnel/graph/node.hpp"
#include "tarnel/graph/run.hpp"
#include "tarnel/json.hpp"

namespace tarnel::graph {

// How a node's cache keys are made. `Execution` entries serve only the run
// that made them; `Reusable` entries serve every later run of the engine.
// `extra`, when set, contributes to the key what the node's result depends on
// beyond its state, config and resume value (a tenant, a model version).
struct CacheKeyPolicy {
  CacheScope scope = CacheScope::Execution;
  std::function<json(const GraphState&, const RunContext&)> extra;
};

// Everything a cached node's result may depend on. Texts are hashed as given;
// JSON values in canonical form, so member order never splits a key.
struct NodeCacheKeyParts {
  std::string_view graph_identity;
  std::string_view node;
  const json* config = nullptr;        // the node's definition config; null = none
  const json* state = nullptr;         // the state the task sees, overlay applied
  const json* resume_value = nullptr;  // null = no resume value (distinct from JSON null)
  const json* extra = nullptr;         // CacheKeyPolicy::extra's value; null = none
  // Set for entries local to one execution; absent for reusable entries.
  std::optional<std::string_view> execution_id;
};

// SHA-256 of the parts, 64 hex characters. Every part is framed with its
// length, so no two different inputs share an encoding. Throws
// tarnel::support::JsonError when a value cannot be written canonically
// (NaN, infinities, invalid UTF-8): such a call cannot be cached.
std::string node_cache_key(const NodeCacheKeyParts& parts);

// Thread-safe LRU map from key to NodeResult. A bound of 0 means unbounded.
// Entries are immutable: lookups hand out deep copies.
class NodeCache {
 public:
  NodeCache() = default;
  NodeCache(const NodeCache&) = delete;
  NodeCache& operator=(const NodeCache&) = delete;

  // Counts a hit or a miss; a hit becomes the most recently used entry.
  std::optional<NodeResult> lookup(const std::string& key);
  // Adds or replaces the entry for `key`, then evicts down to the bound.
  void insert(const std::string& key, NodeResult result);
  // Drops every entry; counters and the bound stay.
  void clear();
  // Lowering the bound evicts least recently used entries at once.
  void set_max_entries(std::uint64_t max_entries);

  std::uint64_t size() const;
  std::uint64_t hit_count() const;
  std::uint64_t miss_count() const;
  std::uint64_t eviction_count() const;
  std::uint64_t max_entries() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const NodeResult>>;

  // Moves entries over the bound into `evicted`, to be freed unlocked.
  void evict_to_bound_locked(std::list<Entry>& evicted);

  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;  // views into lru_ keys
  std::uint64_t max_entries_ = 0;
  std::uint64_t hits_ = 0;
  std::uint64_t misses_ = 0;
  std::uint64_t evictions_ = 0;
};

}  // namespace tarnel::graph
