// A coroutine waiting for a transfer against the lifetime of its own
// executor: the loop thread that ends the transfer must never reach a
// caller's io_context that is gone, nor own the waiting coroutine.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>
#include <random>
#include <thread>

#include "osk/transport/http.hpp"
#include "tests/cpp/frame_end.hpp"
#include "tests/cpp/transport/mock_llm.hpp"

using namespace osk::transport;
using tarnel::json;
using tarnel::testing::MockLlm;
using namespace std::chrono_literals;

namespace {

class HttpWaits : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new MockLlm();
    server_->script("/hang-head", json::array({{{"delay_ms", 20000}, {"body", "late"}, {"repeat", true}}}));
    server_->script("/hang-body", json::array({{{"chunks", {"first", "second"}}, {"chunk_delay_ms", 20000},
                                                {"repeat", true}}}));
    server_->script("/quick", json::array({{{"chunks", {"a", "b", "c"}}, {"repeat", true}}}));
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static MockLlm* server_;
};
MockLlm* HttpWaits::server_ = nullptr;

ClientOptions options() {
  ClientOptions o;
  o.transport.io_threads = 2;
  o.inactivity_timeout = 10s;
  return o;
}

Request get(const std::string& url) {
  Request req;
  req.method = "GET";
  req.url = url;
  return req;
}

// The caller's io_context goes away while its coroutine waits for the head
// or for the next chunk; the transfer ends afterwards on a loop thread, by
// its deadline or by the client's stop. The coroutine goes with its
// context, on the thread destroying it.
TEST_F(HttpWaits, CallerContextDestroyedWhileATransferWaits) {
  struct Case {
    const char* path;
    bool stop_client;  // else the request's deadline ends it
  };
  for (const Case c : {Case{"/hang-head", false}, Case{"/hang-head", true}, Case{"/hang-body", false},
                       Case{"/hang-body", true}}) {
    SCOPED_TRACE(std::string(c.path) + (c.stop_client ? " stopped" : " deadline"));
    auto client = std::make_unique<HttpClient>(options());
    auto io = std::make_unique<asio::io_context>();
    auto where = std::make_shared<std::atomic<std::thread::id>>();
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    Request req = get(server_->url(c.path));
    if (!c.stop_client) req.deadline = std::chrono::steady_clock::now() + 1s;
    const bool body = std::string(c.path) == "/hang-body";
    asio::co_spawn(
        *io,
        [&client, req = std::move(req), where, waiting, ended, body]() mutable -> asio::awaitable<void> {
          tarnel::testing::FrameEnd end{where};
          try {
            auto op = client->open(std::move(req));
            if (!body) waiting->store(true);
            auto resp = co_await std::move(op);
            std::optional<std::string> first = co_await resp.next_chunk();
            waiting->store(first == "first");
            co_await resp.next_chunk();
          } catch (const TransportFailure&) {
          }
          ended->store(true);
        },
        asio::detached);
    // Runs the context until the coroutine waits on the server.
    const std::size_t seen = server_->requests().size();
    for (int i = 0; i < 1000 && !(*waiting && server_->requests().size() > seen); ++i) io->run_for(10ms);
    ASSERT_TRUE(*waiting);
    ASSERT_GT(server_->requests().size(), seen);
    ASSERT_FALSE(*ended) << "the deadline came before the context went";
    io.reset();
    EXPECT_EQ(where->load(), std::this_thread::get_id());
    if (c.stop_client) {
      client->stop();
    } else {
      std::this_thread::sleep_for(1500ms);  // past the deadline: a loop thread fails the transfer
    }
    client.reset();
    EXPECT_FALSE(*ended) << "the wait ended in a context that is gone";
  }
}

// Transfers whose deadline lands around their end, and readers that cancel
// a read just as a chunk arrives, each on a private context destroyed as
// soon as its run returns: whatever thread ends a transfer, nothing of it
// touches the context afterwards (the sanitizers watch).
TEST_F(HttpWaits, EndsRacingDeadlinesAndCancelsOnPrivateContexts) {
  using namespace asio::experimental::awaitable_operators;
  HttpClient client(options());
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> offset_us(0, 4000);
  for (int i = 0; i < 150; ++i) {
    const auto at = std::chrono::microseconds(offset_us(rng));
    Request req = get(server_->url("/quick"));
    req.deadline = std::chrono::steady_clock::now() + at;
    auto io = std::make_unique<asio::io_context>();
    asio::co_spawn(
        *io,
        [&client, req = std::move(req), at]() mutable -> asio::awaitable<void> {
          try {
            auto op = client.open(std::move(req));
            auto resp = co_await std::move(op);
            asio::steady_timer cut(co_await asio::this_coro::executor, at / 2);
            auto race = resp.next_chunk() || cut.async_wait(asio::use_awaitable);
            co_await std::move(race);
          } catch (const TransportFailure&) {
          }
        },
        asio::detached);
    io->run();
    io.reset();
  }
  // The client is still sound afterwards.
  asio::io_context io;
  std::string body;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = client.open(get(server_->url("/quick")));
        auto resp = co_await std::move(op);
        body = co_await resp.read_all();
      },
      asio::detached);
  io.run();
  EXPECT_EQ(body, "abc");
}

}  // namespace
