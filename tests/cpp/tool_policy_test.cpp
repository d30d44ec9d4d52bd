// The tool execution controller: permits per resource key, FIFO hand-off,
// queue bound, timeout and cancellation.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tarnel/graph/cancel.hpp"
#include "tarnel/provider/backoff.hpp"
#include "tarnel/tools/tool_policy.hpp"
#include "tests/cpp/frame_end.hpp"

namespace tg = tarnel::graph;
using tarnel::ToolConcurrency;
using tarnel::ToolExecutionController;
using tarnel::ToolExecutionPolicy;
using Permit = ToolExecutionController::Permit;

namespace {

ToolExecutionPolicy policy(ToolConcurrency c, std::uint32_t capacity = 1) {
  ToolExecutionPolicy p;
  p.concurrency = c;
  p.capacity = capacity;
  return p;
}

// One acquisition on `io`; records how it ended and keeps the permit.
struct Attempt {
  std::optional<Permit> permit;
  std::string error;
  bool done = false;
};

void start(asio::io_context& io, ToolExecutionController& c, ToolExecutionPolicy p, std::string tool, std::string thread,
           Attempt& out, std::shared_ptr<tg::CancelToken> token = nullptr) {
  asio::co_spawn(
      io,
      [&c, p, tool, thread, &out, token]() -> asio::awaitable<void> {
        try {
          out.permit.emplace(co_await c.acquire(p, tool, thread, token));
        } catch (const std::exception& e) {
          out.error = e.what();
        }
        out.done = true;
      },
      asio::detached);
}

void settle(asio::io_context& io) {
  io.restart();
  io.poll();
}

TEST(ToolPolicy, PermitsAreHandedOnInArrivalOrder) {
  asio::io_context io;
  ToolExecutionController c({});
  Attempt a, b, d;
  start(io, c, policy(ToolConcurrency::KeyedExclusive), "t", "x", a);
  start(io, c, policy(ToolConcurrency::KeyedExclusive), "t", "x", b);
  start(io, c, policy(ToolConcurrency::KeyedExclusive), "t", "x", d);
  settle(io);
  EXPECT_TRUE(a.done);
  EXPECT_FALSE(b.done);
  EXPECT_FALSE(d.done);
  a.permit.reset();
  settle(io);
  EXPECT_TRUE(b.done && b.permit);
  EXPECT_FALSE(d.done);
  b.permit.reset();
  settle(io);
  EXPECT_TRUE(d.done && d.permit);
}

TEST(ToolPolicy, KeysCapacityAndExclusiveSlots) {
  struct Case {
    ToolExecutionPolicy first, second;
    std::string tool2, thread2;
    bool overlap;
  };
  ToolExecutionPolicy per_thread = policy(ToolConcurrency::KeyedExclusive);
  per_thread.resource_key_template = "{tool}@{thread}";
  const std::vector<Case> cases = {
      {policy(ToolConcurrency::KeyedExclusive), policy(ToolConcurrency::KeyedExclusive), "other", "x", true},
      {policy(ToolConcurrency::KeyedExclusive), policy(ToolConcurrency::KeyedExclusive), "t", "y", false},
      {per_thread, per_thread, "t", "y", true},
      {policy(ToolConcurrency::Capacity, 2), policy(ToolConcurrency::Capacity, 2), "t", "x", true},
      {policy(ToolConcurrency::Reentrant), policy(ToolConcurrency::Reentrant), "t", "x", true},
      {policy(ToolConcurrency::Exclusive), policy(ToolConcurrency::Exclusive), "other", "y", false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    asio::io_context io;
    ToolExecutionController c({});
    Attempt a, b;
    start(io, c, cases[i].first, "t", "x", a);
    start(io, c, cases[i].second, cases[i].tool2, cases[i].thread2, b);
    settle(io);
    EXPECT_TRUE(a.done) << i;
    EXPECT_EQ(b.done, cases[i].overlap) << i;
    a.permit.reset();
    settle(io);
    EXPECT_TRUE(b.done && b.permit) << i;
  }
}

TEST(ToolPolicy, FullQueueTimeoutAndCancellationFailTheWaiter) {
  asio::io_context io;
  ToolExecutionController c({});
  ToolExecutionPolicy p = policy(ToolConcurrency::KeyedExclusive);
  p.max_pending = 1;
  p.acquire_timeout_ms = 20;
  Attempt holder, waiter, refused;
  start(io, c, p, "t", "x", holder);
  start(io, c, p, "t", "x", waiter);
  start(io, c, p, "t", "x", refused);
  settle(io);
  EXPECT_NE(refused.error.find("too many calls waiting"), std::string::npos);
  io.restart();
  while (!waiter.done) io.run_one();
  EXPECT_NE(waiter.error.find("no permit within 20 ms"), std::string::npos);

  auto token = std::make_shared<tg::CancelToken>();
  p.acquire_timeout_ms = 60000;
  Attempt cancelled, later;
  start(io, c, p, "t", "x", cancelled, token);
  settle(io);
  token->cancel();
  settle(io);
  EXPECT_EQ(cancelled.error, "run cancelled");
  // The cancelled waiter left the queue: the next call gets the permit.
  start(io, c, p, "t", "x", later);
  holder.permit.reset();
  settle(io);
  EXPECT_TRUE(later.done && later.permit);
}

// A queued call's io_context goes away, before its permit comes or after it
// was granted but before the call ran; the holder releases its permit on
// another thread. The call goes with its context, on the destroying thread,
// and takes no permit with it: the next call gets one at once.
TEST(ToolPolicy, AQueuedCallGoesWithItsContext) {
  for (const bool granted_first : {false, true}) {
    SCOPED_TRACE(granted_first ? "granted, not yet resumed" : "still queued");
    ToolExecutionController c({});
    const ToolExecutionPolicy p = policy(ToolConcurrency::KeyedExclusive);
    asio::io_context holder_io;
    Attempt holder;
    start(holder_io, c, p, "t", "x", holder);
    settle(holder_io);
    ASSERT_TRUE(holder.permit);

    auto io = std::make_unique<asio::io_context>();
    auto where = std::make_shared<std::atomic<std::thread::id>>();
    auto ran = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        *io,
        [&c, p, where, ran]() -> asio::awaitable<void> {
          tarnel::testing::FrameEnd end{where};
          auto permit = co_await c.acquire(p, "t", "x", nullptr);
          ran->store(true);
        },
        asio::detached);
    settle(*io);
    if (granted_first) holder.permit.reset();
    io.reset();
    EXPECT_EQ(where->load(), std::this_thread::get_id());
    if (!granted_first) std::thread([&] { holder.permit.reset(); }).join();
    EXPECT_FALSE(*ran);

    Attempt next;
    start(holder_io, c, p, "t", "x", next);
    settle(holder_io);
    EXPECT_TRUE(next.done && next.permit);
  }
}

// A SingleFlight call whose run is cancelled, while it waits for its permit
// or while it runs (a run stops waiting for a call that takes no cancel,
// as for an AsyncTool), leaves the identical call of another run that had
// joined it to go on: that one runs the call itself.
TEST(ToolPolicy, SingleFlightFollowersGoOnWhenTheLeadersRunIsCancelled) {
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "leader running" : "leader waiting for its permit");
    asio::io_context io;
    ToolExecutionController c({});
    const ToolExecutionPolicy p = policy(ToolConcurrency::SingleFlight);
    Attempt holder;
    if (!running) start(io, c, p, "t", "x", holder);
    auto leader_token = std::make_shared<tg::CancelToken>();
    int executions = 0;
    std::string leader, follower;
    // A call of the leader's run lasts until that run is cancelled; the
    // follower's returns at once.
    auto run = [&c, p, &executions](std::string thread, std::shared_ptr<tg::CancelToken> token,
                                    std::string& out) -> asio::awaitable<void> {
      auto call = [&executions, token]() -> asio::awaitable<std::string> {
        const int n = ++executions;
        if (token) {
          auto wait = tarnel::wait_unless_cancelled(std::chrono::hours(1), token);
          co_await std::move(wait);
          token->throw_if_cancelled("tool");
        }
        co_return "execution " + std::to_string(n);
      };
      const tarnel::json arguments{{"q", 1}};  // the call keeps a reference
      try {
        auto op = c.run(p, "t", thread, arguments, token, call);
        out = co_await std::move(op);
      } catch (const std::exception& e) {
        out = e.what();
      }
    };
    asio::co_spawn(io, run("a", leader_token, leader), asio::detached);
    settle(io);
    asio::co_spawn(io, run("b", nullptr, follower), asio::detached);
    settle(io);
    leader_token->cancel();
    settle(io);
    holder.permit.reset();
    settle(io);
    EXPECT_EQ(leader, "run cancelled");
    EXPECT_EQ(follower, running ? "execution 2" : "execution 1");
  }
}

TEST(ToolPolicy, ValidationAndKeys) {
  ToolExecutionPolicy p;
  EXPECT_EQ(p.resource_key("search", "t1"), "tool:search");
  p.resource_key_template = "{thread}/{tool}/{tool}";
  EXPECT_EQ(p.resource_key("a", "b"), "b/a/a");
  EXPECT_NO_THROW(p.validate());
  for (const char* bad : {"", "{tool", "tool}", "{user}"}) {
    p.resource_key_template = bad;
    EXPECT_THROW(p.validate(), std::invalid_argument) << bad;
  }
  p = ToolExecutionPolicy{};
  p.acquire_timeout_ms = 0;
  EXPECT_THROW(p.validate(), std::invalid_argument);
  p = policy(ToolConcurrency::Capacity, 0);
  EXPECT_THROW(p.validate(), std::invalid_argument);
}

}  // namespace
