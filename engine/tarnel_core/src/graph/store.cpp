/*
 * Keeps items in an ordered map keyed by (namespace, key) behind a shared mutex: put and
 * delete_item lock it exclusively, while readers share it and get copies of items. Because the map
 * is ordered, all items under a namespace prefix form one run starting at lower_bound of (prefix,
 * ""), which search and list_namespaces walk until has_prefix fails.
 */
#include "tarnel/graph/store.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

namespace tarnel::graph {

namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

bool has_prefix(const StoreNamespace& ns, const StoreNamespace& prefix) {
  // A namespace is its own prefix, and an empty prefix matches every namespace; e.g. {"a","b"} has
  // prefix {"a"} but not {"b"}.
  return ns.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), ns.begin());
}

}  // namespace

Store::~Store() = default;
InMemoryStore::~InMemoryStore() = default;

void InMemoryStore::put(const StoreNamespace& ns, const std::string& key, const json& value) {
  // Copy before locking: a large value must not hold readers up.
  json copy = value;
  const std::int64_t now = now_ms();
  std::unique_lock lock(mu_);
  // try_emplace adds a default item only on the first write, so a later put of the same key keeps
  // created_at and moves only value and updated_at.
  auto [it, inserted] = items_.try_emplace(Key{ns, key});
  StoreItem& item = it->second;
  if (inserted) {
    item.ns = ns;
    item.key = key;
    item.created_at = now;
  }
  item.value = std::move(copy);
  item.updated_at = now;
}

std::optional<StoreItem> InMemoryStore::get(const StoreNamespace& ns, const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = items_.find(Key{ns, key});
  if (it == items_.end()) return std::nullopt;
  return it->second;
}

std::vector<StoreItem> InMemoryStore::search(const StoreNamespace& ns_prefix, std::int32_t limit) const {
  std::vector<StoreItem> out;
  // A zero or negative limit returns nothing without locking.
  if (limit <= 0) return out;
  std::shared_lock lock(mu_);
  // (prefix, "") sorts before every item under the prefix and after every
  // namespace that sorts below it.
  for (auto it = items_.lower_bound(Key{ns_prefix, std::string()});
       it != items_.end() && has_prefix(it->first.first, ns_prefix); ++it) {
    out.push_back(it->second);
    // Stops at limit items, e.g. limit 2 with three matches returns the first two in map order.
    if (out.size() == static_cast<std::size_t>(limit)) break;
  }
  return out;
}

void InMemoryStore::delete_item(const StoreNamespace& ns, const std::string& key) {
  std::unique_lock lock(mu_);
  // Erasing an absent key does nothing.
  items_.erase(Key{ns, key});
}

std::vector<StoreNamespace> InMemoryStore::list_namespaces(const StoreNamespace& prefix) const {
  std::vector<StoreNamespace> out;
  std::shared_lock lock(mu_);
  for (auto it = items_.lower_bound(Key{prefix, std::string()});
       it != items_.end() && has_prefix(it->first.first, prefix); ++it) {
    // Items of one namespace are adjacent, so comparing with the last one
    // found removes every duplicate.
    if (out.empty() || out.back() != it->first.first) out.push_back(it->first.first);
  }
  return out;
}

std::uint64_t InMemoryStore::size() const {
  std::shared_lock lock(mu_);
  return items_.size();
}

}  // namespace tarnel::graph
