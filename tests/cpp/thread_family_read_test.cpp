// A run on a thread whose id holds "::" learns from the thread's newest
// checkpoint whether a subgraph run wrote it, and reads only that
// checkpoint's metadata to do so, never the channel values it holds.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "tarnel/checkpoint/thread_hold.hpp"
#include "tarnel/graph/postgres_checkpoint_store.hpp"
#include "tarnel/graph/sqlite_checkpoint_store.hpp"
#include "tests/cpp/checkpoint_store_backends.hpp"
#include "tests/cpp/log_graph.hpp"

namespace tg = tarnel::graph;
using tarnel::json;

namespace {

// Counts the calls that read whole checkpoints.
template <class Store>
class Counting : public Store {
 public:
  using Store::Store;
  std::optional<tg::Checkpoint> load_latest(const std::string& thread_id) override {
    ++whole;
    return Store::load_latest(thread_id);
  }
  std::optional<tg::Checkpoint> load_by_id(const std::string& checkpoint_id) override {
    ++whole;
    return Store::load_by_id(checkpoint_id);
  }
  std::vector<tg::Checkpoint> list(const std::string& thread_id, std::int32_t limit) override {
    ++whole;
    return Store::list(thread_id, limit);
  }
  std::atomic<int> whole{0};
};

class FamilyReads : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    const std::string kind = GetParam();
    if (kind == "memory") {
      store_ = make<tg::InMemoryCheckpointStore>();
    } else if (kind == "sqlite") {
      dir_ = std::filesystem::temp_directory_path() / ("tarnel_family_read_" + std::to_string(::getpid()));
      std::filesystem::create_directories(dir_);
      store_ = make<tg::SqliteCheckpointStore>((dir_ / "store.db").string());
    } else {
      pg_ = make_pg_test_database();
      if (pg_.dsn.empty()) GTEST_SKIP() << "postgres backend unavailable";
      store_ = make<tg::PostgresCheckpointStore>(pg_.dsn, std::size_t{2});
    }
  }
  void TearDown() override {
    store_.reset();
    if (pg_.drop) pg_.drop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  template <class Store, class... Args>
  std::shared_ptr<tg::CheckpointStore> make(Args&&... args) {
    auto s = std::make_shared<Counting<Store>>(std::forward<Args>(args)...);
    whole_ = &s->whole;
    return s;
  }

  // A checkpoint holding a large channel value, marked as a subgraph's
  // child thread of `family` when one is given.
  void seed(const std::string& thread, const std::string& family = "") {
    tg::Checkpoint cp;
    cp.id = tg::Checkpoint::generate_id();
    cp.thread_id = thread;
    cp.channel_values = json{{"log", json::array({std::string(1 << 20, 'x')})}, {"route", ""}};
    cp.channel_versions = json{{"log", 1}, {"route", 1}};
    cp.metadata = json{{"source", "loop"}};
    if (!family.empty()) cp.metadata[tg::kSubgraphOfKey] = family;
    store_->save(cp);
  }

  std::shared_ptr<tg::CheckpointStore> store_;
  std::atomic<int>* whole_ = nullptr;
  std::filesystem::path dir_;
  PgTestDatabase pg_;
};

TEST_P(FamilyReads, AChildsRunReadsItsFamilyFromTheMetadataAlone) {
  seed("a");
  seed("a::b", "a");
  seed("a::own");
  auto engine = log_graph::make_engine(store_);
  *whole_ = 0;
  tg::ThreadHold parent = tg::begin_hold("parent-run");
  store_->take_hold("a", parent);
  // The child is written under its family's hold: refused while "a" is held.
  try {
    engine->run(log_graph::config("a::b"));
    ADD_FAILURE() << "a run of a held family's child went on";
  } catch (const tg::ThreadHeld& e) {
    EXPECT_NE(std::string(e.what()).find("thread 'a'"), std::string::npos) << e.what();
  }
  // A thread of its own under the same prefix is not.
  EXPECT_FALSE(engine->run(log_graph::config("a::own")).interrupted);
  store_->drop_hold("a", parent);
  tg::end_hold(parent);
  EXPECT_FALSE(engine->run(log_graph::config("a::b")).interrupted);
  EXPECT_EQ(whole_->load(), 0) << "a run read a whole checkpoint to learn its family";
}

INSTANTIATE_TEST_SUITE_P(Stores, FamilyReads, ::testing::Values("memory", "sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
