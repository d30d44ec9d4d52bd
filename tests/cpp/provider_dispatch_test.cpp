// SchemaProvider dispatch against the mock server: events, retries,
// cancellation, deadlines, failing observers and the awaitable form.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include "osk/configuration/runtime_policy.hpp"
#include "osk/descriptor/descriptor.hpp"
#include "tarnel/llm/schema_provider.hpp"
#include "tarnel/provider/provider_errors.hpp"
#include "tests/cpp/transport/mock_llm.hpp"

namespace tarnel::llm {
namespace {

using tarnel::testing::MockLlm;
using namespace std::chrono_literals;

// Tests SchemaProvider against one MockLlm server shared by the suite, each test scripting its own
// path prefix so replies do not mix. provider loads a version-1 descriptor whose base URL points
// at that prefix and attaches the test key; request builds a one-message user prompt with a
// 32-token output cap in collect or stream mode. The tests check the event sequence, that the key
// travels only in a Bearer header, retry counting, cancellation before sending, deadlines that
// keep partial text, an observer's exception kept as the cause, and async dispatch of a truncated
// Anthropic stream.
constexpr const char* kKey = "sk-cpp-dispatch-secret-42";

// One server-sent-events record of an OpenAI-style chat chunk carrying delta as content, ended by
// the blank line.
std::string chat_chunk(const std::string& delta) {
  return "data: " + json{{"id", "c1"}, {"choices", {{{"index", 0}, {"delta", {{"content", delta}}}}}}}.dump() + "\n\n";
}

// Emits pieces chunks of "ab", then a stop chunk with usage 3 + 4 = 7, then [DONE], so
// chat_stream(4) streams "abababab"; delay_ms goes to the mock as chunk_delay_ms.
json chat_stream(int pieces, int delay_ms = 0) {
  json chunks = json::array();
  for (int i = 0; i < pieces; ++i) chunks.push_back(chat_chunk("ab"));
  chunks.push_back(R"(data: {"id":"c1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})"
                   "\n\n");
  chunks.push_back("data: [DONE]\n\n");
  return {{"status", 200}, {"headers", {{"content-type", "text/event-stream"}}}, {"chunks", chunks},
          {"chunk_delay_ms", delay_ms}};
}

// A non-streaming 200 reply with text as the assistant message and the same 7-token usage as
// chat_stream.
json chat_body(const std::string& text) {
  return {{"status", 200},
          {"body", json{{"id", "c1"},
                        {"choices", {{{"index", 0},
                                      {"message", {{"role", "assistant"}, {"content", text}}},
                                      {"finish_reason", "stop"}}}},
                        {"usage", {{"prompt_tokens", 3}, {"completion_tokens", 4}, {"total_tokens", 7}}}}
                       .dump()}};
}

class Dispatch : public ::testing::Test {
 protected:
  // One server for the whole suite; TearDownTestSuite deletes it and clears the pointer.
  static void SetUpTestSuite() { server_ = new MockLlm(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A provider whose base URL is a path of its own, so tests do not share scripts.
  SchemaProvider provider(const std::string& family, const std::string& prefix) {
    // Tests script /chat/completions under the prefix for openai.chat and /v1/messages for
    // anthropic.messages.
    const std::string source = R"({"version":1,"id":"cpp","revision":1,"family":")" + family +
                               R"(","base_url":")" + server_->url(prefix) + R"("})";
    auto loaded = osk::descriptor::load(source, nullptr);
    osk::runtime::Options options(osk::configuration::builtin_runtime_policy());
    options.api_key = support::SecretString(kKey);
    // std::get throws std::bad_variant_access when load did not return a ValidatedDescriptor,
    // which ends the test there.
    return SchemaProvider(std::get<osk::descriptor::ValidatedDescriptor>(loaded), options, {});
  }

  static ProviderRequest request(SchemaProvider& p, const std::string& model, ProviderMode mode) {
    osk::Message message;
    message.role = osk::Role::User;
    message.parts.push_back(osk::Text{"hi"});
    ProviderControls controls;
    controls.max_output_tokens = 32;
    return make_provider_request(p, model, {message}, {}, controls, mode);
  }

  static MockLlm* server_;
};
MockLlm* Dispatch::server_ = nullptr;

