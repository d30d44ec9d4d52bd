/*
 * Tests an HTTP client against a scripted mock server. Each test scripts the responses for a path,
 * then opens a request and reads it in a coroutine on an io_context. It checks the status, head,
 * body chunks, and the failure kind and safety class. The Http fixture shares one server across
 * its tests, and the server's requests() log shows what went on the wire. The option, TLS and
 * HTTP/2 tests start their own servers. The helpers exchange, post and quick_options give most
 * tests the same open-await-read path.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/executor_work_guard.hpp>
#include <atomic>
#include <curl/curl.h>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "osk/transport/http.hpp"
#include "osk/transport/sse.hpp"
#include "tests/cpp/transport/mock_llm.hpp"

using namespace osk::transport;
using tarnel::json;
using tarnel::testing::MockLlm;
using namespace std::chrono_literals;

namespace {

// Everything one exchange produced. status stays 0 and head stays default when the failure came
// before a head; chunks keeps the boundaries as delivered, while body joins them.
struct Result {
  long status = 0;
  std::string body;
  std::vector<std::string> chunks;
  ResponseHead head;
  std::optional<TransportFailure> error;
};

// Runs one exchange to its end on a private io_context; failures are caught
// into the result so tests can look at what arrived before them.
Result exchange(HttpClient& client, Request req, std::function<asio::awaitable<void>()> between_chunks = {}) {
  asio::io_context io;
  Result r;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          // open and the await of its result are separate steps: the request is handed over first,
          // and the response with its head is only available after the co_await.
          auto op = client.open(std::move(req));
          auto resp = co_await std::move(op);
          r.status = resp.status();
          r.head = resp.head();
          for (;;) {
            // An empty optional marks the end of the body. A failure mid-body throws instead, so
            // the chunks read before it stay recorded in r.
            std::optional<std::string> chunk = co_await resp.next_chunk();
            if (!chunk) break;
            r.chunks.push_back(*chunk);
            r.body += *chunk;
            // The hook runs after every chunk so tests can make the reader slow; the inactivity
            // and backpressure tests depend on that pause happening between reads.
            if (between_chunks) {
              auto pause = between_chunks();
              co_await std::move(pause);
            }
          }
        } catch (const TransportFailure& f) {
          r.error = f;
        }
      },
      asio::detached);
  // run returns once the coroutine has finished. The coroutine resumes on this context, so r is
  // only written on this thread before it is returned.
  io.run();
  return r;
}

// Leaves method at the Request default; the first test sees it arrive as POST.
Request post(const std::string& url, std::string body = "{}") {
  Request req;
  req.url = url;
  req.body = std::move(body);
  req.headers.push_back({"Content-Type", "application/json"});
  return req;
}

// The 10 s inactivity timeout is long enough that only the tests that lower it see inactivity
// failures.
ClientOptions quick_options() {
  ClientOptions o;
  o.transport.io_threads = 2;
  o.inactivity_timeout = 10s;
  return o;
}

// The server is created once per suite and shared by every test in it. Scripts are keyed by path,
// so each test scripts its own paths. requests() accumulates across tests, so checks either search
// by path or compare against a count taken earlier.
class Http : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new MockLlm(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  MockLlm& server() { return *server_; }
  static MockLlm* server_;
};
MockLlm* Http::server_ = nullptr;

TEST_F(Http, JsonResponseAndWhatTheServerSaw) {
  server().script("/json", json::array({{{"status", 200},
                                          {"headers", {{"Content-Type", "application/json"}, {"X-Request-Id", "r1"}}},
                                          {"body", R"({"ok":true})"}}}));
  HttpClient client(quick_options());
  auto req = post(server().url("/json"), R"({"model":"m"})");
  // Credentials travel apart from ordinary headers, yet the server must still receive the value as
  // a plain Authorization header.
  req.credentials.push_back({"Authorization", tarnel::support::SecretString("Bearer sk-test-abc")});
  req.headers.push_back({"X-Client", "tests"});
  auto r = exchange(client, std::move(req));
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_EQ(r.head.header("content-type"), "application/json");
  EXPECT_EQ(r.head.header("x-request-id"), "r1");
  // The mock answers over HTTP/1.1, and the head reports the version without the "HTTP/" prefix.
  EXPECT_EQ(r.head.version, "1.1");

  // exchange has fully finished by now, so the last logged request is this one.
  auto seen = server().requests().back();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["path"], "/json");
  EXPECT_EQ(seen["body"], R"({"model":"m"})");
  std::map<std::string, std::string> headers;
  // The server logs headers as [name, value] pairs; the map keeps the last value for a repeated
  // name.
  for (auto& h : seen["headers"]) headers[h[0].get<std::string>()] = h[1].get<std::string>();
  EXPECT_EQ(headers["Authorization"], "Bearer sk-test-abc");
  EXPECT_EQ(headers["X-Client"], "tests");
  // The client must not add an Expect header to the POST.
  EXPECT_EQ(headers.count("Expect"), 0u);
}

TEST_F(Http, ErrorStatusesArriveAsHeadsWithTheirBodies) {
  struct C { int status; const char* header; const char* lower; const char* value; };
  // Each header is sent in mixed case and read back in lower case, so header() must match names
  // regardless of the case they arrived in.
  const C table[] = {{401, "WWW-Authenticate", "www-authenticate", "Bearer"},
                     {429, "Retry-After", "retry-after", "7"},
                     {503, "Retry-After-Ms", "retry-after-ms", "250"},
                     {302, "Location", "location", "/elsewhere"}};  // never followed
  HttpClient client(quick_options());
  for (const auto& c : table) {
    std::string path = "/status" + std::to_string(c.status);
    server().script(path, json::array({{{"status", c.status}, {"headers", {{c.header, c.value}}},
                                         {"body", R"({"error":{"message":"nope"}})"}}}));
    auto r = exchange(client, post(server().url(path)));
    // A non-2xx status is an ordinary response with a head and a body, not a TransportFailure.
    ASSERT_FALSE(r.error) << r.error->what();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.head.header(c.lower), c.value);
    EXPECT_EQ(r.body, R"({"error":{"message":"nope"}})");
  }
  // The 302 carries a Location, but no request for that path may appear in the server's log.
  for (auto& seen : server().requests()) EXPECT_NE(seen["path"], "/elsewhere");
}

TEST_F(Http, ChunkedEventStreamFeedsTheParser) {
  // Chunk boundaries fall inside lines and inside a UTF-8 sequence.
  // (Raw byte lists, since a JSON string cannot carry half a character.)
  json chunks = json::array();
  // The first chunk ends after the lead byte of a two-byte sequence and the second starts with its
  // continuation byte. The third chunk ends in the middle of the "data" field name.
  for (std::string c : {"data: {\"t\":\"h\xC3", "\xA9\"}\n", "\ndata: {\"t\":\"2\"}\n\nda", "ta: [DONE]\n\n"})
    chunks.push_back(json(std::vector<unsigned char>(c.begin(), c.end())));
  server().script("/sse", json::array({{{"headers", {{"Content-Type", "text/event-stream"}}},
                                        {"chunks", chunks},
                                        {"chunk_delay_ms", 20}}}));
  HttpClient client(quick_options());
  auto r = exchange(client, post(server().url("/sse")));
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_GE(r.chunks.size(), 2u);
  // The predicate marks the "[DONE]" event as the stream's end. That event is still delivered,
  // which is why three events are expected.
  SseParser parser({}, [](const SseEvent& e) { return e.data == "[DONE]"; });
  std::vector<SseEvent> events;
  for (const auto& c : r.chunks) EXPECT_EQ(parser.feed(c, events), SseStatus::Ok);
  // The stream ends on a blank line, so no partial event remains when finish is called.
  EXPECT_EQ(parser.finish(), SseStatus::Ok);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].data, "{\"t\":\"h\xC3\xA9\"}");
  EXPECT_EQ(events[1].data, R"({"t":"2"})");
}

// Safety says how far the exchange got. NotSent means nothing reached the server. PossiblyAccepted
// means the request went out but no head came back. OutputObserved means body bytes were
// delivered. RejectedBeforeOutput means an error head came with nothing delivered.
TEST_F(Http, FailuresAreClassified) {
  struct C {
    const char* name;
    json response;
    std::function<void(Request&)> tweak;
    FailureKind kind;
    Safety safety;
    std::string body_before_failure;
  };
  // Body cap example: two 10-byte chunks against a 15-byte cap deliver the first chunk, because 10
  // ≤ 15, and fail on the second, because 20 > 15. The error-body cap of 10 against a 100-byte 500
  // body delivers nothing. The deadlines of 300 ms and 800 ms fall inside the 3000 ms head delay
  // and the 5000 ms chunk gap.
  const std::vector<C> table = {
      {"cut chunked stream", {{"chunks", {"data: a\n\n", "data: b"}}, {"truncate", true}}, {},
       FailureKind::Transport, Safety::OutputObserved, "data: a\n\ndata: b"},
      {"cut sized body", {{"body", "{\"partial\":"}, {"truncate", true}}, {},
       FailureKind::Transport, Safety::OutputObserved, "{\"partial\":"},
      {"connection closed before a head", {{"close", true}}, {},
       FailureKind::Transport, Safety::PossiblyAccepted, ""},
      {"body cap", {{"chunks", {"0123456789", "0123456789"}}},
       [](Request& r) { r.max_body_bytes = 15; }, FailureKind::ResourceLimit, Safety::OutputObserved, "0123456789"},
      {"error body cap", {{"status", 500}, {"body", std::string(100, 'x')}},
       [](Request& r) { r.max_error_body_bytes = 10; }, FailureKind::ResourceLimit, Safety::RejectedBeforeOutput, ""},
      {"head cap", {{"headers", {{"X-Big", std::string(70000, 'h')}}}, {"body", "x"}}, {},
       FailureKind::ResourceLimit, Safety::PossiblyAccepted, ""},
      {"deadline while waiting for the head", {{"delay_ms", 3000}, {"body", "late"}},
       [](Request& r) { r.deadline = std::chrono::steady_clock::now() + 300ms; },
       FailureKind::DeadlineExceeded, Safety::PossiblyAccepted, ""},
      {"deadline during the body", {{"chunks", {"a", "b"}}, {"chunk_delay_ms", 5000}},
       [](Request& r) { r.deadline = std::chrono::steady_clock::now() + 800ms; },
       FailureKind::DeadlineExceeded, Safety::OutputObserved, "a"},
  };
  HttpClient client(quick_options());
  int n = 0;
  for (const auto& c : table) {
    // A fresh path for each case, since scripts are per path on the shared server.
    std::string path = "/fail" + std::to_string(n++);
    server().script(path, json::array({c.response}));
    auto req = post(server().url(path));
    if (c.tweak) c.tweak(req);
    auto r = exchange(client, std::move(req));
    // ASSERT inside the loop stops the whole test at the first case that did not fail.
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->kind(), c.kind) << c.name << ": " << r.error->what();
    EXPECT_EQ(r.error->safety(), c.safety) << c.name << ": " << r.error->what();
    EXPECT_EQ(r.body, c.body_before_failure) << c.name;
  }
}

// The first client expects DeadlineExceeded: 400 ms of silence falls inside the 3000 ms gap after
// "a". The second client uses the same timeout, but each 600 ms pause happens in the reader, not
// on the wire.
TEST_F(Http, InactivityEndsASilentStreamButNotAPausedReader) {
  auto opts = quick_options();
  opts.inactivity_timeout = 400ms;
  HttpClient client(opts);
  server().script("/silent", json::array({{{"chunks", {"a", "b"}}, {"chunk_delay_ms", 3000}}}));
  auto r = exchange(client, post(server().url("/silent")));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), FailureKind::DeadlineExceeded);
  EXPECT_EQ(r.body, "a");

  // A reader slower than the timeout does not count as server silence.
  opts.queued_body_chunks = 1;
  HttpClient slow_client(opts);
  server().script("/fast", json::array({{{"chunks", json::array({"a", "b", "c", "d"})}}}));
  auto slow = exchange(slow_client, post(server().url("/fast")), []() -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, 600ms);
    co_await t.async_wait(asio::use_awaitable);
  });
  ASSERT_FALSE(slow.error) << slow.error->what();
  EXPECT_EQ(slow.body, "abcd");
}

// 200 chunks, each "chunk-N" plus 1000 copies of one letter plus ";". Chunk 0 is 7 + 1000 + 1 =
// 1008 bytes, so the 4096-byte and two-chunk queue limits keep throttling the transfer.
TEST_F(Http, BackpressureKeepsEveryByteInOrder) {
  json chunks = json::array();
  std::string want;
  for (int i = 0; i < 200; ++i) {
    std::string c = "chunk-" + std::to_string(i) + std::string(1000, static_cast<char>('a' + i % 26)) + ";";
    chunks.push_back(c);
    want += c;
  }
  server().script("/many", json::array({{{"chunks", chunks}}}));
  auto opts = quick_options();
  opts.queued_body_chunks = 2;
  opts.queued_body_bytes = 4096;
  HttpClient client(opts);
  int reads = 0;
  auto r = exchange(client, post(server().url("/many")), [&]() -> asio::awaitable<void> {
    // A 5 ms pause on every 20th read makes the queue fill and drain repeatedly; the joined body
    // must still equal want byte for byte.
    if (++reads % 20 == 0) {
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
  });
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_EQ(r.body, want);
}

// Each case must be rejected before any connection is made. The error text must not echo the
// credential or the injected header value.
TEST_F(Http, RefusedBeforeSending) {
  struct C {
    const char* name;
    std::function<void(Request&)> tweak;
    FailureKind kind;
  };
  const std::vector<C> table = {
      {"ftp", [](Request& r) { r.url = "ftp://127.0.0.1/x"; }, FailureKind::InvalidRequest},
      {"relative", [](Request& r) { r.url = "/v1/chat"; }, FailureKind::InvalidRequest},
      {"user info", [](Request& r) { r.url = "http://user:pw@127.0.0.1:1/x"; }, FailureKind::InvalidRequest},
      {"header injection", [](Request& r) { r.headers.push_back({"X-A", "v\r\nX-Injected: 1"}); }, FailureKind::InvalidRequest},
      {"bad header name", [](Request& r) { r.headers.push_back({"X A", "v"}); }, FailureKind::InvalidRequest},
      {"credential injection",
       [](Request& r) { r.credentials.push_back({"Authorization", tarnel::support::SecretString("sk-secret\nX: 1")}); },
       FailureKind::InvalidRequest},
      {"bad method", [](Request& r) { r.method = "PO ST"; }, FailureKind::InvalidRequest},
      {"deadline already passed", [](Request& r) { r.deadline = std::chrono::steady_clock::now() - 1ms; },
       FailureKind::DeadlineExceeded},
      {"cancelled already", [](Request& r) { r.cancel = [](std::function<void()> abort) { abort(); return std::function<void()>(); }; },
       FailureKind::Cancelled},
  };
  HttpClient client(quick_options());
  server().script("/never", json::array({{{"body", "x"}}}));
  // The count is taken before the loop; an unchanged count afterwards shows that no case reached
  // the server.
  auto before = server().requests().size();
  for (const auto& c : table) {
    auto req = post(server().url("/never"));
    c.tweak(req);
    auto r = exchange(client, std::move(req));
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->kind(), c.kind) << c.name << ": " << r.error->what();
    EXPECT_EQ(r.error->safety(), Safety::NotSent) << c.name;
    EXPECT_EQ(std::string(r.error->what()).find("sk-secret"), std::string::npos) << c.name;
    EXPECT_EQ(std::string(r.error->what()).find("v\r\n"), std::string::npos) << c.name;
  }
  EXPECT_EQ(server().requests().size(), before);  // nothing reached the server
}

TEST_F(Http, ConnectionRefusedIsNotSent) {
  int port;
  {
    // A port that was just free: nothing listens there any more.
    MockLlm gone;
    port = gone.port;
  }
  HttpClient client(quick_options());
  auto req = post("http://127.0.0.1:" + std::to_string(port) + "/x");
  req.credentials.push_back({"Authorization", tarnel::support::SecretString("Bearer sk-never-printed")});
  auto r = exchange(client, std::move(req));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), FailureKind::Transport);
  // A refused connection never carried the request, so it counts as NotSent even though it is a
  // Transport failure.
  EXPECT_EQ(r.error->safety(), Safety::NotSent);
  EXPECT_EQ(std::string(r.error->what()).find("sk-never-printed"), std::string::npos);
}

TEST_F(Http, CancellationAbortsAtOnce) {
  HttpClient client(quick_options());
  server().script("/slow", json::array({{{"delay_ms", 20000}, {"body", "late"}}}));
  server().script("/slow-body", json::array({{{"chunks", {"first", "second"}}, {"chunk_delay_ms", 20000}}}));

  // Through the registration hook, from another thread, while waiting for the head.
  std::atomic<bool> registered{false}, unregistered{false};
  std::function<void()> abort_fn;
  std::mutex mu;
  auto req = post(server().url("/slow"));
  // The client passes an abort function to the hook and later calls the returned function to
  // unregister, which sets unregistered. The mutex orders the store of abort_fn against the
  // canceller's call on its own thread.
  req.cancel = [&](std::function<void()> abort) {
    std::lock_guard lk(mu);
    abort_fn = std::move(abort);
    registered = true;
    return std::function<void()>([&] { unregistered = true; });
  };
  std::thread canceller([&] {
    while (!registered) std::this_thread::sleep_for(1ms);
    // Waiting 200 ms lets the request reach the server, which holds the head for 20 s. That is why
    // the expected safety is PossiblyAccepted rather than NotSent.
    std::this_thread::sleep_for(200ms);
    std::lock_guard lk(mu);
    abort_fn();
  });
  auto r = exchange(client, std::move(req));
  canceller.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), FailureKind::Cancelled);
  EXPECT_EQ(r.error->safety(), Safety::PossiblyAccepted);
  EXPECT_TRUE(unregistered);

  // Through the awaiting coroutine's cancellation slot, mid-body.
  using namespace asio::experimental::awaitable_operators;
  asio::io_context io;
  std::string got;
  std::optional<TransportFailure> failure;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = client.open(post(server().url("/slow-body")));
        auto resp = co_await std::move(op);
        std::optional<std::string> first = co_await resp.next_chunk();
        got = first.value_or("");
        asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
        try {
          // The || operator cancels whichever side is still pending once the other completes. The
          // timer finishes first, so the pending read is cancelled through its cancellation slot.
          auto which = co_await (resp.next_chunk() || timer.async_wait(asio::use_awaitable));
          EXPECT_EQ(which.index(), 1u);  // the timer won; the read was cancelled
          // Either the race or this read must surface a TransportFailure of kind Cancelled; a
          // cancelled read does not resume the stream.
          co_await resp.next_chunk();
        } catch (const TransportFailure& f) {
          failure = f;
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(got, "first");
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->kind(), FailureKind::Cancelled);

  // The client is still healthy afterwards.
  server().script("/after", json::array({{{"body", "fine"}}}));
  EXPECT_EQ(exchange(client, post(server().url("/after"))).body, "fine");
}

// Fifty SSE streams of ten events each, with a per-host limit of 8 connections. ok is atomic and
// failures is locked because the coroutines run on three threads.
TEST_F(Http, ManyConcurrentStreams) {
  json chunks = json::array();
  for (int i = 0; i < 10; ++i) chunks.push_back("data: " + std::to_string(i) + "\n\n");
  server().script("/stream", json::array({{{"chunks", chunks}, {"chunk_delay_ms", 5}, {"repeat", true}}}));
  auto opts = quick_options();
  opts.transport.max_host_connections = 8;
  HttpClient client(opts);
  asio::io_context io;
  // The streams finish on the driver threads below, several at once.
  std::atomic<int> ok{0};
  std::mutex mu;
  std::vector<std::string> failures;
  for (int i = 0; i < 50; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto op = client.open(post(server().url("/stream")));
          auto resp = co_await std::move(op);
          auto reading = resp.read_all();
          auto body = co_await std::move(reading);
          SseParser parser;
          std::vector<SseEvent> events;
          parser.feed(body, events);
          // A stream succeeds only with status 200, all ten events, and "9" as the last event's
          // data.
          if (resp.status() == 200 && events.size() == 10 && events[9].data == "9") {
            ++ok;
          } else {
            std::lock_guard lock(mu);
            failures.push_back("status " + std::to_string(resp.status()) + ", body " + body);
          }
        },
        [&](std::exception_ptr e) {
          if (!e) return;
          std::lock_guard lock(mu);
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            failures.push_back(x.what());
          }
        });
  }
  // Several driver threads, as a worker pool would run dispatches.
  std::vector<std::thread> drivers;
  for (int i = 0; i < 3; ++i) drivers.emplace_back([&] { io.run(); });
  for (auto& t : drivers) t.join();
  EXPECT_EQ(ok, 50);
  for (const auto& f : failures) ADD_FAILURE() << f;
  std::set<int> peers;
  for (auto& seen : server().requests())
    if (seen["path"] == "/stream") peers.insert(seen["peer"].get<int>());
  // Each distinct peer value seen by the server for /stream stands for one connection, so at most
  // 8 may appear.
  EXPECT_LE(peers.size(), 8u);  // the per-host connection limit held
}

// A stream waiting for its head holds its HTTP/1.1 connection; a second
// request to the same cleartext origin takes another connection instead of
// waiting to learn whether the first one could be shared.
TEST_F(Http, SecondRequestBesideAnOpenStreamDoesNotWait) {
  server().script("/held", json::array({{{"delay_ms", 20000},
                                         {"headers", {{"Content-Type", "text/event-stream"}}},
                                         {"chunks", {"data: a\n\n"}}}}));
  server().script("/beside", json::array({{{"body", "beside"}}}));
  auto opts = quick_options();
  opts.inactivity_timeout = 60s;  // the held stream must stay open, not time out
  HttpClient client(opts);
  asio::io_context io;
  // The work guard keeps run from returning while the main thread is between the two spawns.
  auto work = asio::make_work_guard(io);
  std::thread driver([&] { io.run(); });

  std::atomic<bool> held_answered{false};
  asio::cancellation_signal stop_held;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          auto op = client.open(post(server().url("/held")));
          auto resp = co_await std::move(op);
          // Set once the held request has a head; the server delays that head by 20 s.
          held_answered = true;
          co_await resp.read_all();
        } catch (const TransportFailure&) {
        }
      },
      asio::bind_cancellation_slot(stop_held.slot(), asio::detached));
  // On the wire once the server saw it; its connection is now in use.
  auto seen_held = [&] {
    for (auto& seen : server().requests())
      if (seen["path"] == "/held") return true;
    return false;
  };
  while (!seen_held()) std::this_thread::sleep_for(10ms);

  std::promise<Result> beside;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Result r;
        try {
          auto op = client.open(post(server().url("/beside")));
          auto resp = co_await std::move(op);
          r.body = co_await resp.read_all();
        } catch (const TransportFailure& f) {
          r.error = f;
        }
        // Had it waited for the held stream's connection, that stream would
        // have been answered first.
        r.status = held_answered ? 0 : 200;
        beside.set_value(std::move(r));
      },
      asio::detached);
  // Blocks the main thread while the driver thread runs both coroutines.
  Result r = beside.get_future().get();
  // The cancellation is emitted from inside io, on the driver thread where the held coroutine
  // runs, not from the main thread.
  asio::post(io, [&] { stop_held.emit(asio::cancellation_type::all); });
  // With the guard released, run returns once the cancelled held coroutine has ended.
  work.reset();
  driver.join();
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_EQ(r.body, "beside");
  EXPECT_EQ(r.status, 200) << "the second request waited for the held stream";
}

TEST_F(Http, LoopbackAndPinnedHostsNeverUseAProxy) {
  // A proxy that does not exist: any request routed through it fails.
  struct ProxyEnv {
    // The variables point at port 9 on loopback, where no proxy listens, so any request routed
    // through them fails. The destructor unsets them even when an assertion returns early.
    ProxyEnv() {
      for (const char* v : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) setenv(v, "http://127.0.0.1:9", 1);
    }
    ~ProxyEnv() {
      for (const char* v : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY"}) unsetenv(v);
    }
  } env;
  server().script("/direct", json::array({{{"body", "direct"}, {"repeat", true}}}));
  HttpClient client(quick_options());
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto r = exchange(client, post("http://" + host + ":" + std::to_string(server().port) + "/direct"));
    ASSERT_FALSE(r.error) << host << ": " << r.error->what();
    EXPECT_EQ(r.body, "direct");
  }
  auto opts = quick_options();
  // The resolver pins a name that does not otherwise resolve to loopback. The pinned host must
  // bypass the proxy variables as well.
  opts.transport.resolve = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
  HttpClient pinned(opts);
  auto r = exchange(pinned, post("http://model.tarnel.test:" + std::to_string(server().port) + "/direct"));
  ASSERT_FALSE(r.error) << r.error->what();
  EXPECT_EQ(r.body, "direct");
}

TEST_F(Http, StopFailsInFlightAndLaterRequests) {
  HttpClient client(quick_options());
  server().script("/hang", json::array({{{"delay_ms", 20000}, {"body", "x"}}}));
  // stop is called from another thread while the request waits for its 20 s delayed head.
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    client.stop();
  });
  auto r = exchange(client, post(server().url("/hang")));
  stopper.join();
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), FailureKind::Cancelled);
  auto later = exchange(client, post(server().url("/hang")));
  ASSERT_TRUE(later.error);
  // After stop, a new request is refused without sending anything.
  EXPECT_EQ(later.error->safety(), Safety::NotSent);
}

TEST(HttpOptions, RefusedSettingsAndHttp3) {
  ClientOptions bad;
  // The value 7 matches no HttpVersion enumerator used here, and the constructor must reject it,
  // as it rejects zero io threads.
  bad.http_version = static_cast<HttpVersion>(7);
  EXPECT_THROW(HttpClient{bad}, std::invalid_argument);
  ClientOptions no_threads;
  no_threads.transport.io_threads = 0;
  EXPECT_THROW(HttpClient{no_threads}, std::invalid_argument);

  const auto* info = curl_version_info(CURLVERSION_NOW);
  // The remaining checks apply only to a libcurl built without HTTP/3. There, Http3Only must fail
  // as Unsupported before any connection to port 1.
  if (info->features & CURL_VERSION_HTTP3) GTEST_SKIP() << "this libcurl speaks HTTP/3";
  ClientOptions h3;
  h3.http_version = HttpVersion::Http3Only;
  HttpClient client(h3);
  auto r = exchange(client, post("https://127.0.0.1:1/x"));
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->kind(), FailureKind::Unsupported);
  EXPECT_EQ(r.error->safety(), Safety::NotSent);
}

TEST(HttpTls, MadeUpHostThroughTheResolverAndTheTestCa) {
  MockLlm tls(true);
  tls.script("/v1/chat", json::array({{{"body", "secure"}, {"repeat", true}}}));
  std::atomic<int> lookups{0};
  // Builds options with the given CA file and resolver on top of the quick defaults.
  auto with = [&](std::string ca_file, Resolver resolve) {
    ClientOptions o = quick_options();
    o.ca_file = std::move(ca_file);
    o.transport.resolve = std::move(resolve);
    return o;
  };
  // Counts lookups and checks that the resolver is asked for the TLS server's own host name.
  auto loopback = [&](const std::string& host) {
    ++lookups;
    EXPECT_EQ(host, tls.host);
    return std::vector<std::string>{"127.0.0.1"};
  };
  {
    HttpClient client(with(tls.ca_file, loopback));
    for (int i = 0; i < 3; ++i) {
      auto r = exchange(client, post(tls.url("/v1/chat")));
      ASSERT_FALSE(r.error) << r.error->what();
      EXPECT_EQ(r.body, "secure");
    }
    // Three exchanges on one client with a single lookup show that the resolved address is reused.
    EXPECT_EQ(lookups, 1);  // cached for the TTL
  }
  struct C {
    const char* name;
    std::string ca_file;
    Resolver resolve;
  };
  // Each case must fail as a Transport failure before sending. Causes: an empty ca_file falls back
  // to a trust store without the test CA; the resolver returns a name or nothing, or throws; or
  // the CA file is missing.
  const std::vector<C> refused = {
      {"system trust store does not know the test CA", "", loopback},
      {"resolver gave a name", tls.ca_file, [](const std::string&) { return std::vector<std::string>{"localhost"}; }},
      {"resolver gave nothing", tls.ca_file, [](const std::string&) { return std::vector<std::string>{}; }},
      {"resolver threw", tls.ca_file,
       [](const std::string&) -> std::vector<std::string> { throw std::runtime_error("lookup broke"); }},
      {"missing CA file", "/nonexistent/ca.pem", loopback},
  };
  for (const auto& c : refused) {
    HttpClient client(with(c.ca_file, c.resolve));
    auto r = exchange(client, post(tls.url("/v1/chat")));
    ASSERT_TRUE(r.error) << c.name;
    EXPECT_EQ(r.error->kind(), FailureKind::Transport) << c.name << ": " << r.error->what();
    EXPECT_EQ(r.error->safety(), Safety::NotSent) << c.name << ": " << r.error->what();
  }
}

TEST(Http2, PriorKnowledgeAndAlpnCarryStreamsBackpressureAndResets) {
  struct Mode {
    const char* name;
    bool tls;
    HttpVersion version;
  };
  // The same checks run over cleartext HTTP/2 with prior knowledge and over TLS, where Auto must
  // negotiate h2.
  for (const Mode& m : {Mode{"h2c prior knowledge", false, HttpVersion::Http2PriorKnowledge},
                        Mode{"h2 by ALPN", true, HttpVersion::Auto}}) {
    SCOPED_TRACE(m.name);
    MockLlm h2(m.tls, true);
    auto opts = quick_options();
    opts.http_version = m.version;
    opts.queued_body_chunks = 1;
    if (m.tls) {
      opts.ca_file = h2.ca_file;
      opts.transport.resolve = [](const std::string&) { return std::vector<std::string>{"127.0.0.1"}; };
    }
    HttpClient client(opts);

    json chunks = json::array();
    std::string want;
    // Sixty chunks of about 2000 bytes. With queued_body_chunks at 1 and a 1 ms sleep per read,
    // each of the eight streams is paused repeatedly on the shared connection.
    for (int i = 0; i < 60; ++i) {
      std::string c = "data: " + std::to_string(i) + std::string(2000, 'z') + "\n\n";
      chunks.push_back(c);
      want += c;
    }
    h2.script("/stream", json::array({{{"headers", {{"Content-Type", "text/event-stream"}}}, {"chunks", chunks}, {"repeat", true}}}));
    h2.script("/cut", json::array({{{"chunks", {"partial"}}, {"truncate", true}}}));
    h2.script("/hang", json::array({{{"chunks", {"first", "never"}}, {"chunk_delay_ms", 20000}}}));

    // Several streams at once on the multiplexed connection, read slowly
    // enough that each one is paused by its full queue.
    asio::io_context io;
    int ok = 0;
    for (int i = 0; i < 8; ++i) {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            auto op = client.open(post(h2.url("/stream")));
            auto resp = co_await std::move(op);
            // The head reports HTTP/2 as version "2".
            EXPECT_EQ(resp.head().version, "2");
            std::string body;
            for (;;) {
              std::optional<std::string> c = co_await resp.next_chunk();
              if (!c) break;
              body += *c;
              asio::steady_timer t(co_await asio::this_coro::executor, 1ms);
              co_await t.async_wait(asio::use_awaitable);
            }
            if (body == want) ++ok;
          },
          asio::detached);
    }
    io.run();
    EXPECT_EQ(ok, 8);

    auto cut = exchange(client, post(h2.url("/cut")));
    ASSERT_TRUE(cut.error);
    EXPECT_EQ(cut.error->kind(), FailureKind::Transport) << cut.error->what();
    // libcurl may drop the bytes that arrived together with the reset.
    EXPECT_EQ(std::string("partial").substr(0, cut.body.size()), cut.body);

    // Cancelling one stream leaves the connection usable for the next.
    auto hung = exchange(client, post(h2.url("/hang")), [&]() -> asio::awaitable<void> {
      // Throwing from the hook abandons the response after "first"; exchange records it as the
      // error. The connection must then still carry the /stream request that follows.
      throw TransportFailure(FailureKind::Cancelled, Safety::OutputObserved, "stop reading");
      // The co_return makes the lambda a coroutine, so the throw happens when the hook is awaited,
      // after the first chunk.
      co_return;
    });
    ASSERT_TRUE(hung.error);
    EXPECT_EQ(hung.body, "first");
    auto again = exchange(client, post(h2.url("/stream")));
    ASSERT_FALSE(again.error) << again.error->what();
    EXPECT_EQ(again.body, want);
  }
}

}  // namespace
