// The program runtime without Python: resume refusals that leave a run
// unchanged, expiry, incompatible checkpoints, effects in flight at a cancel,
// how long runs are kept, and handles that outlive their runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "program_stack.hpp"
#include "tarnel/checkpoint/checkpoint.hpp"
#include "tarnel/graph/run_context.hpp"

namespace tarnel::program {
namespace {

using testing::invocation;
using testing::resume_with;
using testing::Stack;

// Drives ProgramRuntime through a Stack with programs compiled from JavaScript text: awaitInput
// programs for resume refusals, expiry and the bound on waiting runs, and chains of test nodes for
// checkpoints, cancellation, budgets, retention, observers and activation. registry_of registers
// one manifest and a TestNode factory per NodeSpec, and chain_program links those node types from
// START to END in one core named "main". A Latch lets a test hold a node inside its run from
// another thread, so a cancel or timeout lands while that node is working.
constexpr const char* kAwait = R"(
import { graph, program, awaitInput, output, ref, START, END } from "tarnel";
const core = graph("m").channel("c").edge(START, END);
export default program({ cores: [core], main: [
  awaitInput("a", { schema: { type: "object", required: ["ok"] }, ttlMs: TTL }),
  output(ref("$a.ok"))] });
)";

// Replaces the first "TTL" in kAwait with the given milliseconds text; if the placeholder were
// absent, find would return npos and replace would throw std::out_of_range.
std::string await_program(const std::string& ttl) {
  std::string text = kAwait;
  text.replace(text.find("TTL"), 3, ttl);
  return text;
}

// Holds the nodes that pass it until opened.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool open = false;

  // Marks entry and wakes wait_entered before blocking; the five-second bound lets the node finish
  // even when a test never calls release.
  void pass() {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return open; });
  }
  // Returns once any node has passed, or after five seconds; it does not report which node entered
  // or whether the wait timed out.
  void wait_entered() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return entered; });
  }
  // Opening lasts: every later pass goes straight through.
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// "asks" interrupts until resumed; a latch holds it; "spend" reports a
// provider call of that many tokens; each writes 1 to channel "c".
class TestNode final : public graph::GraphNode {
 public:
  TestNode(std::string name, bool asks, Latch* latch, std::uint64_t spend)
      : name_(std::move(name)), asks_(asks), latch_(latch), spend_(spend) {}
  // An asking node throws NodeInterrupt while no resume value exists, so on its first attempt it
  // never reaches the latch or the usage report; once resumed it runs the rest.
  asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
    if (asks_ && !input.ctx.resume_value) throw graph::NodeInterrupt("ask", json{{"q", 1}});
    if (latch_) latch_->pass();
    // Usage is reported with stage Final and spend as its total token count.
    if (spend_) {
      osk::Usage report;
      report.total = osk::Count{spend_};
      report.stage = osk::UsageStage::Final;
      input.ctx.add_usage(report);
    }
    graph::NodeResult r;
    // Every node, whatever its flags, writes 1 to channel "c" in REDUCE mode.
    r.writes.push_back(graph::ChannelWrite{"c", json(1), graph::ChannelWrite::Mode::REDUCE, nullptr});
    co_return r;
  }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  bool asks_;
  Latch* latch_;
  std::uint64_t spend_;
};

// The defaults describe a Strict node that does not ask, has no latch, no effects and no spend, so
// {"plain"} is the smallest spec.
struct NodeSpec {
  NodeSpec(std::string t, bool a = false, Latch* l = nullptr, ExecutionGuarantee g = ExecutionGuarantee::Strict,
           std::vector<std::string> e = {}, std::uint64_t s = 0)
      : type(std::move(t)), asks(a), latch(l), guarantee(g), effects(std::move(e)), spend(s) {}
  std::string type;
  bool asks;
  Latch* latch;
  ExecutionGuarantee guarantee;
  std::vector<std::string> effects;
  std::uint64_t spend;
};

