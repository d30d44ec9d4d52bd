// Generated-artifact records and the artifact provider's synchronous bridge.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tarnel/artifacts/provider.hpp"
#include "tests/native/scripted_artifact_provider.hpp"

namespace tarnel {
namespace {

using Status = ArtifactOperationStatus;
using testing::ScriptedArtifactProvider;
using namespace std::chrono_literals;

// Long enough that a test only finishes if a cancel cuts the pause short.
constexpr std::int64_t kForever = 10 * 60 * 1000;

// Defaults to 60 attempts at 1 ms, against the 1000 ms default, so polling tests finish fast.
ArtifactRequest request_for(std::string operation, ArtifactExecutionMode mode, std::uint32_t max_attempts = 60,
                            std::int64_t interval_ms = 1) {
  ArtifactRequest request;
  request.operation = std::move(operation);
  request.mode = mode;
  request.poll.max_attempts = max_attempts;
  request.poll.interval = std::chrono::milliseconds(interval_ms);
  return request;
}

Artifact named(std::string identity) {
  Artifact artifact;
  artifact.identity = std::move(identity);
  return artifact;
}

// Pins the default of every request field, and of the artifact, event and operation records.
TEST(ArtifactRecords, DefaultsAreTheKeywordDefaults) {
  const ArtifactRequest request;
  EXPECT_EQ(request.operation, "");
  EXPECT_EQ(request.input, json::object());
  EXPECT_EQ(request.idempotency_key, "");
  EXPECT_EQ(request.mode, ArtifactExecutionMode::OneShot);
  EXPECT_EQ(request.poll.max_attempts, 60u);
  EXPECT_EQ(request.poll.interval, 1000ms);
  EXPECT_EQ(request.cancel_token, nullptr);
  EXPECT_EQ(Artifact{}.metadata, json::object());
  EXPECT_EQ(Artifact{}.size_bytes, 0u);
  EXPECT_FALSE(ArtifactEvent{}.artifact.has_value());
  EXPECT_EQ(ArtifactOperation{}.status, Status::Queued);
}

// Terminal covers every state past Running. Failed is true for Failed and TimedOut but not for
// Cancelled, and Succeeded counts only itself.
TEST(ArtifactRecords, QueriesFollowTheStatus) {
  struct Row {
    Status status;
    bool terminal, succeeded, failed;
  };
  const Row rows[] = {{Status::Queued, false, false, false},   {Status::Running, false, false, false},
                      {Status::Succeeded, true, true, false},   {Status::Failed, true, false, true},
                      {Status::Cancelled, true, false, false}, {Status::TimedOut, true, false, true}};
  for (const Row& row : rows) {
    ArtifactOperation operation;
    operation.status = row.status;
    SCOPED_TRACE(static_cast<int>(row.status));
    EXPECT_EQ(operation.terminal(), row.terminal);
    EXPECT_EQ(operation.succeeded(), row.succeeded);
    EXPECT_EQ(operation.failed(), row.failed);
  }
}

// `cell()` and `node(0)` hand out handles that outlive replacement: assigning a new artifact,
// resetting it or assigning a new vector leaves the held element alive, and edits through the
// handle do not reach the record.
TEST(ArtifactRecords, ReplacedArtifactsStayWithWhoeverHoldsThem) {
  ArtifactEvent event;
  event.artifact = named("a");
  const auto held = event.artifact.cell();
  event.artifact = named("b");
  EXPECT_EQ(held->identity, "a");
  held->identity = "changed";
  EXPECT_EQ(event.artifact->identity, "b");
  event.artifact.reset();
  EXPECT_EQ(held->identity, "changed");

  ArtifactOperation operation;
  operation.artifacts.push_back(named("x"));
  const auto element = operation.artifacts.node(0);
  operation.artifacts = stable_vector<Artifact>{named("y")};
  element->identity = "detached";
  EXPECT_EQ(operation.artifacts[0].identity, "y");
}

// Copying an event copies its artifact, but the cancel token is a shared pointer, so a cancel made
// after the copy is seen through both.
TEST(ArtifactRecords, CopiesAreDeepButShareTheToken) {
  ArtifactEvent event;
  event.artifact = named("a");
  ArtifactEvent copy = event;
  copy.artifact->identity = "b";
  EXPECT_EQ(event.artifact->identity, "a");

  ArtifactRequest request;
  request.cancel_token = std::make_shared<graph::CancelToken>();
  const ArtifactRequest copied = request;
  request.cancel_token->cancel();
  EXPECT_TRUE(copied.cancel_token->is_cancelled());
}

// A default request reaches the adapter as it is: the scripted output echoes every field, with
// mode 0 for OneShot and 1000 ms for the interval. There are no polls or events, and one artifact
// named "/1".
TEST(ArtifactBridge, OneShotHandsTheAdapterTheRequestUnchanged) {
  ScriptedArtifactProvider provider("scripted", 0, "succeeded", 0);
  ArtifactRequest request;
  const ArtifactOperation operation = provider.execute(request, {});
  EXPECT_EQ(operation.status, Status::Succeeded);
  EXPECT_EQ(operation.output, (json{{"operation", ""},
                                    {"input", json::object()},
                                    {"idempotency_key", ""},
                                    {"mode", 0},
                                    {"max_attempts", 60},
                                    {"interval_ms", 1000},
                                    {"polls", 0},
                                    {"events", 0}}));
  ASSERT_EQ(operation.artifacts.size(), 1u);
  EXPECT_EQ(operation.artifacts[0].identity, "/1");
  EXPECT_EQ(provider.starts, 1);
}

// `pending_polls` is how many polls the scripted provider answers before it finishes; `status` and
// `polls` are the outcome expected under the other two fields' policy.
struct PollCase {
  std::int64_t pending_polls;
  std::uint32_t max_attempts;
  std::int64_t interval_ms;
  Status status;
  std::int64_t polls;
};

class ArtifactPolling : public ::testing::TestWithParam<PollCase> {};

// The operation id comes back equal to the operation name. A timeout is reported as data, with
// error code "timed_out" and no artifacts, and never asks the adapter to cancel.
TEST_P(ArtifactPolling, PollsWithinThePolicy) {
  const PollCase& c = GetParam();
  ScriptedArtifactProvider provider("scripted", c.pending_polls, "succeeded", 0);
  const ArtifactOperation operation =
      provider.execute(request_for("video", ArtifactExecutionMode::LongRunning, c.max_attempts, c.interval_ms), {});
  EXPECT_EQ(operation.status, c.status);
  EXPECT_EQ(operation.output["polls"], c.polls);
  EXPECT_EQ(operation.id, "video");
  if (c.status == Status::TimedOut) {
    EXPECT_EQ(operation.error_code, "timed_out");
    EXPECT_TRUE(operation.failed());
    EXPECT_TRUE(operation.artifacts.empty());
  }
  EXPECT_EQ(provider.cancels, 0);
}

// The poll that finishes counts as an attempt: 3 pending within 3 attempts succeeds after 3 polls,
// while 4 pending times out after 3 polls, and 0 attempts times out without polling.
INSTANTIATE_TEST_SUITE_P(Cases, ArtifactPolling,
                         ::testing::Values(PollCase{0, 5, 1, Status::Succeeded, 0},
                                           PollCase{3, 5, 1, Status::Succeeded, 3},
                                           PollCase{3, 3, 1, Status::Succeeded, 3},
                                           PollCase{4, 3, 1, Status::TimedOut, 3},
                                           PollCase{1, 0, 1, Status::TimedOut, 0},
                                           // A pause of zero or less is no pause.
                                           PollCase{5, 9, 0, Status::Succeeded, 5},
                                           PollCase{5, 9, -kForever, Status::Succeeded, 5}),
                         [](const ::testing::TestParamInfo<PollCase>& info) {
                           // Names come out like "pending3_max5_interval1". A negative interval is
                           // spelled "Negative" because gtest accepts only letters, digits and
                           // underscores in parameter names.
                           const PollCase& c = info.param;
                           return "pending" + std::to_string(c.pending_polls) + "_max" +
                                  std::to_string(c.max_attempts) + "_interval" +
                                  (c.interval_ms < 0 ? "Negative" : std::to_string(c.interval_ms));
                         });

// A token cancelled before `execute` gives Cancelled with code "cancelled", which is not counted
// as failed. The adapter is neither started nor asked to cancel.
TEST(ArtifactBridge, ACancelledRequestNeverReachesTheAdapter) {
  ScriptedArtifactProvider provider("scripted", 0, "succeeded", 0);
  ArtifactRequest request = request_for("image", ArtifactExecutionMode::LongRunning);
  request.cancel_token = std::make_shared<graph::CancelToken>();
  request.cancel_token->cancel();
  const ArtifactOperation operation = provider.execute(request, {});
  EXPECT_EQ(operation.status, Status::Cancelled);
  EXPECT_EQ(operation.error_code, "cancelled");
  EXPECT_FALSE(operation.failed());
  EXPECT_EQ(provider.starts, 0);
  EXPECT_EQ(provider.cancels, 0);
}

// Cancels from another thread once the adapter has been started.
std::thread cancel_after_start(const ScriptedArtifactProvider& provider, std::shared_ptr<graph::CancelToken> token) {
  // Captures the provider by reference, so the caller joins the thread before the provider goes
  // away. It waits for the first start, then 20 ms more, so the execution is already waiting when
  // the cancel lands.
  return std::thread([&provider, token] {
    while (provider.starts == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    token->cancel();
  });
}

// With 1000 pending polls and a pause of `kForever`, each mode ends only through the cancel. No
// poll is made, and the adapter's cancel is called exactly once.
TEST(ArtifactBridge, ACancelWakesAPauseAndAsksTheAdapterToStop) {
  for (auto mode : {ArtifactExecutionMode::LongRunning, ArtifactExecutionMode::OneShot}) {
    // LongRunning waits in the bridge's pause; OneShot in the adapter's start.
    const bool long_running = mode == ArtifactExecutionMode::LongRunning;
    ScriptedArtifactProvider provider("scripted", 1000, "succeeded", long_running ? 0 : kForever);
    ArtifactRequest request = request_for("video", mode, 10, kForever);
    request.cancel_token = std::make_shared<graph::CancelToken>();
    std::thread canceller = cancel_after_start(provider, request.cancel_token);
    const ArtifactOperation operation = provider.execute(request, {});
    canceller.join();
    EXPECT_EQ(operation.status, Status::Cancelled);
    EXPECT_EQ(operation.output["polls"], 0);
    EXPECT_EQ(provider.cancels, 1);
  }
}

TEST(ArtifactBridge, StreamEventsReachASetSinkInOrder) {
  ScriptedArtifactProvider provider("scripted", 0, "succeeded", 0);
  std::vector<ArtifactEvent> seen;
  const ArtifactOperation operation =
      provider.execute(request_for("song", ArtifactExecutionMode::Stream), [&](const ArtifactEvent& e) { seen.push_back(e); });
  EXPECT_EQ(operation.status, Status::Succeeded);
  EXPECT_EQ(operation.output["events"], 3);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, ArtifactEventKind::Progress);
  EXPECT_EQ(seen[1].kind, ArtifactEventKind::Artifact);
  EXPECT_EQ(seen[2].kind, ArtifactEventKind::State);
  ASSERT_TRUE(seen[1].artifact.has_value());
  EXPECT_EQ(seen[1].artifact->uri, "memory://song/1");
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].sequence, i + 1);

