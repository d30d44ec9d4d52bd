/*
 * Exercises InMemoryStore, whose items are addressed by a namespace (a list of string elements)
 * plus a key. The tests cover put, get and delete round trips, timestamps on overwrite, prefix
 * search, namespace listing, and use from several threads at once. Search and listing match the
 * prefix element by element. Results come back in byte order of namespace, then key.
 */
#include <gtest/gtest.h>

#include <thread>

#include "tarnel/graph/store.hpp"

using tarnel::json;
using tarnel::graph::InMemoryStore;
using tarnel::graph::StoreItem;
using tarnel::graph::StoreNamespace;

namespace {

// Reduces results to their keys so a whole result list, order included, is checked in one
// expectation.
std::vector<std::string> keys_of(const std::vector<StoreItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.key);
  return out;
}

}  // namespace

TEST(InMemoryStore, PutGetDeleteRoundTrip) {
  InMemoryStore s;
  EXPECT_FALSE(s.get({"a"}, "k").has_value());
  s.put({"users", "u1"}, "prefs", json{{"theme", "dark"}});
  auto got = s.get({"users", "u1"}, "prefs");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ns, (StoreNamespace{"users", "u1"}));
  EXPECT_EQ(got->key, "prefs");
  EXPECT_EQ(got->value, (json{{"theme", "dark"}}));
  // A first put stamps created_at and updated_at with the same positive value.
  EXPECT_GT(got->created_at, 0);
  EXPECT_EQ(got->created_at, got->updated_at);
  EXPECT_EQ(s.size(), 1u);

  // The same key in another namespace is another item.
  s.put({"users", "u2"}, "prefs", 1);
  EXPECT_EQ(s.size(), 2u);
  s.delete_item({"users", "u1"}, "prefs");
  s.delete_item({"users", "u1"}, "prefs");  // absent: no effect
  EXPECT_FALSE(s.get({"users", "u1"}, "prefs").has_value());
  EXPECT_EQ(s.size(), 1u);
}

TEST(InMemoryStore, OverwriteKeepsCreatedAt) {
  InMemoryStore s;
  s.put({"n"}, "k", 1);
  const auto first = *s.get({"n"}, "k");
  // The pause lets the second put get a later timestamp, so the strictly greater check on
  // updated_at can hold.
  std::this_thread::sleep_for(std::chrono::milliseconds(3));
  s.put({"n"}, "k", 2);
  const auto second = *s.get({"n"}, "k");
  EXPECT_EQ(second.value, 2);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_GT(second.updated_at, first.updated_at);
  EXPECT_EQ(s.size(), 1u);
}

TEST(InMemoryStore, SearchMatchesWholeElementsInByteOrder) {
  InMemoryStore s;
  s.put({"users", "u2"}, "b", 0);
  s.put({"users", "u1"}, "z", 0);
  s.put({"users", "u1"}, "a", 0);
  s.put({"users"}, "top", 0);
  s.put({"usersX"}, "other", 0);   // "users" is not an element prefix of it
  s.put({"user"}, "shorter", 0);
  s.put({"users", "\xc3\xa9"}, "hi", 0);  // bytes above 0x7f sort last
  s.put({}, "root", 0);

  struct Case { StoreNamespace prefix; std::int32_t limit; std::vector<std::string> keys; };
  // The {"users"} namespace itself comes before its children, and the children run u1, u2, then
  // \xc3\xa9, since byte 0xC3 sorts after 'u'. Within a namespace keys are sorted, so a comes
  // before z. The empty prefix matches all items, ordered {} first, then {"user"}, {"users"}… and
  // {"usersX"} last. A limit of 2 keeps the first two results, and 0 or -1 returns nothing.
  const Case cases[] = {
      {{"users"}, 100, {"top", "a", "z", "b", "hi"}},
      {{"users", "u1"}, 100, {"a", "z"}},
      {{"users"}, 2, {"top", "a"}},
      {{"users"}, 0, {}},
      {{"users"}, -1, {}},
      {{"nobody"}, 100, {}},
      {{}, 100, {"root", "shorter", "top", "a", "z", "b", "hi", "other"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys_of(s.search(c.prefix, c.limit)), c.keys) << c.prefix.size() << " " << c.limit;
  }
}

TEST(InMemoryStore, ListNamespacesIsDistinctAndOrdered) {
  InMemoryStore s;
  s.put({"users", "u2"}, "a", 0);
  s.put({"users", "u1"}, "a", 0);
  s.put({"users", "u1"}, "b", 0);
  s.put({"teams"}, "t", 0);
  EXPECT_EQ(s.list_namespaces({}),
            (std::vector<StoreNamespace>{{"teams"}, {"users", "u1"}, {"users", "u2"}}));
  EXPECT_EQ(s.list_namespaces({"users"}),
            (std::vector<StoreNamespace>{{"users", "u1"}, {"users", "u2"}}));
  // Once its only item is deleted, a namespace no longer appears in listings.
  s.delete_item({"teams"}, "t");
  EXPECT_EQ(s.list_namespaces({"teams"}), std::vector<StoreNamespace>{});
}

TEST(InMemoryStore, ConcurrentWritersAndReaders) {
  InMemoryStore s;
  std::vector<std::thread> threads;
  // Four writers each fill their own namespace with 200 keys while searching. The totals of 800
  // and 200 only hold if no write is lost.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&s, t] {
      for (int i = 0; i < 200; ++i) {
        s.put({"t" + std::to_string(t)}, std::to_string(i), i);
        (void)s.search({}, 10);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(s.size(), 800u);
  EXPECT_EQ(s.search({"t3"}, 1000).size(), 200u);
}
