// Checkpoints carrying the values a run holds (shared_values): every store
// keeps or writes what changed and reads back the whole value, on branches,
// after conflicts and after another store collected blobs.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tests/cpp/checkpoint_store_backends.hpp"

using namespace tarnel::graph;
using tarnel::json;

namespace {

json item(const std::string& tag, int n) { return json{{"tag", tag}, {"n", n}}; }

json list_of(const std::vector<json>& items) { return json(items); }

Checkpoint shared_cp(const std::string& thread, int step, const ChannelValue& log, const std::string& parent) {
  Checkpoint cp;
  cp.id = Checkpoint::generate_id();
  cp.thread_id = thread;
  cp.parent_id = parent;
  cp.step = step;
  cp.channel_versions = json{{"log", step}, {"n", step}};
  cp.metadata = json{{"source", "loop"}};
  cp.shared_values = std::make_shared<SharedChannels>(SharedChannels{{"log", log}, {"n", ChannelValue(json(step))}});
  return cp;
}

class SharedValues : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = make_backend(GetParam());
    if (!backend_) GTEST_SKIP() << GetParam() << " backend unavailable";
    store_ = backend_->store;
  }

  // Appends `count` items tagged `tag` to `log`, saving a checkpoint after
  // each; returns the ids in order and leaves `log` at the last value.
  std::vector<std::string> grow(const std::string& thread, ChannelValue& log, std::vector<json>& items,
                                const std::string& tag, int count, std::string parent) {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      items.push_back(item(tag, static_cast<int>(items.size())));
      log = log.appended(items.back());
      Checkpoint cp = shared_cp(thread, static_cast<int>(items.size()), log, parent);
      store_->save_if_latest(cp, store_->latest_id(thread).value_or(""));
      parent = cp.id;
      ids.push_back(cp.id);
    }
    return ids;
  }

  void expect_log(const std::string& id, const std::vector<json>& items) {
    auto cp = store_->load_by_id(id);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->values_json()["log"], list_of(items)) << id;
    EXPECT_EQ(cp->values_json()["n"], json(static_cast<int>(items.size())));
  }

  std::unique_ptr<StoreBackend> backend_;
  std::shared_ptr<CheckpointStore> store_;
};

TEST_P(SharedValues, EveryCheckpointOfALongHistoryReadsBackWhole) {
  ChannelValue log(json::array());
  std::vector<json> items;
  auto ids = grow("t", log, items, "t", 3 * 32 + 5, "");
  for (std::size_t k = 0; k < ids.size(); ++k)
    expect_log(ids[k], std::vector<json>(items.begin(), items.begin() + static_cast<long>(k) + 1));
  auto history = store_->list("t", 1000);
  ASSERT_EQ(history.size(), ids.size());
  EXPECT_EQ(history.front().values_json()["log"], list_of(items));
  if (backend_->reopen) {
    auto other = backend_->reopen();
    EXPECT_EQ(other->load_latest("t")->values_json()["log"], list_of(items));
  }
}

TEST_P(SharedValues, BranchesFromAHeldMiddleValueStayApart) {
  ChannelValue log(json::array());
  std::vector<json> items;
  grow("t", log, items, "t", 40, "");
  // Runs resumed from step 40 still hold that value: their appends build on
  // the blob written for it, not on the newest one, past the chain bound.
  ChannelValue middle = log, forked = log;
  std::vector<json> main_items = items, branch = items, other = items;
  auto more = grow("t", log, main_items, "t", 10, "");
  auto again = grow("t", middle, branch, "x", 45, "");
  auto fork = grow("b", forked, other, "b", 5, "");
  expect_log(more.back(), main_items);
  expect_log(again.back(), branch);
  expect_log(again.front(), std::vector<json>(branch.begin(), branch.begin() + 41));
  // Thread "b" builds on a blob only "t" refers to: collecting "t" keeps it.
  store_->delete_thread("t");
  expect_log(fork.back(), other);
  expect_log(fork.front(), std::vector<json>(other.begin(), other.begin() + 41));
}

TEST_P(SharedValues, AConflictKeepsNothingAndLaterSavesStillRead) {
  ChannelValue log(json::array());
  std::vector<json> items;
  auto ids = grow("t", log, items, "t", 5, "");
  items.push_back(item("t", 5));
  ChannelValue next = log.appended(items.back());
  EXPECT_THROW(store_->save_if_latest(shared_cp("t", 6, next, ids.back()), ids.front()), CheckpointConflict);
  EXPECT_EQ(store_->latest_id("t").value_or(""), ids.back());
  Checkpoint ok = shared_cp("t", 6, next, ids.back());
  store_->save_if_latest(ok, ids.back());
  expect_log(ok.id, items);
}