  // An empty sink is skipped: calling it would throw bad_function_call.
  EXPECT_EQ(provider.execute(request_for("song", ArtifactExecutionMode::Stream), {}).status, Status::Succeeded);
}

// A generation that fails is returned as a Failed operation carrying the adapter's code and
// message; nothing is thrown.
TEST(ArtifactBridge, AFailedGenerationIsData) {
  ScriptedArtifactProvider provider("scripted", 2, "failed", 0);
  const ArtifactOperation operation = provider.execute(request_for("x", ArtifactExecutionMode::LongRunning), {});
  EXPECT_EQ(operation.status, Status::Failed);
  EXPECT_EQ(operation.error_code, "scripted");
  EXPECT_EQ(operation.error_message, "scripted failure");
  EXPECT_TRUE(operation.failed());
}

// A type of its own shows that the bridge rethrows the adapter's exception rather than wrapping
// it.
struct AdapterError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Fails its first poll with an exception type of its own.
class FailingPollProvider : public ScriptedArtifactProvider {
 public:
  // Five pending polls ensure `execute` reaches `poll` after the start.
  FailingPollProvider() : ScriptedArtifactProvider("failing", 5, "succeeded", 0) {}
  asio::awaitable<ArtifactOperation> poll(const ArtifactRequest&, const ArtifactOperation&) override {
    throw AdapterError("poll failed");
    // The `co_return` makes this function a coroutine, so the throw surfaces when the bridge
    // awaits the poll.
    co_return ArtifactOperation{};
  }
};

