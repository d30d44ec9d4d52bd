/*
 * Builds a hex SHA-256 cache key from a node's graph identity, name, configuration, state, resume
 * value and extras, and keeps node results in a mutex-guarded LRU cache. Each key part is framed
 * with a tag and a fixed-width length, so shifting bytes from one part into the next changes the
 * hashed stream. Cached results are shared immutable objects: lookup copies one out after
 * unlocking. Insert, clear and set_max_entries move the entries they drop into local lists, so the
 * results are destroyed after the lock is released. Hit, miss and eviction counters change under
 * the same lock.
 */
#include "tarnel/graph/node_cache.hpp"

#include <iterator>

#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::graph {

namespace {

// One framed part: a tag byte, the 8-byte little-endian length, the bytes.
void frame(support::Sha256& h, char tag, std::string_view bytes) {
  char head[9];
  head[0] = tag;
  std::uint64_t n = bytes.size();
  // The length is written low byte first. A 5-byte part gives the tag, then 0x05, then seven zero
  // bytes. The fixed width keeps "ab" followed by "c" distinct from "a" followed by "bc".
  for (int i = 0; i < 8; ++i) head[1 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
  h.update(std::string_view(head, sizeof head));
  h.update(bytes);
}

void frame_json(support::Sha256& h, char tag, const json* value) {
  if (value == nullptr) {
    // Setting bit 0x20 turns an upper-case tag such as 'C' into 'c'. An absent value therefore
    // frames as an empty part under the lower-case tag, while a present null frames its canonical
    // text under the upper-case one.
    frame(h, static_cast<char>(tag | 0x20), {});  // absent differs from null
    return;
  }
  frame(h, tag, support::dump_canonical(*value));
}

}  // namespace

std::string node_cache_key(const NodeCacheKeyParts& parts) {
  support::Sha256 h;
  // The fixed 20-character prefix is exactly the literal's length, and it starts every stream
  // hashed here before any framed part.
  h.update(std::string_view("tarnel.node_cache.v1", 20));
  frame(h, 'G', parts.graph_identity);
  frame(h, 'N', parts.node);
  frame_json(h, 'C', parts.config);
  frame_json(h, 'S', parts.state);
  frame_json(h, 'R', parts.resume_value);
  frame_json(h, 'X', parts.extra);
  // The execution id is framed only when present. Without one, nothing is added, so the same
  // inputs give the same key whatever the execution.
  if (parts.execution_id) frame(h, 'E', *parts.execution_id);
  return support::to_hex(h.finish());
}

// A hit moves the entry to the front of the recency list and counts a hit. A miss counts a miss
// and returns empty without touching the list.
std::optional<NodeResult> NodeCache::lookup(const std::string& key) {
  std::shared_ptr<const NodeResult> found;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it == index_.end()) {
      ++misses_;
      return std::nullopt;
    }
    ++hits_;
    lru_.splice(lru_.begin(), lru_, it->second);
    found = it->second->second;
  }
  // The deep copy happens outside the lock; the entry is immutable.
  return *found;
}

// The result is wrapped in a shared immutable object before locking. An existing key gets the new
// value and moves to the front with no eviction, since the size is unchanged. A new key may push
// the oldest entries out.
void NodeCache::insert(const std::string& key, NodeResult result) {
  auto value = std::make_shared<const NodeResult>(std::move(result));
  std::shared_ptr<const NodeResult> replaced;  // freed after unlocking
  std::list<Entry> evicted;
  {
    std::lock_guard lock(mu_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      replaced = std::move(it->second->second);
      it->second->second = std::move(value);
      lru_.splice(lru_.begin(), lru_, it->second);
      return;
    }
    lru_.emplace_front(key, std::move(value));
    // Index keys are string_views into the key stored in the list node, which std::list keeps at a
    // fixed address. An index entry must therefore be erased before its list node leaves the list.
    index_.emplace(std::string_view(lru_.front().first), lru_.begin());
    evict_to_bound_locked(evicted);
  }
}

void NodeCache::evict_to_bound_locked(std::list<Entry>& evicted) {
  // A bound of zero means no bound, so nothing is ever evicted.
  if (max_entries_ == 0) return;
  while (lru_.size() > max_entries_) {
    index_.erase(std::string_view(lru_.back().first));
    // The oldest entry, at the back, is spliced into the caller's list rather than destroyed, so
    // its result is freed once the caller has unlocked.
    evicted.splice(evicted.begin(), lru_, std::prev(lru_.end()));
    ++evictions_;
  }
}

void NodeCache::clear() {
  // dropped is declared before the guard, so it is destroyed after the guard releases mu_. All
  // dropped entries are freed unlocked.
  std::list<Entry> dropped;
  std::lock_guard lock(mu_);
  index_.clear();
  dropped.swap(lru_);
}

void NodeCache::set_max_entries(std::uint64_t max_entries) {
  std::list<Entry> evicted;  // freed after unlocking
  std::lock_guard lock(mu_);
  // Lowering the bound evicts at once. For example, 10 entries and a new bound of 4 evict the 6
  // oldest.
  max_entries_ = max_entries;
  evict_to_bound_locked(evicted);
}

std::uint64_t NodeCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}
std::uint64_t NodeCache::hit_count() const {
  std::lock_guard lock(mu_);
  return hits_;
}
std::uint64_t NodeCache::miss_count() const {
  std::lock_guard lock(mu_);
  return misses_;
}
std::uint64_t NodeCache::eviction_count() const {
  std::lock_guard lock(mu_);
  return evictions_;
}
std::uint64_t NodeCache::max_entries() const {
  std::lock_guard lock(mu_);
  return max_entries_;
}

}  // namespace tarnel::graph