// Each spec becomes a manifest at version 1.0.0 with a fixed digest and the spec's guarantee and
// effects. The factory captures the flags by value but the latch by pointer, so the Latch must
// outlive every run that uses the node.
RegistrySnapshot registry_of(const std::vector<NodeSpec>& nodes) {
  RegistrySnapshotBuilder b;
  for (const auto& n : nodes) {
    ExecutableManifest m;
    m.type_name = n.type;
    m.semantic_version = "1.0.0";
    m.implementation_digest = "sha256:x";
    m.execution_guarantee = n.guarantee;
    m.declared_effects = n.effects;
    b.add_node(std::move(m),
               [asks = n.asks, latch = n.latch, spend = n.spend](const std::string& name, const json&,
                                                                 const graph::NodeContext&) {
                 return std::make_unique<TestNode>(name, asks, latch, spend);
               },
               json::object(), json::object(), nullptr);
  }
  return std::move(b).build();
}

// One core running the given node types in a chain.
std::string chain_program(const std::vector<std::string>& types) {
  std::string text = "import { graph, program, START, END } from \"tarnel\";\nconst g = graph(\"main\").channel(\"c\")";
  std::string previous = "START";
  // Nodes are named n0, n1 and so on, each with an edge from the one before, so {"a", "b"} gives
  // START -> n0 -> n1 -> END; an empty list leaves a single START -> END edge.
  for (std::size_t i = 0; i < types.size(); ++i) {
    const auto name = "\"n" + std::to_string(i) + "\"";
    text += ".node(" + name + ", \"" + types[i] + "\").edge(" + previous + ", " + name + ")";
    previous = name;
  }
  return text + ".edge(" + previous + ", END);\nexport default program({ cores: [g] });\n";
}

// The refused resumes come before the valid one: a wrong owner scope, an unknown call id, input
// missing the required "ok", and a non-object with the right id. The last resume still completes
// as attempt 2 with output 7, so none of the refusals consumed the pending input.
TEST(ProgramRuntime, RefusedResumesChangeNothing) {
  Stack s(RegistrySnapshotBuilder().build());
  const auto version = s.admit(await_program("60000"));
  auto first = s.runtime->run("s", version, invocation());
  ASSERT_EQ(first.status(), ProgramTerminalStatus::Interrupted);
  const auto call_id = first.interrupt()->pending_input->call_id();
  EXPECT_THROW(s.runtime->resume("other", first.run_id(), resume_with(json{{"ok", 1}})), std::invalid_argument);
  EXPECT_THROW(s.runtime->resume("s", first.run_id(), resume_with(json{{"ok", 1}}, "nope")), std::invalid_argument);
  EXPECT_THROW(s.runtime->resume("s", first.run_id(), resume_with(json{{"no", 1}})), std::invalid_argument);
  EXPECT_THROW(s.runtime->resume("s", first.run_id(), resume_with(json::array(), call_id)), std::invalid_argument);
  auto done = s.runtime->resume("s", first.run_id(), resume_with(json{{"ok", 7}}, call_id)).wait();
  EXPECT_EQ(done.status(), ProgramTerminalStatus::Completed);
  EXPECT_EQ(done.output(), json(7));
  EXPECT_EQ(done.attempt(), 2u);
  EXPECT_EQ(done.execution_trace(), (std::vector<std::string>{"op:0:awaitInput", "op:1:output"}));
}

// The 1 ms ttl has passed after the 5 ms sleep; the second resume checks that the refusal holds
// and that its message names the expiry.
TEST(ProgramRuntime, AnExpiredInputIsRefusedForGood) {
  Stack s(RegistrySnapshotBuilder().build());
  auto first = s.runtime->run("s", s.admit(await_program("1")), invocation());
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THROW(s.runtime->resume("s", first.run_id(), resume_with(json{{"ok", 1}})), std::invalid_argument);
  try {
    s.runtime->resume("s", first.run_id(), resume_with(json{{"ok", 1}}));
    FAIL() << "resumed an expired input";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("expired"), std::string::npos) << e.what();
  }
}