// A copy: callers pass temporaries whose outcome dies at the end of the call.
osk::Failure failure_of(const osk::SharedOutcome& outcome) {
  // When the outcome holds no Failure, the test is marked failed and an empty default Failure is
  // returned, so callers can still read its fields.
  static const osk::Failure none;
  const auto* f = std::get_if<osk::Failure>(outcome.get());
  if (!f) ADD_FAILURE() << "expected a failure";
  return f ? *f : none;
}

TEST_F(Dispatch, CollectAndStreamGiveTheSameCompletion) {
  server_->script("/a/chat/completions", json::array({chat_body("abababab")}));
  server_->script("/b/chat/completions", json::array({chat_stream(4)}));
  // Collect reads the whole body from /a and Stream reads chunks from /b; both must give the same
  // text, deltas, 7-token usage and event kinds, compared by their first two letters.
  for (const auto& [prefix, mode] : {std::pair{"/a", ProviderMode::Collect}, {"/b", ProviderMode::Stream}}) {
    SchemaProvider p = provider("openai.chat", prefix);
    ProviderRequest r = request(p, "gpt-4o-mini", mode);
    std::string kinds, deltas;
    r.on_event = [&](const osk::Event& e) {
      kinds += std::string(event_kind_name(e).substr(0, 2)) + " ";
      if (const auto* d = std::get_if<osk::PartDelta>(&e)) deltas += d->bytes;
    };
    osk::SharedOutcome outcome = p.invoke(std::move(r));
    ASSERT_TRUE(std::holds_alternative<osk::Completion>(*outcome)) << failure_of(outcome).error.safe_message;
    EXPECT_EQ(osk::outcome_text(*outcome), "abababab");
    EXPECT_EQ(deltas, "abababab");
    EXPECT_EQ(osk::outcome_usage(*outcome).total->value, 7u);
    EXPECT_TRUE(kinds.starts_with("Be Me Pa Pa")) << kinds;
    EXPECT_TRUE(kinds.ends_with("St Re Co ")) << kinds;
  }
  // Only requests under /a and /b are checked, since the server is shared; each must keep the key
  // out of the body and send it as a Bearer header, and exactly two such requests are expected.
  const json seen = server_->requests();
  int checked = 0;
  for (const json& req : seen) {
    const std::string path = req.at("path");
    if (!path.starts_with("/a/") && !path.starts_with("/b/")) continue;
    ++checked;
    EXPECT_EQ(req.at("body").get<std::string>().find(kKey), std::string::npos);
    bool bearer = false;
    for (const json& h : req.at("headers"))
      bearer |= h[1] == std::string("Bearer ") + kKey;
    EXPECT_TRUE(bearer);
  }
  EXPECT_EQ(checked, 2);
}

// The first reply is a 429 asking for a 20 ms wait and the second succeeds, so the Commit event's
// evidence must count 2 attempts.
TEST_F(Dispatch, RetriesHonourRetryAfterAndCountAttempts) {
  server_->script("/retry/chat/completions",
                  json::array({json{{"status", 429}, {"headers", {{"retry-after-ms", "20"}}}, {"body", "{}"}},
                               chat_body("ok")}));
  SchemaProvider p = provider("openai.chat", "/retry");
  ProviderRequest r = request(p, "gpt-4o-mini", ProviderMode::Collect);
  r.retry = osk::runtime::RetryPolicy{true, false, 3, 1ms, 50ms};
  std::string evidence;
  r.on_event = [&](const osk::Event& e) {
    if (const auto* c = std::get_if<osk::Commit>(&e)) evidence = c->evidence;
  };
  osk::SharedOutcome outcome = p.invoke(std::move(r));
  EXPECT_EQ(osk::outcome_text(*outcome), "ok");
  EXPECT_EQ(json::parse(evidence).at("attempts"), 2);
}

