// get_state, get_state_history, update_state and fork of a compiled graph,
// over each checkpoint store.
#include <gtest/gtest.h>

#include "tarnel/graph/engine.hpp"
#include "tests/cpp/checkpoint_store_backends.hpp"
#include "tests/cpp/log_graph.hpp"

namespace tg = tarnel::graph;
using tarnel::json;

namespace {

using log_graph::config;
using log_graph::make_engine;

// Runs every test once per backend name; SetUp skips a backend that cannot be created, then builds
// the log graph engine over that backend's store.
class StateOperations : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    backend_ = make_backend(GetParam());
    if (!backend_) GTEST_SKIP() << GetParam() << " backend unavailable";
    engine_ = make_engine(backend_->store);
  }
  std::unique_ptr<StoreBackend> backend_;
  std::unique_ptr<tg::GraphEngine> engine_;
};

// No state before any run; after a run, get_state describes the run's final checkpoint, completed
// with no next nodes.
TEST_P(StateOperations, GetStateDescribesTheNewestCheckpoint) {
  EXPECT_FALSE(engine_->get_state("t"));
  auto r = engine_->run(config("t"));
  auto state = engine_->get_state("t");
  ASSERT_TRUE(state);
  EXPECT_EQ((*state)["channels"]["log"]["value"], json({"a", "b"}));
  EXPECT_EQ((*state)["checkpoint_id"], r.checkpoint_id);
  EXPECT_EQ((*state)["next_nodes"], json::array());
  EXPECT_EQ((*state)["interrupt_phase"], "Completed");
  EXPECT_TRUE(state->contains("global_version") && state->contains("step"));

  auto history = engine_->get_state_history("t", 100);
  // At least the input checkpoint plus one per applied step.
  ASSERT_GE(history.size(), 3u);  // input step and two applied steps
  EXPECT_EQ(history.front().id, r.checkpoint_id);
  // History runs newest first: each entry's parent is the entry after it.
  for (std::size_t i = 1; i < history.size(); ++i) EXPECT_EQ(history[i - 1].parent_id, history[i].id);
  // The limit caps the count, and a limit of zero yields nothing.
  EXPECT_EQ(engine_->get_state_history("t", 1).size(), 1u);
  EXPECT_TRUE(engine_->get_state_history("t", 0).empty());
}

// An update with an empty node name applies writes through the channel reducers on top of the
// newest checkpoint: log appends "human" to a and b, while route takes "x".
TEST_P(StateOperations, UpdateStateReducesOnTopOfTheNewestCheckpoint) {
  auto r = engine_->run(config("t"));
  std::string id = engine_->update_state("t", json{{"log", "human"}, {"route", "x"}}, "");
  auto cp = backend_->store->load_latest("t");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->id, id);
  EXPECT_EQ(cp->parent_id, r.checkpoint_id);
  EXPECT_EQ(cp->interrupt_phase, tg::CheckpointPhase::Updated);
  EXPECT_EQ(cp->metadata["source"], "update");
  EXPECT_EQ(cp->channel_values["log"], json({"a", "b", "human"}));
  EXPECT_EQ(cp->channel_values["route"], "x");
  EXPECT_EQ((*engine_->get_state("t"))["interrupt_phase"], "Updated");

  // Writes apply in order: the overwrite sets log to ["reset"], then the reduce appends "more".
  tarnel::stable_vector<tg::ChannelWrite> writes;
  writes.push_back(tg::ChannelWrite{"log", json::array({"reset"}), tg::ChannelWrite::Mode::OVERWRITE, nullptr});
  writes.push_back(tg::ChannelWrite{"log", json("more"), tg::ChannelWrite::Mode::REDUCE, nullptr});
  engine_->update_state_writes("t", writes, "");
  EXPECT_EQ(backend_->store->load_latest("t")->channel_values["log"], json({"reset", "more"}));
}

// Updating as node a on a thread with no checkpoints schedules a's successor b, and resuming runs
// b, which appends "b" after "seed".
TEST_P(StateOperations, UpdateStateAsNodeSchedulesItsSuccessors) {
  engine_->update_state("fresh", json{{"log", "seed"}}, "a");
  auto cp = backend_->store->load_latest("fresh");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->next_nodes, std::vector<std::string>{"b"});
  EXPECT_EQ(cp->channel_values["log"], json({"seed"}));
  auto r = engine_->resume("fresh", nullptr, {});
  EXPECT_EQ(r.output["channels"]["log"]["value"], json({"seed", "b"}));
}

// An undeclared channel, an unknown node or a non-object update must throw before any checkpoint
// is saved, so the thread's checkpoint count stays the same.
TEST_P(StateOperations, RefusedUpdatesSaveNothing) {
  engine_->run(config("t"));
  std::size_t before = backend_->store->list("t", 100).size();
  EXPECT_ANY_THROW(engine_->update_state("t", json{{"undeclared", 1}}, ""));
  EXPECT_ANY_THROW(engine_->update_state("t", json{{"log", 1}}, "no-such-node"));
  EXPECT_THROW(engine_->update_state("t", json::array({1}), ""), std::invalid_argument);
  EXPECT_EQ(backend_->store->list("t", 100).size(), before);
}

// A fork copies the source's newest channels into a new thread, with the source's checkpoint as
// parent; later writes to the fork leave the source unchanged, and forking into a thread that
// already exists throws.
TEST_P(StateOperations, ForkBranchesAThread) {
  auto r = engine_->run(config("src"));
  std::string id = engine_->fork("src", "dst", "");
  auto forked = backend_->store->load_latest("dst");
  EXPECT_EQ(forked->id, id);
  EXPECT_EQ(forked->parent_id, r.checkpoint_id);
  EXPECT_EQ(forked->metadata["source"], "fork");
  EXPECT_EQ((*engine_->get_state("dst"))["channels"], (*engine_->get_state("src"))["channels"]);
  engine_->update_state("dst", json{{"log", "only-dst"}}, "");
  EXPECT_EQ((*engine_->get_state("src"))["channels"]["log"]["value"], json({"a", "b"}));
  EXPECT_ANY_THROW(engine_->fork("src", "dst", ""));
}

// Each instance is named after its backend.
INSTANTIATE_TEST_SUITE_P(Backends, StateOperations, ::testing::ValuesIn(backend_names()),
                         [](const auto& info) { return info.param; });

// With no store, reads return nothing and writes throw runtime_error.
TEST(StateOperationsWithoutStore, ReadNothingAndRefuseWrites) {
  auto engine = make_engine(nullptr);
  EXPECT_FALSE(engine->get_state("t"));
  EXPECT_TRUE(engine->get_state_history("t", 10).empty());
  EXPECT_THROW(engine->update_state("t", json{{"log", 1}}, ""), std::runtime_error);
  EXPECT_THROW(engine->fork("a", "b", ""), std::runtime_error);
}

}  // namespace