// The runtime is reset while the resumed run may still be working, so either Completed or
// Cancelled is accepted; a second wait must give the same canonical result.
TEST(ProgramRuntime, HandlesOutliveTheirRuntime) {
  Stack s(RegistrySnapshotBuilder().build());
  const auto version = s.admit(await_program("60000"));
  auto handle = s.runtime->start("s", version, invocation());
  auto first = handle.wait();
  ASSERT_EQ(first.status(), ProgramTerminalStatus::Interrupted);
  auto resumed = s.runtime->resume("s", first.run_id(), resume_with(json{{"ok", 1}}));
  s.runtime.reset();
  const auto last = resumed.wait();
  EXPECT_TRUE(last.status() == ProgramTerminalStatus::Completed || last.status() == ProgramTerminalStatus::Cancelled);
  EXPECT_FALSE(handle.cancel());  // the runtime that could end the run is gone
  EXPECT_EQ(resumed.wait().serialize_canonical(), last.serialize_canonical());
}

// What happens to the core checkpoint between the interrupt and the resume.
enum class Tamper { DeleteThread, OlderSchema };

class IncompatibleCheckpoint : public ::testing::TestWithParam<Tamper> {};

// Breaks the stored core checkpoint between interrupt and resume, either by deleting its thread or
// by saving it one schema version below the current one. The resume must end the run with code
// checkpoint.incompatible, and a later resume is refused.
TEST_P(IncompatibleCheckpoint, ResumeEndsCheckpointIncompatible) {
  Stack s(registry_of({{"asker", true}}));
  auto first = s.runtime->run("s", s.admit(chain_program({"asker"})), invocation());
  ASSERT_EQ(first.status(), ProgramTerminalStatus::Interrupted);
  const auto& at = *first.checkpoint();
  EXPECT_EQ(at.checkpoint_schema_version, graph::kCheckpointSchemaVersion);
  if (GetParam() == Tamper::DeleteThread) {
    s.checkpoints->delete_thread(at.core_thread_id);
  } else {
    auto stored = s.checkpoints->load_by_id(at.checkpoint_id);
    ASSERT_TRUE(stored);
    stored->schema_version = graph::kCheckpointSchemaVersion - 1;
    s.checkpoints->save(*stored);
  }
  const auto r = s.runtime->resume("s", first.run_id(), resume_with("go")).wait();
  EXPECT_EQ(r.status(), ProgramTerminalStatus::CheckpointIncompatible);
  ASSERT_TRUE(r.failure());
  EXPECT_EQ(r.failure()->code, "checkpoint.incompatible");
  EXPECT_THROW(s.runtime->resume("s", first.run_id(), resume_with("again")), std::invalid_argument);
}

INSTANTIATE_TEST_SUITE_P(ProgramRuntime, IncompatibleCheckpoint,
                         ::testing::Values(Tamper::DeleteThread, Tamper::OlderSchema));

// Control for IncompatibleCheckpoint: with the checkpoint left alone, the same program resumes to
// Completed.
TEST(ProgramRuntime, AnIntactCheckpointResumes) {
  Stack s(registry_of({{"asker", true}}));
  auto first = s.runtime->run("s", s.admit(chain_program({"asker"})), invocation());
  const auto r = s.runtime->resume("s", first.run_id(), resume_with("go")).wait();
  EXPECT_EQ(r.status(), ProgramTerminalStatus::Completed);
}

// Which node is working when the run is cancelled decides the status, not
// whether the core holds an unmanaged effectful node somewhere.
struct InFlightCase {
  const char* name;
  std::vector<std::string> chain;  // the last node is the one held
  ProgramTerminalStatus expected;
};

class CancelInFlight : public ::testing::TestWithParam<InFlightCase> {};

