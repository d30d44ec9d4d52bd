// Long-term memory: a namespaced key/value store that outlives runs and
// threads. A checkpoint remembers one conversation; a Store remembers across
// all of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/json.hpp"

namespace tarnel::graph {

using StoreNamespace = std::vector<std::string>;

struct StoreItem {
  StoreNamespace ns;  // outermost first
  std::string key;
  json value;
  std::int64_t created_at = 0;  // Unix epoch milliseconds
  std::int64_t updated_at = 0;
};

// Implementations may be called from any engine thread.
class Store {
 public:
  Store() = default;
  virtual ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Writes `value`, replacing whatever was stored under (ns, key).
  virtual void put(const StoreNamespace& ns, const std::string& key, const json& value) = 0;
  virtual std::optional<StoreItem> get(const StoreNamespace& ns, const std::string& key) const = 0;
  // Items whose namespace starts with `ns_prefix` (element by element), at
  // most `limit` of them.
  virtual std::vector<StoreItem> search(const StoreNamespace& ns_prefix, std::int32_t limit) const = 0;
  // Removing an absent item is not an error.
  virtual void delete_item(const StoreNamespace& ns, const std::string& key) = 0;
  // Distinct namespaces that hold at least one item and start with `prefix`.
  virtual std::vector<StoreNamespace> list_namespaces(const StoreNamespace& prefix) const = 0;
};

// Everything in one ordered map keyed on (namespace, key). Namespaces compare
// element by element in byte order, so all items under a prefix are one
// contiguous range: search and list_namespaces return that range in order.
// An overwrite keeps the item's created_at. A limit of 0 or less finds
// nothing.
class InMemoryStore final : public Store {
 public:
  InMemoryStore() = default;
  ~InMemoryStore() override;

  void put(const StoreNamespace& ns, const std::string& key, const json& value) override;
  std::optional<StoreItem> get(const StoreNamespace& ns, const std::string& key) const override;
  std::vector<StoreItem> search(const StoreNamespace& ns_prefix, std::int32_t limit) const override;
  void delete_item(const StoreNamespace& ns, const std::string& key) override;
  std::vector<StoreNamespace> list_namespaces(const StoreNamespace& prefix) const override;

  std::uint64_t size() const;

 private:
  using Key = std::pair<StoreNamespace, std::string>;

  mutable std::shared_mutex mu_;
  std::map<Key, StoreItem> items_;
};

}  // namespace tarnel::graph
