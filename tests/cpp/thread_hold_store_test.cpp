// A writer's hold on a thread, as each checkpoint store keeps it: who may
// save while it is held, and what lets go of it. A second store object on
// the same database stands for another process.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tarnel/checkpoint/thread_hold.hpp"
#include "tarnel/graph/postgres_checkpoint_store.hpp"
#include "tarnel/graph/sqlite_checkpoint_store.hpp"
#include "tests/cpp/checkpoint_store_backends.hpp"

namespace tg = tarnel::graph;
using tarnel::json;

namespace {

tg::Checkpoint next_cp(const std::string& thread, const std::string& parent) {
  tg::Checkpoint cp;
  cp.id = tg::Checkpoint::generate_id();
  cp.thread_id = thread;
  cp.parent_id = parent;
  cp.channel_values = json{{"a", 1}};
  return cp;
}

class ThreadHolds : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = make_backend(GetParam());
    if (!backend_) GTEST_SKIP() << GetParam() << " backend unavailable";
    other_ = backend_->reopen ? backend_->reopen() : backend_->store;
  }
  void TearDown() override {
    for (auto* h : {&first_, &second_}) tg::end_hold(*h);
  }

  // Saves a new checkpoint on top of the thread's newest, as `hold` when
  // given, recording `family` as a subgraph's child thread's checkpoints
  // do; returns its id.
  std::string save(tg::CheckpointStore& store, const tg::ThreadHold* hold, bool release = false,
                   const std::string& thread = "t", const std::string& family = "") {
    const std::string newest = store.latest_id(thread).value_or("");
    tg::Checkpoint cp = next_cp(thread, newest);
    if (!family.empty()) cp.metadata[tg::kSubgraphOfKey] = family;
    if (!hold) {
      store.save_if_latest(cp, newest);
    } else {
      tg::ThreadHold ticket = *hold;
      ticket.release = release;
      store.save_holding(cp, newest, ticket);
    }
    return cp.id;
  }

  std::unique_ptr<StoreBackend> backend_;
  std::shared_ptr<tg::CheckpointStore> other_;
  tg::ThreadHold first_ = tg::begin_hold("run-1"), second_ = tg::begin_hold("run-2");
};

TEST_P(ThreadHolds, OnlyTheHolderSavesUntilItLetsGo) {
  tg::CheckpointStore& mine = *backend_->store;
  save(mine, &first_);
  save(mine, &first_);  // its own hold: kept
  EXPECT_THROW(save(*other_, &second_), tg::ThreadHeld);
  EXPECT_THROW(save(*other_, &second_, true), tg::ThreadHeld);
  save(mine, &first_, true);  // the last save lets go
  save(*other_, &second_);
  EXPECT_THROW(save(mine, &first_), tg::ThreadHeld);
  other_->drop_hold("t", second_);
  save(mine, &first_);
}

// A save that no writer makes (a nested run's, a store's own user) neither
// checks the hold nor lets go of it.
TEST_P(ThreadHolds, ASaveWithoutAHoldLeavesTheHoldInPlace) {
  save(*backend_->store, &first_);
  save(*other_, nullptr);
  EXPECT_THROW(save(*other_, &second_), tg::ThreadHeld);
  save(*backend_->store, &first_, true);
  save(*other_, &second_);
}

TEST_P(ThreadHolds, ATakeHoldsAThreadWithoutSaving) {
  save(*backend_->store, nullptr);
  other_->take_hold("t", second_);
  EXPECT_THROW(backend_->store->take_hold("t", first_), tg::ThreadHeld);
  EXPECT_THROW(save(*backend_->store, &first_), tg::ThreadHeld);
  save(*other_, &second_);  // the taker's first save keeps it
  EXPECT_THROW(save(*backend_->store, &first_), tg::ThreadHeld);
  other_->drop_hold("t", second_);
  backend_->store->take_hold("t", first_);
}

