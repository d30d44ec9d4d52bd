// The super-step executor driven by C++ nodes.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <filesystem>
#include <thread>

#include "osk/native_archive.hpp"
#include "tarnel/graph/cancel.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/graph/engine.hpp"
#include "tarnel/graph/store.hpp"

namespace tg = tarnel::graph;
using tarnel::json;

namespace {

using Body = std::function<tg::NodeResult(const tg::NodeInput&)>;

// A node whose run() calls a synchronous body and returns its result at once; the body gets the
// input by const reference.
class FnNode : public tg::GraphNode {
 public:
  FnNode(std::string name, Body body) : name_(std::move(name)), body_(std::move(body)) {}
  asio::awaitable<tg::NodeResult> run(tg::NodeInput input) override { co_return body_(input); }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  Body body_;
};

// One channel write, REDUCE by default, so on an append channel the value is appended.
tg::ChannelWrite write(std::string ch, json v, tg::ChannelWrite::Mode m = tg::ChannelWrite::Mode::REDUCE) {
  tg::ChannelWrite w;
  w.channel = std::move(ch);
  w.value = std::move(v);
  w.mode = m;
  return w;
}

tg::NodeResult writes(std::initializer_list<tg::ChannelWrite> ws) {
  tg::NodeResult r;
  for (const auto& w : ws) r.writes.push_back(w);
  return r;
}

// Reducer for "log" and "messages". A non-array current value counts as empty, an array update is
// appended element by element, and any other update is appended as one element. Example: current
// ["a"] with ["b","c"] gives ["a","b","c"], and with "b" gives ["a","b"].
json append(const json& cur, const json& upd) {
  json out = cur.is_array() ? cur : json::array();
  if (upd.is_array())
    for (const auto& x : upd) out.push_back(x);
  else
    out.push_back(upd);
  return out;
}

// A graph with a "log" append channel and an overwrite "route" channel.
struct Builder {
  tg::Topology g;
  Builder() {
    g.name = "test";
    g.channels.push_back({"log", "append", append, json::array()});
    g.channels.push_back({"route", "overwrite", nullptr, json("")});
    // "x" has no reducer and starts null; Send inputs overlay it and some nodes overwrite it.
    g.channels.push_back({"x", "overwrite", nullptr, json(nullptr)});
  }
  Builder& node(std::string name, Body body) {
    // Each node gets type "fn", an empty config and an FnNode built from the body.
    g.nodes.push_back({name, "fn", json::object(), std::nullopt, std::make_shared<FnNode>(name, std::move(body))});
    return *this;
  }
  // A node that appends its own name to "log".
  Builder& logger(std::string name) {
    return node(name, [name](const tg::NodeInput&) { return writes({write("log", name)}); });
  }
  Builder& barrier(std::vector<std::string> from, std::string to) {
    // The target name fills both the second and the third field.
    g.barriers.push_back({from, to, to});
    return *this;
  }
  Builder& edge(std::string from, std::string to) {
    g.edges.push_back({std::move(from), std::move(to)});
    return *this;
  }
  // Moves the topology out, so one Builder builds only one engine. The indexes are built before
  // the engine receives the topology, and with no store the runs keep no checkpoints.
  std::unique_ptr<tg::GraphEngine> build(std::shared_ptr<tg::CheckpointStore> store = nullptr) {
    auto t = std::make_shared<tg::Topology>(std::move(g));
    t->build_indexes();
    return std::make_unique<tg::GraphEngine>(std::move(t), std::move(store));
  }
};

// The value of the "log" channel in a run's output.
json log_of(const tg::RunResult& r) { return r.output["channels"]["log"]["value"]; }

// A run config on thread "t" unless another thread is given; every other field keeps its default.
tg::RunConfig cfg(std::string thread = "t") {
  tg::RunConfig c;
  c.thread_id = std::move(thread);
  return c;
}

}  // namespace