TEST(ArtifactBridge, ExceptionsPropagateUnchanged) {
  // The "throw" outcome makes the scripted provider throw `std::runtime_error`. The inner catch
  // checks the message and rethrows, so `EXPECT_THROW` still sees the exception.
  ScriptedArtifactProvider throwing("scripted", 0, "throw", 0);
  EXPECT_THROW(
      {
        try {
          throwing.execute(ArtifactRequest{}, {});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "scripted provider failure");
          throw;
        }
      },
      std::runtime_error);
  FailingPollProvider failing;
  EXPECT_THROW(failing.execute(request_for("x", ArtifactExecutionMode::LongRunning), {}), AdapterError);
  ScriptedArtifactProvider streaming("scripted", 0, "succeeded", 0);
  // An exception thrown by the sink also propagates unchanged.
  EXPECT_THROW(streaming.execute(request_for("x", ArtifactExecutionMode::Stream),
                                 [](const ArtifactEvent&) { throw AdapterError("sink failed"); }),
               AdapterError);
}

// Eight threads run on one provider at once. Each result keeps its own operation name and exactly
// three polls, so no execution's state mixes with another's.
TEST(ArtifactBridge, ThreadsShareOneProvider) {
  ScriptedArtifactProvider provider("scripted", 3, "succeeded", 2);
  std::vector<std::thread> threads;
  std::vector<ArtifactOperation> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&, i] {
      results[i] = provider.execute(request_for("op" + std::to_string(i), ArtifactExecutionMode::LongRunning), {});
    });
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, Status::Succeeded);
    EXPECT_EQ(results[i].output["operation"], "op" + std::to_string(i));
    EXPECT_EQ(results[i].output["polls"], 3);
  }
}

// A cancel may land at any point, also while execute returns and its I/O
// context goes away; the sanitizer build checks that nothing is touched late.
TEST(ArtifactBridge, CancelsRacingTheEndOfAnExecution) {
  // Seed 7 makes the delays the same on every run. Delays of up to 3 ms against two 1 ms polls let
  // the cancel land before, during or after an execution.
  ScriptedArtifactProvider provider("scripted", 2, "succeeded", 0);
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    ArtifactRequest request = request_for("race", ArtifactExecutionMode::LongRunning, 5, 1);
    request.cancel_token = std::make_shared<graph::CancelToken>();
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(rng));
    std::thread canceller([token = request.cancel_token, delay] {
      std::this_thread::sleep_for(delay);
      token->cancel();
    });
    const Status status = provider.execute(request, {}).status;
    canceller.join();
    // Either result is valid, depending on whether the cancel arrived before the operation
    // finished.
    EXPECT_TRUE(status == Status::Succeeded || status == Status::Cancelled);
  }
}

}  // namespace
}  // namespace tarnel