// All three slow types share the latch, so wait_entered returns once the held node, the last in
// the chain, is inside pass. The cancel is issued then, and release lets that node return so the
// run can end and report its status.
TEST_P(CancelInFlight, JudgesTheNodeInFlight) {
  Latch latch;
  const std::vector<std::string> effects{"net.write"};
  Stack s(registry_of({{"fx", false, nullptr, ExecutionGuarantee::Unmanaged, effects},
                       {"fx_slow", false, &latch, ExecutionGuarantee::Unmanaged, effects},
                       {"quiet_slow", false, &latch, ExecutionGuarantee::Unmanaged, {}},
                       {"recorded_slow", false, &latch, ExecutionGuarantee::Recorded, effects}}));
  auto handle = s.runtime->start("s", s.admit(chain_program(GetParam().chain)), invocation());
  latch.wait_entered();
  EXPECT_TRUE(handle.cancel());
  latch.release();
  EXPECT_EQ(handle.wait().status(), GetParam().expected);
}

// Each case names its chain and expected status. An unmanaged node declaring net.write and held at
// the cancel makes the run AmbiguousEffect. An effectful node that already finished before a quiet
// one is held gives Cancelled, and so do an unmanaged node with no effects and a Recorded node
// with effects. The last argument names each instance by its name field.
INSTANTIATE_TEST_SUITE_P(
    ProgramRuntime, CancelInFlight,
    ::testing::Values(InFlightCase{"UnmanagedEffectful", {"fx_slow"}, ProgramTerminalStatus::AmbiguousEffect},
                      InFlightCase{"EffectfulNodeAlreadyDone", {"fx", "quiet_slow"}, ProgramTerminalStatus::Cancelled},
                      InFlightCase{"UnmanagedWithoutEffects", {"quiet_slow"}, ProgramTerminalStatus::Cancelled},
                      InFlightCase{"RecordedEffects", {"recorded_slow"}, ProgramTerminalStatus::Cancelled}),
    [](const auto& info) { return std::string(info.param.name); });

// The 50 ms wall-time budget runs out while the node is held. The opener thread keeps it held for
// 300 ms after entry, so the timeout falls while the unmanaged effectful node is in flight, and
// then releases it so run can return.
TEST(ProgramRuntime, TimingOutWithAnUnmanagedEffectInFlightIsAmbiguous) {
  Latch latch;
  Stack s(registry_of({{"fx_slow", false, &latch, ExecutionGuarantee::Unmanaged, {"net.write"}}}));
  RunBudget budget;
  budget.wall_time_ms = 50;
  std::thread opener([&] {
    latch.wait_entered();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    latch.release();
  });
  const auto r = s.runtime->run("s", s.admit(chain_program({"fx_slow"})), invocation(nullptr, budget));
  opener.join();
  EXPECT_EQ(r.status(), ProgramTerminalStatus::AmbiguousEffect);
}

// spender reports 40 tokens. spending_asker reports 2 only on its resumed attempt, because its
// first attempt throws before add_usage. The interrupted result therefore shows 40, and the
// completed one is charged 40 + 2 = 42, with used plus remaining equal to the 100-token budget.
TEST(ProgramRuntime, ProviderCallsAcrossAttemptsAreTheRunsAuthority) {
  Stack s(registry_of({{"spender", false, nullptr, ExecutionGuarantee::Strict, {}, 40},
                       {"spending_asker", true, nullptr, ExecutionGuarantee::Strict, {}, 2},
                       {"plain"}}));
  // A run whose nodes report no usage has no provider budget authority and 0 model tokens.
  const auto quiet = s.runtime->run("s", s.admit(chain_program({"plain"})), invocation());
  EXPECT_FALSE(quiet.provider_budget_authority());
  EXPECT_EQ(quiet.usage().model_tokens, 0u);
  RunBudget budget;
  budget.model_tokens = 100;
  const auto first = s.runtime->run("s", s.admit(chain_program({"spender", "spending_asker"})), invocation(nullptr, budget));
  ASSERT_EQ(first.status(), ProgramTerminalStatus::Interrupted);
  EXPECT_EQ(first.usage().model_tokens, 40u);
  const auto done = s.runtime->resume("s", first.run_id(), resume_with("go")).wait();
  ASSERT_EQ(done.status(), ProgramTerminalStatus::Completed);
  ASSERT_TRUE(done.provider_budget_authority());
  EXPECT_EQ(done.provider_budget_authority()->charged, 42u);
  EXPECT_EQ(done.usage().model_tokens + done.remaining_budget().model_tokens, 100u);
}