// Two writes to "log" give it version 2, and the global version counts the same two applies.
// Without a store the run returns no checkpoint id.
TEST(Executor, LinearGraphAppliesWritesAndVersions) {
  auto e = Builder().logger("a").logger("b").edge("__start__", "a").edge("a", "b").edge("b", "__end__").build();
  auto r = e->run(cfg());
  EXPECT_EQ(log_of(r), json({"a", "b"}));
  EXPECT_EQ(r.output["channels"]["log"]["version"], 2);
  EXPECT_EQ(r.output["global_version"], 2);
  EXPECT_EQ(r.execution_trace, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(r.output["_tarnel"]["max_steps_exhausted"].get<bool>());
  EXPECT_TRUE(r.checkpoint_id.empty());
}

// The input is reduced into "log" like a write before a runs, giving ["in","a"]; input naming an
// undeclared channel throws.
TEST(Executor, InputIsReducedAndUndeclaredChannelsFail) {
  auto e = Builder().logger("a").edge("__start__", "a").build();
  auto c = cfg();
  c.input = {{"log", "in"}};
  EXPECT_EQ(log_of(e->run(c)), json({"in", "a"}));
  c.input = {{"nope", 1}};
  EXPECT_THROW(e->run(c), tg::GraphRuntimeError);
}

// a and b run in the same step and both read the log as it stood at the step's start, so x is 0
// and b logs "b:0". Their writes apply in task order, a then b, before join runs.
TEST(Executor, ParallelTasksSeeStepStartStateAndApplyInTaskOrder) {
  Builder b;
  b.node("a", [](const tg::NodeInput& in) { return writes({write("log", "a"), write("x", in.state.get("log").size(), tg::ChannelWrite::Mode::OVERWRITE)}); });
  b.node("b", [](const tg::NodeInput& in) { return writes({write("log", "b:" + std::to_string(in.state.get("log").size()))}); });
  b.logger("join").edge("__start__", "a").edge("__start__", "b").barrier({"a", "b"}, "join");
  auto r = b.build()->run(cfg());
  EXPECT_EQ(log_of(r), json({"a", "b:0", "join"}));
  EXPECT_EQ(r.output["channels"]["x"]["value"], 0);
}

TEST(Executor, BarrierWaitsForEverySource) {
  // a -> c -> join and b -> join: join fires once, after c.
  auto e = Builder().logger("a").logger("b").logger("c").logger("join")
               .edge("__start__", "a").edge("__start__", "b").edge("a", "c").barrier({"c", "b"}, "join").build();
  EXPECT_EQ(log_of(e->run(cfg())), json({"a", "b", "c", "join"}));
}

// A barrier is judged once a step's completions are all recorded, so it fires
// at most once per step whatever the order of the tasks or of the edges.
TEST(Executor, BarrierFiresOncePerStepWhateverTheOrder) {
  struct Case {
    const char* name;
    std::function<void(Builder&)> shape;
    int max_steps;
    json log;
  };
  // Starts a and p. p then fans out to the three targets in `order`, q leads to b, and j waits on
  // a and b; the edge order decides the order of the step-1 tasks.
  auto fan_from_p = [](std::vector<std::string> order) {
    return [order](Builder& b) {
      b.logger("a").logger("b").logger("p").logger("q").logger("j");
      b.edge("__start__", "a").edge("__start__", "p");
      for (const auto& t : order) b.edge("p", t);
      b.edge("q", "b").barrier({"a", "b"}, "j");
    };
  };
  const std::vector<Case> cases = {
      // a completes in steps 0 and 1, b in steps 1 and 2: j once, after step 1.
      {"second source listed first", fan_from_p({"b", "a", "q"}), 25, json({"a", "p", "b", "a", "q", "j", "b"})},
      {"first source listed first", fan_from_p({"a", "b", "q"}), 25, json({"a", "p", "a", "b", "q", "j", "b"})},
      {"sources start in reverse order",
       [](Builder& b) { b.logger("a").logger("b").logger("j").edge("__start__", "b").edge("__start__", "a").barrier({"a", "b"}, "j"); },
       25, json({"b", "a", "j"})},
      {"a source runs twice in the step (plain and Send)",
       [](Builder& b) {
         // s sends one task to a by Send while its plain edge also starts a, so a runs twice in
         // step 1 beside b, and j still fires once.
         b.node("s", [](const tg::NodeInput&) {
           tg::NodeResult r;
           r.sends.push_back(tg::Send{"a", json::object(), ""});
           return r;
         });
         b.logger("a").logger("b").logger("j").edge("__start__", "s").edge("s", "a").edge("s", "b").barrier({"a", "b"}, "j");
       },
       25, json({"a", "b", "a", "j"})},
      {"fires again in a later round",
       [](Builder& b) {
         // j routes back to a and b. With max_steps 4 the steps are {a,b}, {j}, {a,b}, {j}, so j
         // fires twice.
         b.logger("a").logger("b").logger("j").edge("__start__", "a").edge("__start__", "b").barrier({"a", "b"}, "j");
         b.edge("j", "a").edge("j", "b");
       },
       4, json({"a", "b", "j", "a", "b", "j"})},
  };
  // Each case runs with one worker and with three. The expected log is the same for both, so the
  // order must not depend on worker scheduling.
  for (const auto& c : cases) {
    for (std::size_t workers : {1, 3}) {
      SCOPED_TRACE(std::string(c.name) + ", workers " + std::to_string(workers));
      Builder b;
      c.shape(b);
      auto e = b.build();
      e->set_worker_count(workers);
      auto config = cfg();
      config.max_steps = c.max_steps;
      EXPECT_EQ(log_of(e->run(config)), c.log);
    }
  }
}

// The router reads the channel named in its parameters, "route". It runs after pick's write is
// applied, so it sees "right" and only right runs.
TEST(Executor, ConditionalEdgesRouteOnPostApplyState) {
  Builder b;
  b.node("pick", [](const tg::NodeInput&) { return writes({write("route", "right")}); });
  b.logger("left").logger("right").edge("__start__", "pick");
  b.g.conditional_edges.push_back({"pick", "route_channel",
                                   [](const tg::GraphState& s, const json& p) { return s.get(p.value("channel", "route")).get<std::string>(); },
                                   json{{"channel", "route"}}, {{"left", "left"}, {"right", "right"}}});
  EXPECT_EQ(log_of(b.build()->run(cfg())), json({"right"}));
}

TEST(Executor, UnroutedLabelAndUnknownTargetsFail) {
  Builder b;
  // "nowhere" has no entry in the path map, so the run fails with an error that names the label.
  b.node("pick", [](const tg::NodeInput&) { return writes({write("route", "nowhere")}); }).edge("__start__", "pick");
  b.g.conditional_edges.push_back({"pick", "route_channel",
                                   [](const tg::GraphState& s, const json&) { return s.get("route").get<std::string>(); },
                                   json::object(), {{"x", "__end__"}}});
  try {
    b.build()->run(cfg());
    FAIL();
  } catch (const tg::GraphRuntimeError& e) {
    EXPECT_NE(std::string(e.what()).find("nowhere"), std::string::npos);
  }
  Builder b2;
  // A Command goto to a node the graph lacks also fails the run.
  b2.node("go", [](const tg::NodeInput&) {
    tg::NodeResult r;
    r.command = tg::Command{"missing", {}};
    return r;
  }).edge("__start__", "go");
  EXPECT_THROW(b2.build()->run(cfg()), tg::GraphRuntimeError);
}

// Sends three tasks to work, each with its own x. Each task sees its x overlaid on the state, and
// the tasks are not merged. The overlay never writes the x channel, which stays null.
TEST(Executor, SendFanOutOverlaysInputAndNeverCoalesces) {
  Builder b;
  b.node("fan", [](const tg::NodeInput&) {
    tg::NodeResult r;
    for (int i = 0; i < 3; ++i) r.sends.push_back(tg::Send{"work", json{{"x", i}}, ""});
    return r;
  });
  b.node("work", [](const tg::NodeInput& in) { return writes({write("log", in.state.get("x"))}); });
  b.edge("__start__", "fan");
  auto r = b.build()->run(cfg());
  EXPECT_EQ(log_of(r), json({0, 1, 2}));
  EXPECT_TRUE(r.output["channels"]["x"]["value"].is_null());
}

// goto_node replaces the edge from a to b, so b never runs. The node's own write "w" applies
// before the Command's update "u", and then c logs.
TEST(Executor, CommandGotoReplacesEdgesAndUpdatesApplyAfterWrites) {
  Builder b;
  b.node("a", [](const tg::NodeInput&) {
    tg::NodeResult r = writes({write("log", "w")});
    tg::Command c;
    c.goto_node = "c";
    c.updates.push_back(write("log", "u"));
    r.command = c;
    return r;
  });
  b.logger("b").logger("c").edge("__start__", "a").edge("a", "b");
  EXPECT_EQ(log_of(b.build()->run(cfg())), json({"w", "u", "c"}));
}

// a routes to itself, so the limit of 3 stops it after three steps with work still pending, which
// the output flags.
TEST(Executor, StepLimitStopsWithWorkLeft) {
  auto e = Builder().logger("a").edge("__start__", "a").edge("a", "a").build();
  auto c = cfg();
  c.max_steps = 3;
  auto r = e->run(c);
  EXPECT_EQ(log_of(r).size(), 3u);
  EXPECT_TRUE(r.output["_tarnel"]["max_steps_exhausted"].get<bool>());
}

// max_retries 2 allows three attempts: calls 1 and 2 throw, and the third writes "ok".
TEST(Executor, RetriesThenNodeExecutionErrorWithAttempts) {
  std::atomic<int> calls{0};
  Builder b;
  b.node("flaky", [&](const tg::NodeInput&) -> tg::NodeResult {
    if (++calls < 3) throw std::runtime_error("boom");
    return writes({write("log", "ok")});
  }).edge("__start__", "flaky");
  tg::RetryPolicy p;
  p.max_retries = 2;
  p.initial_delay_ms = 1;
  b.g.nodes[0].retry_policy = p;
  auto e = b.build();
  EXPECT_EQ(log_of(e->run(cfg())), json({"ok"}));
  // Starting from -10 the counter reaches -9, -8 and -7, all below 3. Every attempt fails, and the
  // error reports 3 attempts and the inner exception.
  calls = -10;
  try {
    e->run(cfg());
    FAIL();
  } catch (const tg::NodeExecutionError& err) {
    EXPECT_EQ(err.node_name(), "flaky");
    EXPECT_EQ(err.attempts(), 3);
    try {
      std::rethrow_exception(err.inner());
    } catch (const std::runtime_error& inner) {
      EXPECT_STREQ(inner.what(), "boom");
    }
  }
  // The runtime per-node policy outranks the definition's.
  tg::RetryPolicy none;
  // The default-constructed policy allows a single attempt here, as the call count shows.
  e->set_node_retry_policy("flaky", none);
  calls = 0;
  EXPECT_THROW(e->run(cfg()), tg::NodeExecutionError);
  EXPECT_EQ(calls.load(), 1);
}

// a cancels the token from inside its body. a still completes, but the run throws RunCancelled
// before b starts.
TEST(Executor, CancelStopsBeforeTheNextNode) {
  auto token = std::make_shared<tg::CancelToken>();
  Builder b;
  b.node("a", [&](const tg::NodeInput&) {
    token->cancel();
    return writes({write("log", "a")});
  });
  bool ran_b = false;
  b.node("b", [&](const tg::NodeInput&) {
    ran_b = true;
    return writes({});
  });
  b.edge("__start__", "a").edge("a", "b");
  auto c = cfg();
  c.cancel_token = token;
  EXPECT_THROW(b.build()->run(c), tg::RunCancelled);
  EXPECT_FALSE(ran_b);
}

TEST(Executor, DeadlineStopsAtASafePoint) {
  auto e = Builder().logger("a").edge("__start__", "a").build();
  tg::RunMetadata m;
  // A deadline of now has passed when the run checks it, so the run stops at the first safe point
  // before a runs and the log is empty.
  m.deadline = tg::steady_now_ns();
  auto r = e->run(cfg(), m);
  EXPECT_TRUE(r.output["_tarnel"]["safe_point"].get<bool>());
  EXPECT_EQ(log_of(r), json::array());
}

TEST(Executor, NodeInterruptSavesPendingWritesAndResumeReusesThem) {
  auto store = std::make_shared<tg::InMemoryCheckpointStore>();
  std::atomic<int> a_runs{0};
  Builder b;
  b.node("a", [&](const tg::NodeInput&) {
    ++a_runs;
    return writes({write("log", "a")});
  });
  // ask interrupts until it is resumed with a non-null value, which it then logs.
  b.node("ask", [](const tg::NodeInput& in) -> tg::NodeResult {
    if (!in.ctx.resume_value || in.ctx.resume_value->is_null()) throw tg::NodeInterrupt("approve?", json{{"n", 1}});
    return writes({write("log", *in.ctx.resume_value)});
  });
  b.logger("after").edge("__start__", "a").edge("__start__", "ask").edge("ask", "after");
  auto e = b.build(store);
  // a and ask run in step 0. ask's interrupt keeps a's write from applying and saves it as the
  // checkpoint's one pending write.
  auto r = e->run(cfg());
  ASSERT_TRUE(r.interrupted);
  EXPECT_EQ(r.interrupt_node, "ask");
  EXPECT_EQ(r.interrupt_value, (json{{"reason", "approve?"}, {"value", {{"n", 1}}}}));
  EXPECT_EQ(log_of(r), json::array());  // nothing applied
  auto cp = store->load_latest("t");
  ASSERT_TRUE(cp);
  EXPECT_EQ(cp->interrupt_phase, tg::CheckpointPhase::NodeInterrupt);
  EXPECT_EQ(store->get_writes("t", cp->id).size(), 1u);

  // Resume reuses a's pending write without running a again, gives "yes" to ask, then runs after,
  // and the pending writes are gone afterwards. Resuming the thread once more throws.
  auto r2 = e->resume("t", "yes", nullptr);
  EXPECT_FALSE(r2.interrupted);
  EXPECT_EQ(log_of(r2), json({"a", "yes", "after"}));
  EXPECT_EQ(a_runs.load(), 1);
  EXPECT_TRUE(store->get_writes("t", cp->id).empty());
  EXPECT_THROW(e->resume("t", nullptr, nullptr), std::runtime_error);
}

// b is listed in both interrupt_before and interrupt_after. The first run stops before b, the
// first resume runs b and stops after it, and the second resume runs c.
TEST(Executor, InterruptBeforeAndAfterThenResume) {
  auto store = std::make_shared<tg::InMemoryCheckpointStore>();
  Builder b;
  b.logger("a").logger("b").logger("c").edge("__start__", "a").edge("a", "b").edge("b", "c");
  b.g.interrupt_before = {"b"};
  b.g.interrupt_after = {"b"};
  auto e = b.build(store);
  auto r = e->run(cfg());
  ASSERT_TRUE(r.interrupted);
  EXPECT_EQ(r.interrupt_value, (json{{"reason", "interrupt_before"}, {"value", nullptr}}));
  EXPECT_EQ(store->load_latest("t")->interrupt_phase, tg::CheckpointPhase::Before);
  r = e->resume("t", nullptr, nullptr);
  ASSERT_TRUE(r.interrupted);
  EXPECT_EQ(r.interrupt_value["reason"], "interrupt_after");
  EXPECT_EQ(log_of(r), json({"a", "b"}));
  r = e->resume("t", nullptr, nullptr);
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(log_of(r), json({"a", "b", "c"}));
}

TEST(Executor, ResumeFromUsesExactlyThatCheckpoint) {
  auto store = std::make_shared<tg::InMemoryCheckpointStore>();
  Builder b;
  b.logger("a").logger("b").edge("__start__", "a").edge("a", "b");
  b.g.interrupt_before = {"b"};
  auto e = b.build(store);
  auto first = e->run(cfg());
  ASSERT_TRUE(first.interrupted);
  auto c = cfg();
  c.input = {{"log", "second"}};
  // This run's input adds "second" to the log, and its checkpoint becomes the thread's latest.
  auto second = e->run(c);  // a newer interrupt on the same thread
  ASSERT_TRUE(second.interrupted);
  // resume_from goes back to the first run's checkpoint, so "second" is absent; the same id under
  // another thread is refused.
  auto r = e->resume_from(cfg(), first.checkpoint_id, nullptr, nullptr, {}, {});
  EXPECT_EQ(log_of(r), json({"a", "b"}));
  EXPECT_THROW(e->resume_from(cfg("other"), first.checkpoint_id, nullptr, nullptr, {}, {}), std::runtime_error);
}

TEST(Executor, ResumeIfExistsContinuesTheThreadState) {
  auto store = std::make_shared<tg::InMemoryCheckpointStore>();
  auto e = Builder().logger("a").edge("__start__", "a").build(store);
  auto c = cfg();
  c.resume_if_exists = true;
  // With resume_if_exists the second run starts from the first run's final state, so the log holds
  // a twice.
  e->run(c);
  EXPECT_EQ(log_of(e->run(c)), json({"a", "a"}));
}

TEST(Executor, EventsAreFilteredByStreamMode) {
  auto e = Builder().logger("a").edge("__start__", "a").build();
  std::vector<tg::GraphEvent> seen;
  auto c = cfg();
  // EVENTS mode yields only the node's start and end events.
  c.stream_mode = tg::StreamMode::EVENTS;
  e->run_stream(c, [&](const tg::GraphEvent& ev) { seen.push_back(ev); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].type, tg::GraphEvent::Type::NODE_START);
  EXPECT_EQ(seen[1].type, tg::GraphEvent::Type::NODE_END);
  seen.clear();
  // Two mode bits combined: the run yields one update from node a for channel log, then one values
  // event with no node name.
  c.stream_mode = static_cast<tg::StreamMode>(4 | 8);
  e->run_stream(c, [&](const tg::GraphEvent& ev) { seen.push_back(ev); });
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].node_name, "a");  // UPDATES
  EXPECT_EQ(seen[0].data["channel"], "log");
  EXPECT_EQ(seen[1].node_name, "");  // VALUES
}