TEST_P(SharedValues, ASaveAfterAnotherStoreCollectedItsBaseWritesTheWholeValue) {
  if (!backend_->reopen) GTEST_SKIP() << "one store per database";
  ChannelValue log(json::array());
  std::vector<json> items;
  grow("t", log, items, "t", 8, "");
  // Another process drops the thread and collects every blob; this store
  // still remembers what it wrote and must not build on it.
  backend_->reopen()->delete_thread("t");
  std::vector<json> rest = items;
  auto ids = grow("t", log, rest, "t", 3, "");
  expect_log(ids.front(), std::vector<json>(rest.begin(), rest.begin() + 9));
  expect_log(ids.back(), rest);
  // The attempt that found its base gone kept nothing: deleting the thread
  // leaves no blob behind.
  backend_->reopen()->delete_thread("t");
  EXPECT_EQ(backend_->blob_count(), 0u);
}

// Threads share blobs: equal values are one blob, and a run that goes on
// from a value another thread saved writes its deltas over that thread's
// blobs. A delete takes what only its threads reached, and no blob another
// thread's checkpoints reach, directly or through the deltas over it.
TEST_P(SharedValues, ADeleteCollectsWhatOnlyItsThreadsReached) {
  const std::size_t empty = backend_->blob_count();
  ChannelValue log(json::array());
  std::vector<json> items;
  auto base = grow("base", log, items, "base", 4, "");
  const std::size_t base_only = backend_->blob_count();
  // "ext" extends the value "base" saved last; "side" extends one in the
  // middle of its chain, and another thread holds the same values as it.
  ChannelValue ext_log = log, side_log = log;
  std::vector<json> ext_items = items, side_items = items;
  auto ext = grow("ext", ext_log, ext_items, "ext", 3, "");
  auto side = grow("side", side_log, side_items, "side", 2, "");
  ChannelValue twin_log = log;
  std::vector<json> twin_items = items;
  auto twin = grow("twin", twin_log, twin_items, "side", 2, "");
  store_->delete_thread("ext");
  expect_log(base.back(), items);
  expect_log(side.back(), side_items);
  store_->delete_thread("side");
  expect_log(twin.back(), twin_items);
  store_->delete_thread("twin");
  EXPECT_EQ(backend_->blob_count(), base_only);
  // Now the deltas over "base"'s blobs are what a remaining thread reaches.
  ext_log = log;
  ext_items = items;
  ext = grow("ext", ext_log, ext_items, "ext", 3, "");
  store_->delete_thread("base");
  expect_log(ext.back(), ext_items);
  expect_log(ext.front(), std::vector<json>(ext_items.begin(), ext_items.begin() + 5));
  if (backend_->reopen) {
    auto other = backend_->reopen();
    EXPECT_EQ(other->load_latest("ext")->values_json()["log"], list_of(ext_items));
  }
  store_->delete_thread("ext");
  EXPECT_EQ(backend_->blob_count(), empty);
}

INSTANTIATE_TEST_SUITE_P(Backends, SharedValues, ::testing::ValuesIn(backend_names()),
                         [](const auto& info) { return info.param; });

TEST(InMemorySharedValues, ConsecutiveCheckpointsShareTheirChunks) {
  InMemoryCheckpointStore store;
  ChannelValue log(json::array());
  std::string parent;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    log = log.appended(item("t", i));
    Checkpoint cp = shared_cp("t", i, log, parent);
    store.save_if_latest(cp, parent);
    parent = cp.id;
    ids.push_back(cp.id);
  }
  auto first = store.load_by_id(ids[0]);
  auto last = store.load_by_id(ids[2]);
  ASSERT_TRUE(first && last && first->shared_values && last->shared_values);
  const ChannelValue& old_log = first->shared_values->at(0).value;
  const ChannelValue& new_log = last->shared_values->at(0).value;
  // The newest list reaches the oldest one's chunk: stored once, not copied.
  auto since = new_log.appended_since([&](const void* key) { return key == old_log.identity_key(); }, 8);
  ASSERT_TRUE(since);
  EXPECT_EQ(since->items.size(), 2u);
  EXPECT_EQ(last->channel_values["log"], list_of({item("t", 0), item("t", 1), item("t", 2)}));
  EXPECT_EQ(store.blob_count(), 6u);  // three lists, three counters
}

}  // namespace