// The test reads the core checkpoint under the run id followed by "/main", the core's name. After
// completion nothing loads there, the run cannot be resumed, and the journal holds only started
// and ended, with the result id as detail.
TEST(ProgramRuntime, FinishedRunsAreReleasedWithTheirCheckpoints) {
  Stack s(registry_of({{"plain"}}));
  const auto r = s.runtime->run("s", s.admit(chain_program({"plain"})), invocation());
  ASSERT_EQ(r.status(), ProgramTerminalStatus::Completed);
  EXPECT_FALSE(s.checkpoints->load_latest(r.run_id() + "/main"));
  EXPECT_THROW(s.runtime->resume("s", r.run_id(), resume_with(1)), std::invalid_argument);
  const auto journal = s.transitions->transitions(r.run_id());
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].kind, "started");
  EXPECT_EQ(journal[1].kind, "ended");
  EXPECT_EQ(journal[1].status, ProgramTerminalStatus::Completed);
  EXPECT_EQ(journal[1].detail, r.id());
}

// With keep_finished_checkpoints set, the same key still loads after completion.
TEST(ProgramRuntime, KeptCheckpointsStayWhenAsked) {
  RuntimeConfig config;
  config.keep_finished_checkpoints = true;
  Stack s(registry_of({{"plain"}}), std::move(config));
  const auto r = s.runtime->run("s", s.admit(chain_program({"plain"})), invocation());
  EXPECT_TRUE(s.checkpoints->load_latest(r.run_id() + "/main"));
}

// With a bound of 2, the third interrupted run pushes out runs[0], the oldest. Runs 1 and 2 still
// resume and output the ok value each was given.
TEST(ProgramRuntime, InterruptedRunsBeyondTheBoundAreReleasedOldestFirst) {
  RuntimeConfig config;
  config.max_interrupted_runs = 2;
  Stack s(RegistrySnapshotBuilder().build(), std::move(config));
  const auto version = s.admit(await_program("60000"));
  std::vector<ProgramResult> runs;
  for (int i = 0; i < 3; ++i) runs.push_back(s.runtime->run("s", version, invocation()));
  EXPECT_THROW(s.runtime->resume("s", runs[0].run_id(), resume_with(json{{"ok", 1}})), std::invalid_argument);
  for (int i = 1; i < 3; ++i)
    EXPECT_EQ(s.runtime->resume("s", runs[i].run_id(), resume_with(json{{"ok", i}})).wait().output(), json(i));
}

// a is resumed once and interrupts again at awaitInput("b"), which makes its wait newer than b's.
// When c makes three waiting runs, b is released rather than a. a's next resume outputs 3, the
// value given for "b", and c's first resume stops at its second awaitInput.
TEST(ProgramRuntime, ARunInterruptedAgainWaitsFromItsLatestInterrupt) {
  RuntimeConfig config;
  config.max_interrupted_runs = 2;
  Stack s(RegistrySnapshotBuilder().build(), std::move(config));
  const auto version = s.admit(R"(
import { graph, program, awaitInput, output, ref, START, END } from "tarnel";
export default program({ cores: [graph("m").channel("c").edge(START, END)],
  main: [awaitInput("a"), awaitInput("b"), output(ref("$b"))] });
)");
  const auto a = s.runtime->run("s", version, invocation());
  const auto b = s.runtime->run("s", version, invocation());
  ASSERT_EQ(s.runtime->resume("s", a.run_id(), resume_with(1)).wait().status(), ProgramTerminalStatus::Interrupted);
  const auto c = s.runtime->run("s", version, invocation());  // three waiting: b has waited longest
  EXPECT_THROW(s.runtime->resume("s", b.run_id(), resume_with(2)), std::invalid_argument);
  EXPECT_EQ(s.runtime->resume("s", a.run_id(), resume_with(3)).wait().output(), json(3));
  EXPECT_EQ(s.runtime->resume("s", c.run_id(), resume_with(1)).wait().status(), ProgramTerminalStatus::Interrupted);
}