TEST(Executor, TwoWorkersOverlapBranches) {
  std::mutex mu;
  int inside = 0, peak = 0;
  // Each body counts itself as inside and records the peak, then waits up to 200 × 5 ms for the
  // other body. A peak of 2 shows that both branches ran at once on two workers.
  auto body = [&](const tg::NodeInput&) {
    {
      std::lock_guard l(mu);
      peak = std::max(peak, ++inside);
    }
    for (int i = 0; i < 200 && peak < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
      std::lock_guard l(mu);
      --inside;
    }
    return writes({});
  };
  auto e = Builder().node("a", body).node("b", body).edge("__start__", "a").edge("__start__", "b").build();
  e->set_worker_count(2);
  e->run(cfg());
  EXPECT_EQ(peak, 2);
}

// A run of thread "t" parked inside its only node on another thread, until
// finish() or destruction; lets a test act on the engine mid-run.
class ParkedRun {
 public:
  ParkedRun() {
    Builder b;
    // The node marks that it has started and spins until released, which keeps the run on thread
    // "t" in progress.
    b.node("slow", [this](const tg::NodeInput&) {
      entered_ = true;
      while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return writes({});
    }).edge("__start__", "slow");
    engine_ = b.build();
    // The constructor returns only once the node has started, so the run is known to be under way.
    thread_ = std::thread([this] { engine_->run(cfg()); });
    while (!entered_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Releases the node and joins the thread before the members are destroyed, because the node body
  // and the thread both use this object.
  ~ParkedRun() { finish(); }
  // Lets the run complete and waits for it.
  void finish() {
    release_ = true;
    if (thread_.joinable()) thread_.join();
  }
  tg::GraphEngine& engine() { return *engine_; }

 private:
  std::atomic<bool> entered_{false}, release_{false};
  std::unique_ptr<tg::GraphEngine> engine_;
  std::thread thread_;
};

TEST(Executor, ConcurrentRunsOnOneThreadIdAreRefused) {
  ParkedRun parked;
  EXPECT_THROW(parked.engine().run(cfg()), std::runtime_error);
}

// ----- node cache and long-term store

namespace {

// The expected counts for one cache scope over two runs of three steps each.
struct CacheCase {
  tg::CacheScope scope;
  int runs;  // how often the cached node ran over two runs
  std::uint64_t hits;
};

// `a` (cached) fans out sends with inputs x=0, x=1, x=0 to `w`.
struct CachedGraph {
  // Counts of real body runs, compared against the cache's hits.
  std::atomic<int> a_runs{0}, w_runs{0};
  std::unique_ptr<tg::GraphEngine> engine;

  CachedGraph() {
    Builder b;
    b.node("a", [this](const tg::NodeInput&) {
      ++a_runs;
      tg::NodeResult r = writes({write("log", "a")});
      // x is i % 2, so the inputs are 0, 1, 0 and two of the three w tasks share one.
      for (int i = 0; i < 3; ++i) r.sends.push_back(tg::Send{"w", json{{"x", i % 2}}, ""});
      return r;
    });
    b.node("w", [this](const tg::NodeInput& in) {
      ++w_runs;
      return writes({write("log", in.state.get("x"))});
    });
    b.edge("__start__", "a");
    engine = b.build();
  }
};

}  // namespace

class NodeCacheScopes : public ::testing::TestWithParam<CacheCase> {};

TEST_P(NodeCacheScopes, CachedNodesRunOncePerScope) {
  // `loop` overwrites x with 1 and routes to itself: it sees x = null, then
  // x = 1 twice, so its third call in a run repeats its second.
  std::atomic<int> runs{0};
  Builder b;
  b.node("loop", [&](const tg::NodeInput&) {
    ++runs;
    return writes({write("x", 1, tg::ChannelWrite::Mode::OVERWRITE)});
  });
  b.edge("__start__", "loop").edge("loop", "loop");
  auto e = b.build();
  e->set_node_cache_enabled("loop", true, tg::CacheKeyPolicy{GetParam().scope, nullptr});
  auto c = cfg();
  c.max_steps = 3;
  // Each run is capped at three steps, and every step is a call of loop.
  for (int i = 0; i < 2; ++i) {
    auto r = e->run(c);
    // A hit replays the result: writes, versions and trace as if it had run.
    EXPECT_EQ(r.output["channels"]["x"]["version"], 3);
    EXPECT_EQ(r.execution_trace, (std::vector<std::string>{"loop", "loop", "loop"}));
    EXPECT_TRUE(r.output["_tarnel"]["max_steps_exhausted"].get<bool>());
  }
  const auto& cache = e->node_cache();
  EXPECT_EQ(runs.load(), GetParam().runs);
  EXPECT_EQ(cache.hit_count(), GetParam().hits);
  EXPECT_EQ(cache.miss_count(), 6u - GetParam().hits);
  EXPECT_EQ(cache.size(), static_cast<std::uint64_t>(GetParam().runs));
}

// Six lookups over the two runs. Execution scope: each run misses twice and hits its third call,
// so loop runs 4 times with 2 hits. Reusable scope: the first run does the same and the second
// hits all three calls, so 2 runs and 4 hits. The cache holds one entry per real run.
INSTANTIATE_TEST_SUITE_P(Executor, NodeCacheScopes,
                         ::testing::Values(CacheCase{tg::CacheScope::Execution, 4, 2},
                                           CacheCase{tg::CacheScope::Reusable, 2, 4}));

TEST(Executor, NodeCacheSettings) {
  CachedGraph g;
  // Enabling the cache on a node the graph lacks throws invalid_argument.
  EXPECT_THROW(g.engine->set_node_cache_enabled("nope", true, {}), std::invalid_argument);
  g.engine->set_node_cache_enabled("a", true, tg::CacheKeyPolicy{tg::CacheScope::Reusable, nullptr});
  g.engine->run(cfg());
  g.engine->run_stream(cfg(), [](const tg::GraphEvent&) {});  // streamed: bypassed, not counted
  EXPECT_EQ(g.a_runs.load(), 2);
  // Only the first run touched the cache, with a single miss.
  EXPECT_EQ(g.engine->node_cache().hit_count() + g.engine->node_cache().miss_count(), 1u);

  g.engine->clear_node_cache();  // entries go, the node stays enabled
  // After the clear the first run misses and runs a, for 3 runs in all, and the second run hits.
  g.engine->run(cfg());
  g.engine->run(cfg());
  EXPECT_EQ(g.a_runs.load(), 3);

  g.engine->set_node_cache_enabled("a", false, {});
  // With the cache off a runs again, and the hit count stays at the single hit above.
  g.engine->run(cfg());
  EXPECT_EQ(g.a_runs.load(), 4);
  EXPECT_EQ(g.engine->node_cache().hit_count(), 1u);

  // Different input state, different key; the key extra splits keys too.
  int tenant = 0;
  g.engine->set_node_cache_enabled(
      "a", true, tg::CacheKeyPolicy{tg::CacheScope::Reusable, [&](const tg::GraphState&, const tg::RunContext&) {
                                      return json(tenant);
                                    }});
  auto c = cfg();
  c.input = {{"route", "other"}};
  // Input "other" changes the state, so this run misses (5 runs). Setting tenant to 1 changes the
  // key extra and misses again (6 runs), and the repeat hits.
  g.engine->run(c);
  tenant = 1;
  g.engine->run(c);
  g.engine->run(c);
  EXPECT_EQ(g.a_runs.load(), 6);
}

TEST(Executor, FailuresAndInterruptsAreNeverCached) {
  auto store = std::make_shared<tg::InMemoryCheckpointStore>();
  std::atomic<int> calls{0};
  Builder b;
  b.node("flaky", [&](const tg::NodeInput& in) -> tg::NodeResult {
    ++calls;
    // Call 1 throws and is not cached, and call 2 interrupts on "t". Call 3 interrupts on "t2", so
    // the interrupt was run again, not replayed. Resuming "t" with "ok" is call 4, the first
    // result the cache keeps.
    if (calls == 1) throw std::runtime_error("first call fails");
    if (!in.ctx.resume_value) throw tg::NodeInterrupt("ask", nullptr);
    return writes({write("log", *in.ctx.resume_value)});
  });
  b.edge("__start__", "flaky");
  auto e = b.build(store);
  e->set_node_cache_enabled("flaky", true, tg::CacheKeyPolicy{tg::CacheScope::Reusable, nullptr});
  EXPECT_THROW(e->run(cfg()), tg::NodeExecutionError);
  EXPECT_TRUE(e->run(cfg()).interrupted);
  EXPECT_TRUE(e->run(cfg("t2")).interrupted);  // the interrupt was not replayed
  EXPECT_EQ(e->node_cache().size(), 0u);
  EXPECT_EQ(log_of(e->resume("t", "ok", nullptr)), json({"ok"}));
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(e->node_cache().size(), 1u);  // the completed call, keyed on its resume value
}

TEST(Executor, BoundedCacheEvictsLeastRecentlyUsed) {
  CachedGraph g;
  // w's inputs are x = 0, 1, 0, so one run leaves two entries. Lowering the bound to 1 evicts one
  // at once and counts the eviction.
  g.engine->set_node_cache_enabled("w", true, tg::CacheKeyPolicy{tg::CacheScope::Reusable, nullptr});
  g.engine->run(cfg());
  EXPECT_EQ(g.engine->node_cache().size(), 2u);
  g.engine->set_node_cache_max_entries(1);
  EXPECT_EQ(g.engine->node_cache().size(), 1u);
  EXPECT_EQ(g.engine->node_cache().eviction_count(), 1u);
  EXPECT_EQ(g.engine->node_cache().max_entries(), 1u);
}

TEST(Executor, NodesReachTheInstalledStore) {
  auto lts = std::make_shared<tg::InMemoryStore>();
  std::shared_ptr<tg::Store> seen;
  Builder b;
  // With no store installed the node's context store is null. After set_store the node sees the
  // same object, its put is readable from outside, and set_store(nullptr) removes the store again.
  b.node("remember", [&](const tg::NodeInput& in) {
    seen = in.ctx.store;
    if (in.ctx.store) in.ctx.store->put({"users", "u1"}, "visits", 1);
    return writes({});
  });
  b.edge("__start__", "remember");
  auto e = b.build();
  e->run(cfg());
  EXPECT_EQ(seen, nullptr);
  e->set_store(lts);
  EXPECT_EQ(e->get_store(), lts);
  e->run(cfg());
  EXPECT_EQ(seen, lts);
  EXPECT_EQ(lts->get({"users", "u1"}, "visits")->value, 1);
  e->set_store(nullptr);
  EXPECT_EQ(e->get_store(), nullptr);
}

namespace {

// A write that carries both the JSON message and a typed message whose id is `id`, so a test can
// follow the capture by id.
tg::ChannelWrite typed(std::string id, tg::ChannelWrite::Mode mode) {
  osk::Message m;
  m.id = id;
  auto w = write("messages", json::array({json{{"role", "assistant"}, {"content", id}}}), mode);
  w.provider_messages = std::make_shared<const std::vector<osk::Message>>(std::vector<osk::Message>{m});
  return w;
}

// Message ids in order, for comparing captures.
std::vector<std::string> ids(const std::vector<osk::Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.id);
  return out;
}

}  // namespace

TEST(Executor, TypedCaptureFollowsWritesAndCheckpoints) {
  auto store = std::make_shared<tg::InMemoryCheckpointStore>();
  Builder b;
  b.g.channels.push_back({"messages", "append", append, json::array()});
  b.node("first", [](const tg::NodeInput&) { return writes({typed("m1", tg::ChannelWrite::Mode::REDUCE)}); });
  b.node("ask", [](const tg::NodeInput& in) -> tg::NodeResult {
    if (!in.ctx.resume_value) throw tg::NodeInterrupt("ok?", nullptr);
    return writes({typed("m2", tg::ChannelWrite::Mode::REDUCE)});
  });
  b.edge("__start__", "first").edge("first", "ask");
  auto e = b.build(store);
  // The run stops at ask, so only the typed write from first is captured.
  auto r = e->run(cfg());
  ASSERT_TRUE(r.interrupted);
  EXPECT_EQ(ids(r.native_messages), (std::vector<std::string>{"m1"}));
  r = e->resume("t", nullptr, nullptr);  // a null answer adds no user turn
  EXPECT_EQ(ids(r.native_messages), (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(r.output["channels"]["messages"]["value"].size(), 2u);

  // A plain write ends the capture: it would no longer match the channel.
  auto plain = Builder();
  plain.g.channels.push_back({"messages", "append", append, json::array()});
  plain.node("a", [](const tg::NodeInput&) { return writes({typed("m1", tg::ChannelWrite::Mode::OVERWRITE)}); });
  plain.node("b", [](const tg::NodeInput&) { return writes({write("messages", json{{"role", "user"}, {"content", "x"}})}); });
  plain.edge("__start__", "a").edge("a", "b");
  EXPECT_TRUE(plain.build()->run(cfg()).native_messages.empty());
}

// A typed write after plain JSON messages starts the capture from them, read
// as a model node reads them (a reply's stored reasoning text left out); a
// value that is no conversation starts none.
TEST(Executor, TypedWriteAfterPlainMessagesStartsTheCaptureFromThem) {
  struct Case {
    json plain;
    std::vector<std::string> ids;
  };
  // The two plain messages become typed messages with empty ids ahead of m1, and the reply keeps
  // only its text part. A "bogus" role is no conversation, so nothing is captured.
  const Case cases[] = {
      {json::array({json{{"role", "user"}, {"content", "q"}},
                    json{{"role", "assistant"}, {"content", "a"}, {"reasoning", "mull"}}}),
       {"", "", "m1"}},
      {json::array({json{{"role", "bogus"}, {"content", "q"}}}), {}},
  };
  for (const auto& c : cases) {
    Builder b;
    b.g.channels.push_back({"messages", "append", append, json::array()});
    b.node("a", [&c](const tg::NodeInput&) { return writes({write("messages", c.plain)}); });
    b.node("b", [](const tg::NodeInput&) { return writes({typed("m1", tg::ChannelWrite::Mode::REDUCE)}); });
    b.edge("__start__", "a").edge("a", "b");
    auto r = b.build()->run(cfg());
    EXPECT_EQ(ids(r.native_messages), c.ids) << c.plain.dump();
    if (c.ids.empty()) continue;
    ASSERT_EQ(r.native_messages[1].parts.size(), 1u);
    EXPECT_EQ(std::get<osk::Text>(r.native_messages[1].parts[0]).value, "a");
  }
}

TEST(Executor, ArchivesEachNewTypedCaptureUnderTheThread) {
  namespace fs = std::filesystem;
  // A directory per process under the test temp dir, removed before and after the test.
  const fs::path dir = fs::path(::testing::TempDir()) / ("tarnel-narchive-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  // A minimal validated descriptor for the archive. provision returns the archive or an error in a
  // variant, and std::get expects the archive.
  auto descriptor = std::get<osk::descriptor::ValidatedDescriptor>(osk::descriptor::load(
      R"({"version":1,"id":"local-chat","revision":1,"family":"anthropic.messages","base_url":"http://127.0.0.1:8080/v1"})",
      nullptr));
  auto archive = std::get<std::shared_ptr<osk::NativeArchive>>(
      osk::NativeArchive::provision((dir / "a").string(), (dir / "key").string(), "tenant", descriptor, {}));

  auto store = std::make_shared<tg::InMemoryCheckpointStore>();
  Builder b;
  b.g.channels.push_back({"messages", "append", append, json::array()});
  b.node("one", [](const tg::NodeInput&) { return writes({typed("m1", tg::ChannelWrite::Mode::REDUCE)}); });
  b.node("two", [](const tg::NodeInput&) { return writes({typed("m2", tg::ChannelWrite::Mode::REDUCE)}); });
  b.edge("__start__", "one").edge("one", "two");
  auto e = b.build(store);
  auto c = cfg();
  // With an archive set, each checkpoint whose state holds a typed capture records a native_ref to
  // the archived messages.
  c.native_history_archive = archive;
  e->run(c);

  // Newest first: after "two", after "one", the input step (no capture yet).
  auto history = store->list("t", 10);
  ASSERT_EQ(history.size(), 3u);
  EXPECT_FALSE(history[2].metadata.contains("native_ref"));
  const std::vector<std::vector<std::string>> want = {{"m1", "m2"}, {"m1"}};
  // history[0], after two, references m1 and m2; history[1], after one, references m1 alone.
  for (std::size_t i = 0; i < want.size(); ++i) {
    auto loaded = archive->load(history[i].metadata.at("native_ref").get<std::string>(), "t");
    ASSERT_TRUE(std::holds_alternative<std::vector<osk::Message>>(loaded));
    EXPECT_EQ(ids(std::get<std::vector<osk::Message>>(loaded)), want[i]);
  }
  fs::remove_all(dir);
}

TEST(Executor, ResizingThePoolMidRunIsRefused) {
  ParkedRun parked;
  // Resizing the pool is refused while the parked run is inside its node, and allowed once the run
  // has finished.
  EXPECT_THROW(parked.engine().set_worker_count(3), std::runtime_error);
  parked.finish();
  EXPECT_NO_THROW(parked.engine().set_worker_count(3));
  EXPECT_EQ(parked.engine().worker_count(), 3u);
}

// Runs on one thread share what a run keeps for the next: a run nested in a
// node of another gets its own, and a failed run leaves nothing of its own
// behind (the failed node's error is released with the caller's copy).
TEST(Executor, RunsOnOneThreadKeepTheirOwnStateNestedOrFailed) {
  // inner's two nodes run in one step. outer fans out three nest tasks, and each runs inner on
  // thread "inner" inside the outer step.
  auto inner = Builder().logger("i1").logger("i2").edge("__start__", "i1").edge("__start__", "i2").build();
  Builder outer;
  outer.g.channels.push_back({"y", "overwrite", nullptr, json(7)});
  outer.node("fan", [](const tg::NodeInput&) {
    tg::NodeResult r;
    for (int i = 0; i < 3; ++i) r.sends.push_back(tg::Send{"nest", json{{"x", i}}, ""});
    return r;
  });
  outer.node("nest", [&](const tg::NodeInput& in) {
    auto r = inner->run(cfg("inner"));  // nested: the outer run's step is under way
    return writes({write("log", in.state.get("x").dump() + log_of(r).dump())});
  });
  outer.edge("__start__", "fan");
  auto e = outer.build();
  for (int round = 0; round < 2; ++round) {
    auto r = e->run(cfg());
    // Each nest logs its x followed by inner's log, y keeps its initial 7, and inner still runs
    // alone afterwards, in both rounds.
    EXPECT_EQ(log_of(r), json({R"(0["i1","i2"])", R"(1["i1","i2"])", R"(2["i1","i2"])"}));
    EXPECT_EQ(r.output["channels"]["y"]["value"], 7);
    EXPECT_EQ(log_of(inner->run(cfg("inner"))), json({"i1", "i2"}));
  }

  // The exception owns a shared int. Once the run has failed and EXPECT_THROW has released its
  // copy, the weak_ptr expiring shows that nothing else kept the exception.
  struct Marked : std::runtime_error {
    std::shared_ptr<int> mark = std::make_shared<int>(1);
    Marked() : std::runtime_error("marked") {}
  };
  std::weak_ptr<int> mark;
  auto failing = Builder()
                     .logger("ok")
                     .node("bad",
                           [&](const tg::NodeInput&) -> tg::NodeResult {
                             Marked m;
                             mark = m.mark;
                             throw m;
                           })
                     .edge("__start__", "ok")
                     .edge("__start__", "bad")
                     .build();
  EXPECT_THROW(failing->run(cfg()), tg::NodeExecutionError);
  EXPECT_TRUE(mark.expired());
  EXPECT_EQ(log_of(inner->run(cfg("inner"))), json({"i1", "i2"}));
}

// A run whose context is destroyed while the run waits for its pool tasks
// leaves those tasks running; they write their outcomes into that run only,
// never into the next run on the same thread.
TEST(Executor, TasksOfADroppedRunWriteIntoThatRunOnly) {
  using namespace std::chrono_literals;
  std::atomic<int> round{1};
  std::atomic<bool> parked{false}, released{false}, stray_returned{false};
  // Round 1: x parks until released. Round 2: x logs "c" at once.
  auto first = [&](const tg::NodeInput&) {
    if (round == 2) return writes({write("log", "c")});
    parked = true;
    while (!released) std::this_thread::sleep_for(1ms);
    stray_returned = true;
    return writes({write("log", "a")});
  };
  // Round 1: y logs "b" at once. Round 2: y releases the stray x from round 1, waits for it to
  // return, then waits 100 ms more before logging "d".
  auto second = [&](const tg::NodeInput&) {
    if (round == 1) return writes({write("log", "b")});
    released = true;  // the dropped run's task ends while this step waits
    while (!stray_returned) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(100ms);
    return writes({write("log", "d")});
  };
  auto e = Builder().node("x", first).node("y", second).edge("__start__", "x").edge("__start__", "y").build();
  e->set_worker_count(2);
  {
    // This io_context drives the run until x is parked and for 50 ms more. Leaving the scope
    // destroys the context while x still waits.
    asio::io_context io;
    asio::co_spawn(io, e->run_async(cfg(), {}, nullptr), asio::detached);
    while (!parked) io.run_for(5ms);
    io.run_for(50ms);
  }
  round = 2;
  // The second run's log holds only its own c and d; the stray task's "a" never lands in it.
  EXPECT_EQ(log_of(e->run(cfg())), json({"c", "d"}));
}