// A hold whose holder is gone (its run ended without letting go, here by
// ending the ticket) is taken over by the next writer at once.
TEST_P(ThreadHolds, AHolderSeenGoneIsTakenOver) {
  save(*backend_->store, &first_);
  tg::end_hold(first_);
  save(*other_, &second_);
  EXPECT_THROW(save(*backend_->store, &first_), tg::CheckpointConflict);
}

// A delete is a writer too: refused, nothing deleted, while a live writer
// holds the thread or one of its subgraph children's threads; a holder seen
// gone stops it no more. A thread of its own under the children's prefix
// neither stops it nor goes with it.
TEST_P(ThreadHolds, ADeleteWaitsForTheWritersOfTheThreadAndItsChildren) {
  tg::CheckpointStore& mine = *backend_->store;
  save(mine, &first_);
  EXPECT_THROW(other_->delete_thread("t"), tg::ThreadHeld);
  save(mine, &first_, true);
  save(*other_, &second_, false, "t::child", "t");
  EXPECT_THROW(mine.delete_thread("t"), tg::ThreadHeld);
  mine.delete_thread("t:");  // another family: "t:" and "t:::..."
  EXPECT_NE(mine.latest_id("t").value_or(""), "");
  tg::end_hold(second_);
  tg::ThreadHold own = tg::begin_hold("run-3");
  save(*other_, &own, false, "t::own");  // a user's id, held by its own run
  save(*other_, nullptr, false, "t::own::sub", "t::own");
  mine.delete_thread("t");
  EXPECT_EQ(mine.latest_id("t").value_or("?"), "");
  EXPECT_EQ(mine.latest_id("t::child").value_or("?"), "");
  EXPECT_NE(mine.latest_id("t::own").value_or(""), "");
  EXPECT_NE(mine.latest_id("t::own::sub").value_or(""), "");
  save(*other_, &own, true, "t::own");  // its run goes on
  tg::end_hold(own);
}

// A writer of a subgraph's child thread (its checkpoints name its family's
// first thread) holds that thread too, when it exists; a thread of its own
// is held alone, whatever its id.
TEST_P(ThreadHolds, AChildThreadIsWrittenUnderItsFamilysHold) {
  tg::CheckpointStore& mine = *backend_->store;
  save(mine, &first_);
  save(mine, nullptr, false, "t::child", "t");  // a nested run's save
  EXPECT_THROW(tg::take_family_hold(*other_, "t", second_), tg::ThreadHeld);
  const std::string newest = other_->latest_id("t::child").value_or("");
  tg::Checkpoint edit = next_cp("t::child", newest);
  edit.metadata[tg::kSubgraphOfKey] = "t";
  EXPECT_THROW(tg::save_briefly_held(*other_, edit, newest), tg::ThreadHeld);  // update_state
  tg::fork_thread(*other_, "t::child", "t::copy", "");  // a copy is a thread of its own
  EXPECT_EQ(tg::subgraph_family("t::copy", other_->load_latest("t::copy")->metadata), "");
  save(mine, &first_, true);
  EXPECT_EQ(tg::take_family_hold(*other_, "t", second_), "t");
  EXPECT_THROW(save(mine, &first_), tg::ThreadHeld);
  other_->drop_hold("t", second_);
  save(mine, &first_, true);
  EXPECT_EQ(tg::take_family_hold(*other_, "u", second_), "");  // no thread "u"
  EXPECT_EQ(tg::take_family_hold(*other_, "", second_), "");   // no family
}

INSTANTIATE_TEST_SUITE_P(Backends, ThreadHolds, ::testing::ValuesIn(backend_names()),
                         [](const auto& info) { return info.param; });

