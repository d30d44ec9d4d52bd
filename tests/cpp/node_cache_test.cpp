/*
 * Tests node_cache_key, which hashes the parts that identify one node execution into a
 * 64-character hex SHA-256 key, and NodeCache, an LRU map from such keys to NodeResult values with
 * hit, miss and eviction counters. The key tests check that every part, and whether an optional
 * part is present at all, changes the key, while JSON member order does not. Values with no
 * canonical JSON form are refused. The cache tests drive one cache through lookups, replacement,
 * bound changes and clear, tracing the counters at each step, then share a cache across four
 * threads.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <thread>

#include "tarnel/graph/node_cache.hpp"
#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

using tarnel::json;
using tarnel::graph::ChannelWrite;
using tarnel::graph::NodeCache;
using tarnel::graph::NodeCacheKeyParts;
using tarnel::graph::NodeResult;
using tarnel::graph::node_cache_key;

namespace {

// One write on channel "out" holding v, so written() shows which insert a lookup returned.
NodeResult result_writing(int v) {
  ChannelWrite w;
  w.channel = "out";
  w.value = v;
  NodeResult r;
  r.writes.push_back(w);
  return r;
}

int written(const NodeResult& r) { return r.writes[0].value.get<int>(); }

}  // namespace

TEST(Sha256, KnownVectors) {
  EXPECT_EQ(tarnel::support::sha256_hex(""),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(tarnel::support::sha256_hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  tarnel::support::Sha256 h;
  // Feeding the input in two pieces must give the same digest as hashing it all at once.
  h.update("a").update("bc");
  EXPECT_EQ(tarnel::support::to_hex(h.finish()), tarnel::support::sha256_hex("abc"));
}

TEST(NodeCacheKey, EveryPartCounts) {
  const json config = {{"a", 1}, {"b", 2}};
  const json config_reordered = {{"b", 2}, {"a", 1}};
  const json state = {{"messages", json::array()}, {"n", 1}};
  const json other_state = {{"messages", json::array()}, {"n", 2}};
  const json null_value = nullptr;
  NodeCacheKeyParts base;
  base.graph_identity = "graph-1";
  base.node = "node";
  base.config = &config;
  base.state = &state;
  const std::string k = node_cache_key(base);
  // 64 hex characters are the 32 bytes of a SHA-256 digest.
  EXPECT_EQ(k.size(), 64u);

  auto with = [&](auto change) { NodeCacheKeyParts p = base; change(p); return node_cache_key(p); };
  // Member order is not part of the identity.
  EXPECT_EQ(with([&](auto& p) { p.config = &config_reordered; }), k);

  // Each variant changes one part of base, and all must differ from k and from each other; the
  // last keeps the same letters across graph_identity and node, so the parts must be framed and
  // not simply joined.
  const std::string variants[] = {
      with([](auto& p) { p.graph_identity = "graph-2"; }),
      with([](auto& p) { p.node = "other"; }),
      with([](auto& p) { p.config = nullptr; }),
      with([&](auto& p) { p.state = &other_state; }),
      with([&](auto& p) { p.resume_value = &null_value; }),   // null resume != no resume
      with([](auto& p) { p.execution_id = "run-1"; }),
      with([](auto& p) { p.execution_id = ""; }),             // execution-scoped, even if empty
      with([&](auto& p) { p.extra = &null_value; }),
      // Framing: moving bytes between parts changes the key.
      with([](auto& p) { p.graph_identity = "graph-1n"; p.node = "ode"; }),
  };
  std::set<std::string> seen{k};
  // insert().second is false for a repeated key, so any collision fails and prints that key.
  for (const auto& v : variants) EXPECT_TRUE(seen.insert(v).second) << v;
}

TEST(NodeCacheKey, RefusesValuesWithoutCanonicalForm) {
  // NaN has no JSON number form, so hashing this state throws JsonError instead of producing a
  // key.
  const json state = {{"x", std::nan("")}};
  NodeCacheKeyParts parts;
  parts.state = &state;
  EXPECT_THROW(node_cache_key(parts), tarnel::support::JsonError);
}

TEST(NodeCache, HitsMissesAndDeepCopies) {
  NodeCache cache;
  EXPECT_FALSE(cache.lookup("k").has_value());
  cache.insert("k", result_writing(1));
  auto hit = cache.lookup("k");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(written(*hit), 1);
  hit->writes[0].value = 99;  // the caller's copy only
  EXPECT_EQ(written(*cache.lookup("k")), 1);

  cache.insert("k", result_writing(2));  // replace: no eviction, same size
  EXPECT_EQ(written(*cache.lookup("k")), 2);
  EXPECT_EQ(cache.size(), 1u);
  // The three hits are the lookups at 1, 1 and 2; the one miss is the first lookup, before any
  // insert.
  EXPECT_EQ(cache.hit_count(), 3u);
  EXPECT_EQ(cache.miss_count(), 1u);
  EXPECT_EQ(cache.eviction_count(), 0u);
}

TEST(NodeCache, LruBoundAndClear) {
  NodeCache cache;
  EXPECT_EQ(cache.max_entries(), 0u);  // unbounded by default
  for (int i = 0; i < 5; ++i) cache.insert("k" + std::to_string(i), result_writing(i));
  EXPECT_EQ(cache.size(), 5u);

  ASSERT_TRUE(cache.lookup("k0"));  // k0 becomes most recent; k1 is now oldest
  cache.set_max_entries(3);         // evicts k1, k2 at once
  EXPECT_EQ(cache.size(), 3u);
  // Two evictions: k1 and k2, the oldest once k0 was refreshed.
  EXPECT_EQ(cache.eviction_count(), 2u);
  EXPECT_FALSE(cache.lookup("k1"));
  EXPECT_FALSE(cache.lookup("k2"));

  cache.insert("k5", result_writing(5));  // evicts k3, the least recently used
  EXPECT_FALSE(cache.lookup("k3"));
  EXPECT_TRUE(cache.lookup("k4"));
  EXPECT_TRUE(cache.lookup("k0"));
  EXPECT_EQ(cache.eviction_count(), 3u);

  cache.set_max_entries(0);  // unbounded again: nothing evicted
  for (int i = 10; i < 20; ++i) cache.insert("k" + std::to_string(i), result_writing(i));
  // k0, k4 and k5 remain, plus ten new entries with no bound: 13.
  EXPECT_EQ(cache.size(), 13u);

  cache.clear();  // entries go; counters and bound stay
  EXPECT_EQ(cache.size(), 0u);
  EXPECT_FALSE(cache.lookup("k0"));
  EXPECT_EQ(cache.eviction_count(), 3u);
  EXPECT_EQ(cache.hit_count(), 3u);
  // Hits are k0, k4 and k0 again; misses are k1, k2, k3 and k0 after clear, giving 3 and 4.
  EXPECT_EQ(cache.miss_count(), 4u);
}

TEST(NodeCache, ConcurrentUseKeepsCountsExact) {
  NodeCache cache;
  cache.set_max_entries(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 250; ++i) {
        const std::string key = "k" + std::to_string((t * 7 + i) % 16);
        // Lookup and insert are separate calls, so two threads may both miss and insert the same
        // key; the test checks only that counts and the bound stay exact.
        if (!cache.lookup(key)) cache.insert(key, result_writing(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads times 250 lookups, each counted once as a hit or a miss.
  EXPECT_EQ(cache.hit_count() + cache.miss_count(), 1000u);
  EXPECT_LE(cache.size(), 8u);
}
