/*
 * Runs one suite of checkpoint-store behaviour against each backend named by backend_names, then
 * checks the in-memory store, the base class, id generation, the pending-write, send and command
 * forms, row encoding and decoding, and stored_count. make_cp and make_write fill every field with
 * non-default values, so a round trip that drops or reorders a field fails. Each parameterised
 * test builds a fresh backend in SetUp and skips when make_backend returns null. The fixture's
 * StoreBackend releases the store before its teardown removes the data. Expected counts, such as
 * the six blobs of the dedup test, follow from the values these helpers produce.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tarnel/checkpoint/checkpoint_codec.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/checkpoint/stored_count.hpp"
#include "tarnel/support/json_text.hpp"
#include "tests/cpp/checkpoint_store_backends.hpp"

using namespace tarnel::graph;
using tarnel::json;

namespace {

// Null values means defaults that change with the step: step 3 gives
// {"messages":["m3"],"route":"x"}. next_nodes and the barrier lists are out of order, so a store
// that sorted them would fail the equality checks.
Checkpoint make_cp(const std::string& thread, int step, json values = nullptr) {
  Checkpoint cp;
  cp.id = Checkpoint::generate_id();
  cp.thread_id = thread;
  cp.step = step;
  cp.timestamp = unix_millis();
  cp.channel_values = values.is_null() ? json{{"messages", json::array({"m" + std::to_string(step)})}, {"route", "x"}}
                                       : std::move(values);
  cp.channel_versions = json{{"messages", step}, {"route", 1}};
  cp.next_nodes = {"b", "a"};
  cp.barrier_state = {{"join", {"y", "x"}}, {"alpha", {}}};
  cp.metadata = json{{"source", "loop"}, {"writes", json::object()}};
  cp.interrupt_phase = CheckpointPhase::After;
  cp.current_node = "agent";
  return cp;
}

// Every write is at step 3. The task id is derived from the parent id and the path, so the same
// index under two parents yields two ids. Index 0 on node a gives the path "3/0/a".
PendingWrite make_write(const std::string& parent, int index, const std::string& node) {
  PendingWrite w;
  w.task_path = pending_task_path(3, index, node);
  w.task_id = pending_task_id(parent, w.task_path);
  w.node_name = node;
  w.writes = json::array({json{{"channel", "route"}, {"value", index}, {"mode", "REDUCE"}}});
  w.sends = json::array();
  w.step = 3;
  w.timestamp = 17;
  return w;
}

class CheckpointStoreSuite : public ::testing::TestWithParam<std::string> {
 protected:
  // A backend that cannot run here, such as PostgreSQL without a DSN outside CI, skips the test
  // instead of failing it.
  void SetUp() override {
    backend_ = make_backend(GetParam());
    if (!backend_) GTEST_SKIP() << GetParam() << " backend unavailable";
    store_ = backend_->store;
  }
  std::unique_ptr<StoreBackend> backend_;
  std::shared_ptr<CheckpointStore> store_;
};

TEST_P(CheckpointStoreSuite, SaveAndLoadRoundTripEveryField) {
  Checkpoint cp = make_cp("t1", 5);
  cp.parent_id = "p";
  cp.schema_version = 3;
  store_->save(cp);
  // The latest-checkpoint lookup and the by-id lookup must each return every field unchanged.
  for (auto loaded : {store_->load_latest("t1"), store_->load_by_id(cp.id)}) {
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->id, cp.id);
    EXPECT_EQ(loaded->thread_id, "t1");
    EXPECT_EQ(loaded->parent_id, "p");
    EXPECT_EQ(loaded->channel_values, cp.channel_values);
    // Key order counts: messages comes first as written, although route would sort after it either
    // way.
    EXPECT_EQ(loaded->channel_values.begin().key(), "messages");  // order kept
    EXPECT_EQ(loaded->channel_versions, cp.channel_versions);
    EXPECT_EQ(loaded->next_nodes, (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(loaded->barrier_state, cp.barrier_state);
    EXPECT_EQ(loaded->metadata, cp.metadata);
    EXPECT_EQ(loaded->interrupt_phase, CheckpointPhase::After);
    EXPECT_EQ(loaded->current_node, "agent");
    EXPECT_EQ(loaded->step, 5);
    EXPECT_EQ(loaded->timestamp, cp.timestamp);
    EXPECT_EQ(loaded->schema_version, 3u);
  }
  EXPECT_FALSE(store_->load_latest("nobody"));
  EXPECT_FALSE(store_->load_by_id("nothing"));
  // A store may send a checkpoint's channel names, and its values, as list
  // parameters: every character such a list quotes comes back as it went,
  // in order, and channels holding one value keep it once.
  json odd = json::object();
  // The names hold quotes, a backslash, a comma, braces, surrounding spaces, the word NULL and a
  // non-ASCII letter. Each channel holds the same value, which itself holds quoting characters.
  for (const char* name : {"q\"uote", "back\\slash", "com,ma", "{brace}", " spaced ", "NULL", "\u00fcml"})
    odd[name] = json{{"same", "\"{,}\\"}};
  Checkpoint named = make_cp("t2", 0, odd);
  store_->save(named);
  auto loaded = store_->load_by_id(named.id);
  ASSERT_TRUE(loaded);
  // Comparing dumps checks the exact text and key order, which json equality would ignore.
  EXPECT_EQ(loaded->channel_values.dump(), odd.dump());
}

TEST_P(CheckpointStoreSuite, NonObjectChannelValuesRoundTrip) {
  // channel_values need not be an object: null, an array, a string and a float must each come back
  // as saved.
  for (json v : {json(nullptr), json::array({1, 2}), json("text"), json(1.5)}) {
    Checkpoint cp = make_cp("raw", 0, nullptr);
    cp.channel_values = v;
    store_->save(cp);
    EXPECT_EQ(store_->load_by_id(cp.id)->channel_values, v) << v.dump();
  }
}

TEST_P(CheckpointStoreSuite, ListIsNewestFirstByInsertionWithLimits) {
  std::vector<std::string> ids;
  // Steps out of order: the history follows insertion, not step or id.
  for (int step : {2, 0, 1}) {
    Checkpoint cp = make_cp("t", step);
    ids.push_back(cp.id);
    store_->save(cp);
  }
  store_->save(make_cp("other", 9));
  auto all = store_->list("t", 100);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].id, ids[2]);
  EXPECT_EQ(all[1].id, ids[1]);
  EXPECT_EQ(all[2].id, ids[0]);
  EXPECT_EQ(store_->list("t", 2).size(), 2u);
  EXPECT_EQ(store_->list("t", 2)[0].id, ids[2]);
  EXPECT_TRUE(store_->list("t", 0).empty());
  // A zero or negative limit returns an empty list rather than the whole history.
  EXPECT_TRUE(store_->list("t", -1).empty());
  EXPECT_TRUE(store_->list("missing", 10).empty());
  EXPECT_EQ(store_->load_latest("t")->id, ids[2]);
}

TEST_P(CheckpointStoreSuite, SavingAgainIsIdempotentAndKeepsHistoryPlace) {
  Checkpoint first = make_cp("t", 0);
  Checkpoint second = make_cp("t", 1);
  store_->save(first);
  store_->save(second);
  // Saving an existing id again replaces its contents but keeps its original place, behind the
  // later checkpoint.
  first.metadata = json{{"source", "update"}};
  first.channel_values = json{{"messages", json::array()}};
  store_->save(first);
  store_->save(first);
  auto all = store_->list("t", 10);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, second.id);
  EXPECT_EQ(all[1].metadata, first.metadata);
  EXPECT_EQ(all[1].channel_values, first.channel_values);
}

TEST_P(CheckpointStoreSuite, RefusesWhatCannotBeKept) {
  Checkpoint cp = make_cp("t", 0);
  // An empty id and a schema version the store does not know are both refused before anything is
  // written.
  cp.id.clear();
  EXPECT_THROW(store_->save(cp), std::invalid_argument);
  cp = make_cp("t", 0);
  cp.schema_version = 5;
  EXPECT_THROW(store_->save(cp), std::invalid_argument);
  cp = make_cp("t", 0);
  store_->save(cp);
  // A refused save keeps nothing, not even the columns it shares with the
  // other thread's checkpoint.
  Checkpoint stolen = make_cp("elsewhere", 7, json{{"messages", json::array({"new"})}, {"extra", 1}});
  stolen.id = cp.id;
  try {
    store_->save(stolen);
    ADD_FAILURE() << "a save took another thread's checkpoint id";
  } catch (const std::invalid_argument& e) {
    // The exact message is checked, including the quoted id.
    EXPECT_EQ(std::string(e.what()), "checkpoint id '" + cp.id + "' already belongs to another thread");
  }
  // The conditional save also refuses the id, and afterwards the original checkpoint and thread
  // are unchanged.
  EXPECT_THROW(store_->save_if_latest(stolen, ""), std::invalid_argument);
  Checkpoint kept = *store_->load_by_id(cp.id);
  EXPECT_EQ(kept.thread_id, "t");
  EXPECT_EQ(kept.step, 0);
  EXPECT_EQ(kept.channel_values, cp.channel_values);
  EXPECT_FALSE(store_->load_latest("elsewhere"));
}

json nested(std::size_t depth) {
  json v = "leaf";
  for (std::size_t i = 0; i < depth; ++i) v = json::array({std::move(v)});
  return v;
}

// What a store accepts it reads back; what it would not read back it refuses
// at save, leaving nothing behind. One bound for every store.
TEST_P(CheckpointStoreSuite, DocumentsDeeperThanTheBoundAreRefusedAtSave) {
  // Channel values may hold nested(bound) under a key, while metadata takes only nested(bound - 1)
  // under a key. So the metadata object's own level counts toward the bound, but a channel's
  // surrounding object does not.
  constexpr std::size_t bound = tarnel::support::kMaxStoredJsonDepth;
  Checkpoint deepest = make_cp("t", 0, json{{"deep", nested(bound)}});
  deepest.metadata["deep"] = nested(bound - 1);
  store_->save(deepest);
  Checkpoint back = *store_->load_latest("t");
  EXPECT_EQ(back.channel_values, deepest.channel_values);
  EXPECT_EQ(back.metadata, deepest.metadata);

  std::vector<std::function<void(Checkpoint&)>> too_deep = {
      [](Checkpoint& cp) { cp.channel_values = json{{"deep", nested(bound + 1)}}; },
      [](Checkpoint& cp) { cp.channel_values = nested(bound + 1); },
      [](Checkpoint& cp) { cp.metadata["deep"] = nested(bound); },
      [](Checkpoint& cp) { cp.channel_versions = nested(bound + 1); },
  };
  // Each refusal must leave no row behind, so the refused id stays unknown.
  for (auto& spoil : too_deep) {
    Checkpoint cp = make_cp("t", 1);
    spoil(cp);
    EXPECT_THROW(store_->save(cp), std::invalid_argument);
    EXPECT_FALSE(store_->load_by_id(cp.id));
  }
  PendingWrite w = make_write("p1", 0, "a");
  // Pending writes accept nested(bound) and refuse nested(bound + 1). The refused write gets a new
  // task id, so a partial insert would show up as a second entry.
  w.writes = nested(bound);
  store_->put_writes("t", "p1", w);
  EXPECT_EQ(store_->get_writes("t", "p1").at(0).writes, w.writes);
  w.task_id = "other";
  w.writes = nested(bound + 1);
  EXPECT_THROW(store_->put_writes("t", "p1", w), std::invalid_argument);
  EXPECT_EQ(store_->get_writes("t", "p1").size(), 1u);
}

TEST_P(CheckpointStoreSuite, ConditionalSavesBuildOnlyOnTheNewestCheckpoint) {
  // An empty thread's latest id is the empty string, not nullopt, and it matches the expected
  // parent "" of a first save.
  EXPECT_EQ(store_->latest_id("t"), std::optional<std::string>(""));
  Checkpoint a = make_cp("t", 0), b = make_cp("t", 1), c = make_cp("t", 2);
  store_->save_if_latest(a, "");
  EXPECT_EQ(store_->latest_id("t"), a.id);
  // b was built on an empty thread, but a got there first.
  EXPECT_THROW(store_->save_if_latest(b, ""), CheckpointConflict);
  EXPECT_FALSE(store_->load_by_id(b.id));
  store_->save_if_latest(b, a.id);
  // Saving b again with a.id as the expected parent succeeds, although b is now the newest.
  store_->save_if_latest(b, a.id);  // a repeated save of the newest is idempotent
  try {
    store_->save_if_latest(c, a.id);
    ADD_FAILURE() << "a stale save went through";
  } catch (const CheckpointConflict& e) {
    // The conflict message names the thread whose newest checkpoint moved.
    EXPECT_NE(std::string(e.what()).find("another writer advanced thread 't'"), std::string::npos) << e.what();
  }
  EXPECT_FALSE(store_->load_by_id(c.id));
  EXPECT_EQ(store_->latest_id("t"), b.id);
  EXPECT_EQ(store_->list("t", 10).size(), 2u);
  // A first save on thread u expects the empty parent and succeeds, which shows conflicts are
  // tracked per thread.
  store_->save_if_latest(make_cp("u", 0), "");  // other threads are unaffected
  EXPECT_EQ(store_->latest_id("t"), b.id);
}

TEST_P(CheckpointStoreSuite, PendingWritesAreKeyedAndOrdered) {
  PendingWrite a = make_write("p1", 0, "a");
  PendingWrite b = make_write("p1", 1, "b");
  // b is stored before a, and the list keeps insertion order, not the index order.
  store_->put_writes("t", "p1", b);
  store_->put_writes("t", "p1", a);
  store_->put_writes("t", "p2", make_write("p2", 0, "c"));
  b.writes = json::array();
  // Putting b again with an empty writes array replaces its entry in place, so it stays first.
  store_->put_writes("t", "p1", b);  // replaces, keeps its place
  auto got = store_->get_writes("t", "p1");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].task_id, b.task_id);
  EXPECT_EQ(got[0].writes, json::array());
  EXPECT_EQ(got[1].task_id, a.task_id);
  EXPECT_EQ(got[1].task_path, "3/0/a");
  EXPECT_EQ(got[1].node_name, "a");
  EXPECT_EQ(got[1].writes, a.writes);
  EXPECT_EQ(got[1].sends, json::array());
  EXPECT_TRUE(got[1].command.is_null());
  EXPECT_EQ(got[1].step, 3);
  EXPECT_EQ(got[1].timestamp, 17);
  store_->clear_writes("t", "p1");
  EXPECT_TRUE(store_->get_writes("t", "p1").empty());
  EXPECT_EQ(store_->get_writes("t", "p2").size(), 1u);
  EXPECT_TRUE(store_->get_writes("u", "p2").empty());
}

TEST_P(CheckpointStoreSuite, DeleteThreadDropsOnlyThatThread) {
  Checkpoint keep = make_cp("keep", 0);
  store_->save(keep);
  Checkpoint gone = make_cp("gone", 0);
  store_->save(gone);
  store_->save(make_cp("gone", 1));
  Checkpoint gone_too = make_cp("gone", 2);
  store_->save(gone_too);
  // Ids that sort right beside the deleted one stay whole.
  Checkpoint before = make_cp("gon", 0), after = make_cp("gone!", 0);
  store_->save(before);
  store_->save(after);
  store_->put_writes("gone", gone.id, make_write(gone.id, 0, "a"));
  store_->put_writes("gone", gone_too.id, make_write(gone_too.id, 0, "a"));
  store_->put_writes("keep", keep.id, make_write(keep.id, 0, "a"));
  store_->put_writes("gon", before.id, make_write(before.id, 0, "a"));
  store_->put_writes("gone!", after.id, make_write(after.id, 0, "a"));
  store_->delete_thread("gone");
  // Deleting a thread that never existed must not throw.
  store_->delete_thread("never-existed");
  EXPECT_TRUE(store_->list("gone", 10).empty());
  EXPECT_FALSE(store_->load_by_id(gone.id));
  EXPECT_TRUE(store_->get_writes("gone", gone.id).empty());
  EXPECT_TRUE(store_->get_writes("gone", gone_too.id).empty());
  EXPECT_EQ(store_->load_latest("keep")->id, keep.id);
  EXPECT_EQ(store_->get_writes("keep", keep.id).size(), 1u);
  for (const Checkpoint* cp : {&before, &after}) {
    EXPECT_EQ(store_->load_latest(cp->thread_id)->id, cp->id);
    EXPECT_EQ(store_->get_writes(cp->thread_id, cp->id).size(), 1u);
  }
}

TEST_P(CheckpointStoreSuite, ForkCopiesIntoANewThread) {
  Checkpoint c0 = make_cp("src", 0);
  Checkpoint c1 = make_cp("src", 1);
  store_->save(c0);
  store_->save(c1);
  // An empty source id forks the newest checkpoint. The copy gets a new id, points to the source
  // as its parent, is marked as a fork in its metadata, and keeps the source's step.
  std::string latest = fork_thread(*store_, "src", "dst", "");
  auto forked = store_->load_latest("dst");
  ASSERT_TRUE(forked);
  EXPECT_EQ(forked->id, latest);
  EXPECT_NE(latest, c1.id);
  EXPECT_EQ(forked->parent_id, c1.id);
  EXPECT_EQ(forked->channel_values, c1.channel_values);
  EXPECT_EQ(forked->metadata["source"], "fork");
  EXPECT_EQ(forked->step, 1);

  std::string older = fork_thread(*store_, "src", "dst2", c0.id);
  EXPECT_EQ(store_->load_by_id(older)->parent_id, c0.id);
  EXPECT_EQ(store_->list("src", 10).size(), 2u);  // source untouched

  // A taken target thread, a missing source thread, and a checkpoint id from a different thread
  // each throw.
  EXPECT_THROW(fork_thread(*store_, "src", "dst", ""), std::runtime_error);       // target taken
  EXPECT_THROW(fork_thread(*store_, "nobody", "dst3", ""), std::runtime_error);   // no source
  EXPECT_THROW(fork_thread(*store_, "dst", "dst4", c0.id), std::runtime_error);   // other thread's id
}

TEST_P(CheckpointStoreSuite, UnchangedChannelValuesAreStoredOnce) {
  json big = json::array();
  for (int i = 0; i < 100; ++i) big.push_back("message " + std::to_string(i));
  // messages is the same in all five checkpoints and n takes five distinct values, so 1 + 5 = 6
  // blobs.
  for (int step = 0; step < 5; ++step) store_->save(make_cp("dedup", step, json{{"messages", big}, {"n", step}}));
  // One shared "messages" blob plus one per distinct "n".
  EXPECT_EQ(backend_->blob_count(), 6u);
  store_->delete_thread("dedup");
  // Deleting the only thread that refers to those blobs removes every one of them.
  EXPECT_EQ(backend_->blob_count(), 0u);
}

TEST_P(CheckpointStoreSuite, ConcurrentThreadsKeepTheirOwnHistory) {
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    // Four threads save ten checkpoints each on their own thread names. Each history must come
    // back complete, newest first, as steps 9 down to 0.
    workers.emplace_back([this, t] {
      for (int step = 0; step < 10; ++step) store_->save(make_cp("c" + std::to_string(t), step));
    });
  }
  for (auto& w : workers) w.join();
  for (int t = 0; t < 4; ++t) {
    auto all = store_->list("c" + std::to_string(t), 100);
    ASSERT_EQ(all.size(), 10u);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(all[i].step, 9 - i);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, CheckpointStoreSuite, ::testing::ValuesIn(backend_names()),
                         [](const auto& info) { return info.param; });

TEST(InMemoryCheckpointStore, KeepsEngineSideData) {
  InMemoryCheckpointStore store;
  EXPECT_TRUE(store.retains_native_checkpoint());
  Checkpoint cp = make_cp("t", 0);
  // The aliasing constructor yields a non-null pointer that shares ownership of an int and is
  // never dereferenced. Only its identity is compared, so the memory store must return the same
  // object rather than a copy.
  auto capture = std::shared_ptr<const CheckpointTypedCapture>(
      std::shared_ptr<int>(new int(1)), reinterpret_cast<const CheckpointTypedCapture*>(0x1));
  cp.typed_capture = capture;
  // NaN has no JSON text form, so encoding refuses it (see below), yet the memory store keeps it.
  cp.channel_values["nan"] = std::nan("");  // memory keeps what JSON text cannot
  store.save(cp);
  auto loaded = store.load_latest("t");
  EXPECT_EQ(loaded->typed_capture.get(), capture.get());
  EXPECT_TRUE(std::isnan(loaded->channel_values["nan"].get<double>()));
  PendingWrite w = make_write(cp.id, 0, "a");
  w.native_result = std::make_shared<const NodeResult>();
  store.put_writes("t", cp.id, w);
  EXPECT_EQ(store.get_writes("t", cp.id)[0].native_result, w.native_result);
}

TEST(CheckpointStoreBase, RefusesWritesAndFindsNothing) {
  // The base class refuses to save checkpoints and writes, and every lookup finds nothing.
  CheckpointStore base;
  EXPECT_THROW(base.save(make_cp("t", 0)), std::runtime_error);
  EXPECT_THROW(base.put_writes("t", "p", make_write("p", 0, "a")), std::runtime_error);
  EXPECT_FALSE(base.load_latest("t"));
  EXPECT_TRUE(base.list("t", 10).empty());
  EXPECT_TRUE(base.get_writes("t", "p").empty());
  EXPECT_FALSE(base.requires_managed_budget("t"));
  EXPECT_FALSE(base.retains_native_checkpoint());
}

TEST(CheckpointIds, AreUniqueSortableHex) {
  std::string prev;
  std::set<std::string> seen;
  for (int i = 0; i < 5000; ++i) {
    // Every id is 32 lowercase hex digits, and its first 16 digits strictly increase over
    // successive calls.
    std::string id = Checkpoint::generate_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Time and counter never go back within a process.
    if (!prev.empty()) {
      EXPECT_LT(prev.substr(0, 16), id.substr(0, 16));
    }
    EXPECT_TRUE(seen.insert(id).second);
    prev = id;
  }
}

TEST(PendingWriteForms, RoundTripAndRefuseMalformed) {
  EXPECT_EQ(pending_task_path(4, 2, "tools"), "4/2/tools");
  std::string id = pending_task_id("parent", "4/2/tools");
  // The task id is the first 32 hex digits of the SHA-256 of the parent id followed directly by
  // the path.
  EXPECT_EQ(id, sha256_hex("parent4/2/tools").substr(0, 32));

  tarnel::stable_vector<ChannelWrite> writes;
  writes.push_back(ChannelWrite{"messages", json::array({1}), ChannelWrite::Mode::OVERWRITE, nullptr});
  json doc = channel_writes_to_json(writes);
  // The mode is written as its name, and the fourth, null field does not appear in the JSON.
  EXPECT_EQ(doc, json::parse(R"([{"channel":"messages","value":[1],"mode":"OVERWRITE"}])"));
  auto back = channel_writes_from_json(doc);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].mode, ChannelWrite::Mode::OVERWRITE);

  Command c{"next", writes};
  EXPECT_EQ(command_from_json(command_to_json(c))->goto_node, "next");
  EXPECT_TRUE(command_to_json(std::nullopt).is_null());
  tarnel::stable_vector<Send> sends;
  // The send's third field is left out of the JSON, as the expected document shows.
  sends.push_back(Send{"worker", json{{"i", 1}}, "ignored"});
  EXPECT_EQ(sends_to_json(sends), json::parse(R"([{"node":"worker","input":{"i":1}}])"));
  EXPECT_EQ(sends_from_json(sends_to_json(sends))[0].target_node, "worker");

  // Three refused forms: an object instead of an array, a channel that is not a string, and an
  // unknown mode.
  for (const char* bad : {R"({"channel":"a"})", R"([{"channel":1,"value":1,"mode":"REDUCE"}])",
                          R"([{"channel":"a","value":1,"mode":"MERGE"}])"})
    EXPECT_THROW(channel_writes_from_json(json::parse(bad)), std::invalid_argument) << bad;
  EXPECT_THROW(sends_from_json(json::parse(R"([{"input":1}])")), std::invalid_argument);
}

TEST(CheckpointRows, RefuseNewerLayoutsAndCorruptColumns) {
  Checkpoint cp = make_cp("t", 0);
  EncodedCheckpoint enc = encode_checkpoint(cp);
  std::vector<StoredChannel> channels;
  for (const auto& b : enc.blobs) channels.push_back({b.channel, b.hash, b.text});
  // The fetch finds nothing, so decoding must rely only on the channels passed in.
  const BlobFetch none = [](const std::string&) { return std::optional<std::string>(); };
  EXPECT_EQ(decode_checkpoint(enc.row, channels, none).channel_values, cp.channel_values);

  CheckpointRow newer = enc.row;
  newer.schema_version = 5;
  EXPECT_THROW(decode_checkpoint(newer, channels, none), std::runtime_error);
  CheckpointRow corrupt = enc.row;
  // Metadata with a repeated key is refused as corrupt rather than read with either value.
  corrupt.metadata = "{\"a\":1,\"a\":2}";
  EXPECT_THROW(decode_checkpoint(corrupt, channels, none), std::runtime_error);
  cp.channel_values["bad"] = std::nan("");
  EXPECT_ANY_THROW(encode_checkpoint(cp));
  // Every occurrence of the secret is replaced, not just the first.
  EXPECT_EQ(redact("user:pw@host pw", "pw"), "user:[redacted]@host [redacted]");
}

}  // namespace

// What a store written in Python gives back for the numbers the engine
// wrote: signed integers (json.loads) or floats (a document database).
TEST(StoredCount, ReadsEveryFormOfANonNegativeIntegerAlike) {
  // 9007199254740992.0 is 2^53 and converts exactly. 18446744073709551616.0 is 2^64, one past the
  // largest uint64, so it is refused. The largest uint64 itself is read.
  struct Case {
    json value;
    std::optional<std::uint64_t> read;
  };
  const std::vector<Case> cases = {
      {json(std::uint64_t{3}), 3},
      {json(std::int64_t{3}), 3},
      {json(3.0), 3},
      {json(std::uint64_t{18446744073709551615ull}), 18446744073709551615ull},
      {json(9007199254740992.0), 9007199254740992ull},
      {json(std::int64_t{-1}), std::nullopt},
      {json(2.5), std::nullopt},
      {json(-1.0), std::nullopt},
      {json(18446744073709551616.0), std::nullopt},
      {json(std::nan("")), std::nullopt},
      {json("3"), std::nullopt},
      {json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_count(c.value), c.read) << c.value.dump();
  // The keyed form returns the default for a value that is not an integer, for a missing key, and
  // for a document that is not an object.
  const json meta = {{"n", 2.0}, {"bad", "x"}};
  EXPECT_EQ(stored_count(meta, "n", 7), 2u);
  EXPECT_EQ(stored_count(meta, "bad", 7), 7u);
  EXPECT_EQ(stored_count(meta, "absent", 7), 7u);
  EXPECT_EQ(stored_count(json::array(), "n", 7), 7u);
}