// A database written before holds lived in the checkpoint rows opens, and
// its threads are held from then on: `open` opens a store on it, `drop`
// takes the hold columns away.
void expect_hold_columns_added(const std::function<std::unique_ptr<tg::CheckpointStore>()>& open,
                               const std::function<void(const char*)>& drop) {
  open()->save(next_cp("t", ""));
  drop("ALTER TABLE tarnel_checkpoints DROP COLUMN hold_token");
  drop("ALTER TABLE tarnel_checkpoints DROP COLUMN hold_holder");
  drop("ALTER TABLE tarnel_checkpoints DROP COLUMN hold_run");
  drop("ALTER TABLE tarnel_checkpoints DROP COLUMN hold_until");
  auto store = open(), other = open();
  tg::ThreadHold a = tg::begin_hold("a"), b = tg::begin_hold("b");
  const std::string newest = *store->latest_id("t");
  store->save_holding(next_cp("t", newest), newest, a);
  const std::string held = *other->latest_id("t");
  EXPECT_THROW(other->save_holding(next_cp("t", held), held, b), tg::ThreadHeld);
  tg::end_hold(a);
  tg::end_hold(b);
}

TEST(ThreadHoldColumns, AreAddedToASqliteFileWithoutThem) {
  const auto dir = std::filesystem::temp_directory_path() / ("tarnel_hold_columns_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "cp.db").string();
  expect_hold_columns_added([&] { return std::make_unique<tg::SqliteCheckpointStore>(path); },
                            [&](const char* sql) {
                              sqlite3* db = nullptr;
                              sqlite3_open(path.c_str(), &db);
                              const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
                              sqlite3_close(db);
                              ASSERT_EQ(rc, SQLITE_OK) << sql;
                            });
  std::filesystem::remove_all(dir);
}

TEST(ThreadHoldColumns, AreAddedToAPostgresDatabaseWithoutThem) {
  PgTestDatabase db = make_pg_test_database();
  if (db.dsn.empty()) GTEST_SKIP() << "no TARNEL_TEST_PG_DSN";
  struct Drop {
    PgTestDatabase& db;
    ~Drop() { db.drop(); }
  } drop{db};
  expect_hold_columns_added([&] { return std::make_unique<tg::PostgresCheckpointStore>(db.dsn, 1); },
                            [&](const char* sql) { run_pg_sql(db.dsn, sql); });
}

}  // namespace

// Which threads belong to a family: those whose checkpoints name a family
// under whose children's prefix their id lies; and which a delete takes.
TEST(ThreadFamilies, OnlyWhatASubgraphWroteBelongsToAFamily) {
  struct Case {
    const char* thread;
    json metadata;
    const char* family;   // subgraph_family
    const char* deleted;  // a delete_thread
    bool goes;            // ... that takes the thread
  };
  const json none = json::object();
  const auto of = [](const char* family) { return json{{tg::kSubgraphOfKey, family}}; };
  const Case cases[] = {
      {"t::a", of("t"), "t", "t", true},
      {"t::a#2", of("t"), "t", "t", true},
      {"t::a::b", of("t"), "t", "t::a", true},  // a child of a child: the family's first thread
      {"t::a::b", of("t"), "t", "t", true},
      {"acme::a", none, "", "acme", false},      // a user's id
      {"acme::a", json(), "", "acme", false},
      {"acme::a::s", of("acme::a"), "acme::a", "acme", false},  // the family of a user's own thread
      {"acme::a::s", of("acme::a"), "acme::a", "acme::a", true},
      {"q::a", of("t"), "", "q", false},  // copied elsewhere: it records no family of its own
      {"t:::a", of("t:"), "t:", "t", false},
      {"t::a", json{{tg::kSubgraphOfKey, 7}}, "", "t", false},
      {"t::a", of(""), "", "t", false},
      {"t", none, "", "t", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tg::subgraph_family(c.thread, c.metadata), c.family) << c.thread << " " << c.metadata;
    EXPECT_EQ(tg::deleted_with(c.deleted, c.thread, c.metadata), c.goes) << c.thread << " by " << c.deleted;
  }
}
