// The program runtime without Python: resume refusals that leave a run
// unchanged, expiry, and handles that outlive their runtime.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/program/compiler.hpp"
#include "tarnel/program/runtime.hpp"

namespace tarnel::program {
namespace {

// Checks resume refusals, input expiry and handle lifetime on a minimal setup. stack compiles
// kAwait with an empty registry, admits the bundle through a catalog built from
// make_admission_policy, and hands the catalog to a runtime with a fresh in-memory checkpoint
// store. Runs take input, budget and "t" as direct arguments, and resumes take brace lists of
// value, "t" and pending call id.
constexpr const char* kAwait = R"(
import { graph, program, awaitInput, output, ref, START, END } from "tarnel";
const core = graph("m").channel("c").edge(START, END);
export default program({ cores: [core], main: [
  awaitInput("a", { schema: { type: "object", required: ["ok"] }, ttlMs: TTL }),
  output(ref("$a.ok"))] });
)";

// Keeps the catalog beside the runtime that also holds it through its config, along with the
// admitted version the tests run.
struct Stack {
  std::shared_ptr<ProgramCatalog> catalog;
  std::unique_ptr<ProgramRuntime> runtime;
  ProgramVersion version;
};

// Replaces the TTL placeholder with ttl in milliseconds and compiles the text as "a.js" with build
// id "b", the same id the admission policy receives.
Stack stack(const std::string& ttl) {
  auto registry = RegistrySnapshotBuilder().build();
  std::string text = kAwait;
  text.replace(text.find("TTL"), 3, ttl);
  const ProgramCompiler compiler(registry, default_compiler_config("b"));
  auto bundle = compiler.compile(ProgramSource::from_javascript("a.js", text));
  auto catalog = std::make_shared<ProgramCatalog>(make_admission_policy(registry, "s", "b", RunBudget{}));
  auto version = catalog->admit(bundle);
  auto runtime = std::make_unique<ProgramRuntime>(
      RuntimeConfig{catalog, std::make_shared<graph::InMemoryCheckpointStore>(), registry, 1, nullptr});
  return Stack{catalog, std::move(runtime), version};
}

// Each refused resume leaves the pending input in place: the last resume, with the right call id,
// completes as attempt 2 with output 7.
TEST(ProgramRuntime, RefusedResumesChangeNothing) {
  auto s = stack("60000");
  auto first = s.runtime->run("s", s.version, nullptr, RunBudget{}, "t");
  ASSERT_EQ(first.status(), ProgramTerminalStatus::Interrupted);
  const auto call_id = first.interrupt()->pending_input->call_id();
  EXPECT_THROW(s.runtime->resume("other", first.run_id(), {json{{"ok", 1}}, "t", ""}), std::invalid_argument);
  EXPECT_THROW(s.runtime->resume("s", first.run_id(), {json{{"ok", 1}}, "t", "nope"}), std::invalid_argument);
  EXPECT_THROW(s.runtime->resume("s", first.run_id(), {json{{"no", 1}}, "t", ""}), std::invalid_argument);
  EXPECT_THROW(s.runtime->resume("s", first.run_id(), {json::array(), "t", call_id}), std::invalid_argument);
  auto done = s.runtime->resume("s", first.run_id(), {json{{"ok", 7}}, "t", call_id}).wait();
  EXPECT_EQ(done.status(), ProgramTerminalStatus::Completed);
  EXPECT_EQ(done.output(), json(7));
  EXPECT_EQ(done.attempt(), 2u);
  EXPECT_EQ(done.execution_trace(), (std::vector<std::string>{"op:0:awaitInput", "op:1:output"}));
}

// The second try checks that the refusal holds and that its message contains "expired".
TEST(ProgramRuntime, AnExpiredInputIsRefusedForGood) {
  auto s = stack("1");
  auto first = s.runtime->run("s", s.version, nullptr, RunBudget{}, "t");
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_THROW(s.runtime->resume("s", first.run_id(), {json{{"ok", 1}}, "t", ""}), std::invalid_argument);
  try {
    s.runtime->resume("s", first.run_id(), {json{{"ok", 1}}, "t", ""});
    FAIL() << "resumed an expired input";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("expired"), std::string::npos) << e.what();
  }
}

// Resetting the runtime during the resumed run allows Completed or Cancelled; a second wait must
// give the same canonical result.
TEST(ProgramRuntime, HandlesOutliveTheirRuntime) {
  auto s = stack("60000");
  auto handle = s.runtime->start("s", s.version, nullptr, RunBudget{}, "t");
  auto first = handle.wait();
  ASSERT_EQ(first.status(), ProgramTerminalStatus::Interrupted);
  auto resumed = s.runtime->resume("s", first.run_id(), {json{{"ok", 1}}, "t", ""});
  s.runtime.reset();
  const auto last = resumed.wait();
  EXPECT_TRUE(last.status() == ProgramTerminalStatus::Completed || last.status() == ProgramTerminalStatus::Cancelled);
  EXPECT_FALSE(handle.cancel());  // the runtime that could end the run is gone
  EXPECT_EQ(resumed.wait().serialize_canonical(), last.serialize_canonical());
}

// An activation record survives serialize and parse, while one extra trailing space makes parse
// throw.
TEST(ProgramCatalog, ActivationRecordsRoundTrip) {
  const ProgramActivation a("s", "sha256:v", 3, "sha256:p");
  const auto back = ProgramActivation::parse(a.serialize_canonical());
  EXPECT_EQ(back.id(), a.id());
  EXPECT_EQ(back.generation(), 3u);
  EXPECT_THROW(ProgramActivation::parse(a.serialize_canonical() + " "), std::invalid_argument);
}

}  // namespace
}  // namespace tarnel::program