TEST_F(Dispatch, CancelAndDeadline) {
  // 200 chunks 20 ms apart take about 4 s, far past the 300 ms deadline set below.
  server_->script("/slow/chat/completions", json::array({chat_stream(200, 20)}));
  SchemaProvider p = provider("openai.chat", "/slow");

  // Cancelled before sending: nothing leaves.
  const std::size_t before = server_->requests().size();
  ProviderRequest cancelled = request(p, "gpt-4o-mini", ProviderMode::Stream);
  // The token is cancelled before invoke, so the failure must be Cancelled with NotSent and the
  // server's request count must not grow.
  cancelled.cancel_token = std::make_shared<graph::CancelToken>();
  cancelled.cancel_token->cancel();
  const osk::Error c = failure_of(p.invoke(std::move(cancelled))).error;
  EXPECT_EQ(c.kind, osk::ErrorKind::Cancelled);
  EXPECT_EQ(c.retry_safety, osk::RetrySafety::NotSent);
  EXPECT_EQ(server_->requests().size(), before);

  // The deadline cuts a slow stream and keeps what arrived.
  ProviderRequest late = request(p, "gpt-4o-mini", ProviderMode::Stream);
  // Some 20 ms chunks arrive within 300 ms, so the DeadlineExceeded failure still carries
  // non-empty text.
  late.deadline = std::chrono::steady_clock::now() + 300ms;
  osk::SharedOutcome outcome = p.invoke(std::move(late));
  EXPECT_EQ(failure_of(outcome).error.kind, osk::ErrorKind::DeadlineExceeded);
  EXPECT_FALSE(osk::outcome_text(*outcome).empty());
}

struct ObserverBoom : std::runtime_error {
  ObserverBoom() : std::runtime_error("boom") {}
};

// The observer throws on the first PartDelta and records the address of the object it throws. The
// test expects a ProviderObserverError of kind Cancelled whose outcome holds the one "ab" delta
// received and whose cause is that same object.
TEST_F(Dispatch, ThrowingObserverIsTheCause) {
  server_->script("/boom/chat/completions", json::array({chat_stream(50, 10)}));
  SchemaProvider p = provider("openai.chat", "/boom");
  ProviderRequest r = request(p, "gpt-4o-mini", ProviderMode::Stream);
  const ObserverBoom* thrown = nullptr;
  r.on_event = [&](const osk::Event& e) {
    if (!std::holds_alternative<osk::PartDelta>(e)) return;
    auto error = std::make_exception_ptr(ObserverBoom());
    try {
      std::rethrow_exception(error);
    } catch (const ObserverBoom& b) {
      thrown = &b;
    }
    std::rethrow_exception(error);
  };
  try {
    p.invoke(std::move(r));
    FAIL() << "no ProviderObserverError";
  } catch (const ProviderObserverError& e) {
    EXPECT_EQ(e.error_kind(), osk::ErrorKind::Cancelled);
    EXPECT_EQ(osk::outcome_text(*e.outcome()), "ab");
    try {
      std::rethrow_exception(e.cause());
    } catch (const ObserverBoom& b) {
      EXPECT_EQ(&b, thrown);
    }
  }
}

TEST_F(Dispatch, AnthropicCutStreamIsTruncatedAndAsyncDispatchWorks) {
  // Anthropic events up to a single text delta "part" and no stop event; the script also sets
  // truncate.
  const std::string start =
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"m1\",\"type\":\"message\","
      "\"role\":\"assistant\",\"content\":[],\"usage\":{\"input_tokens\":3,\"output_tokens\":1}}}\n\n"
      "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,"
      "\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
      "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,"
      "\"delta\":{\"type\":\"text_delta\",\"text\":\"part\"}}\n\n";
  server_->script("/cut/v1/messages",
                  json::array({json{{"status", 200}, {"chunks", {start}}, {"truncate", true}}}));
  SchemaProvider p = provider("anthropic.messages", "/cut");

  asio::io_context io;
  osk::SharedOutcome outcome;
  // The coroutine awaits dispatch_async on a prepared request and stores the outcome; io.run
  // returns once it ends, and the outcome must be a Truncated failure that keeps "part".
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto op = Provider::dispatch_async(p.prepare(request(p, "claude-sonnet-4-5", ProviderMode::Stream)));
        outcome = co_await std::move(op);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(outcome);
  EXPECT_EQ(failure_of(outcome).error.kind, osk::ErrorKind::Truncated);
  EXPECT_EQ(osk::outcome_text(*outcome), "part");
}

}  // namespace
}  // namespace tarnel::llm