// The sink throws on every event, yet the run completes. seen lists two operation events and one
// ended event, each tagged with its operation id, so delivery went on after each throw.
TEST(ProgramRuntime, ObserversSeeEachOperationAndCannotChangeTheRun) {
  Stack s(registry_of({{"plain"}}));
  std::vector<std::string> seen;
  auto sink = std::make_shared<const ProgramEventSink>([&](const ProgramEvent& e) {
    seen.push_back(e.kind + ":" + e.operation_id);
    throw std::runtime_error("observer failed");
  });
  auto call = invocation();
  call.events = sink;
  const auto r = s.runtime->run("s", s.admit(chain_program({"plain"})), std::move(call));
  EXPECT_EQ(r.status(), ProgramTerminalStatus::Completed);
  EXPECT_EQ(seen, (std::vector<std::string>{"operation:op:0", "operation:op:1", "ended:op:1"}));
}

// A nonzero child depth and a set parent are both refused with invalid_argument, through run and
// through start alike.
TEST(ProgramRuntime, ChildRunsAreRefusedBeforeAnythingRuns) {
  Stack s(registry_of({{"plain"}}));
  const auto version = s.admit(chain_program({"plain"}));
  auto deep = invocation();
  deep.child_depth = 1;
  EXPECT_THROW(s.runtime->run("s", version, std::move(deep)), std::invalid_argument);
  auto parented = invocation();
  parented.parent = RunInvocation{};
  EXPECT_THROW(s.runtime->start("s", version, std::move(parented)), std::invalid_argument);
}

// start_active throws runtime_error while nothing is active and while the asked minimum
// generation, 2, is above the activated one, 1. A differing expected version id throws
// invalid_argument. Once all of them match, the handle carries the chosen run id and the first
// journal entry under an empty run id is the activation.
TEST(ProgramRuntime, StartActiveFollowsTheActivation) {
  Stack s(registry_of({{"plain"}}));
  RunInvocation run;
  run.owner_scope = "s";
  EXPECT_THROW(s.runtime->start_active(run, {}), std::runtime_error);
  const auto version = s.admit(chain_program({"plain"}));
  ASSERT_EQ(s.catalog->activate("s", version.id(), 0), ProgramActivationResult::Activated);
  run.minimum_generation = 2;
  EXPECT_THROW(s.runtime->start_active(run, {}), std::runtime_error);
  run.minimum_generation = 1;
  run.expected_version_id = "sha256:other";
  EXPECT_THROW(s.runtime->start_active(run, {}), std::invalid_argument);
  run.expected_version_id = version.id();
  run.run_id = "chosen-run";
  auto [activation, handle] = s.runtime->start_active(run, {});
  EXPECT_EQ(handle.run_id(), "chosen-run");
  EXPECT_EQ(activation.active_version_id(), version.id());
  EXPECT_EQ(handle.wait().status(), ProgramTerminalStatus::Completed);
  EXPECT_EQ(s.transitions->transitions("").front().kind, "activated");
}

// Parsing the canonical text gives back the same id and generation 3, while the same text with a
// trailing space makes parse throw.
TEST(ProgramCatalog, ActivationRecordsRoundTrip) {
  const ProgramActivation a("s", "sha256:v", 3, "sha256:p");
  const auto back = ProgramActivation::parse(a.serialize_canonical());
  EXPECT_EQ(back.id(), a.id());
  EXPECT_EQ(back.generation(), 3u);
  EXPECT_THROW(ProgramActivation::parse(a.serialize_canonical() + " "), std::invalid_argument);
}

}  // namespace
}  // namespace tarnel::program
