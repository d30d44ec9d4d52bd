#include "exchange.hpp"

#include <algorithm>
#include <cctype>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "codec.hpp"
#include "osk/runtime/http_errors.hpp"
#include "osk/transport/jsonrpc.hpp"
#include "osk/transport/sse.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::a2a::detail {
namespace {

namespace tr = osk::transport;
using tarnel::json;

// Where the transport leaves the function that aborts its exchange. The
// transfer keeps the registration, and so this slot, and may outlive the
// call: the slot holds nothing of the caller's io_context. The abort function
// arrives from any thread, so it is kept under a mutex and called outside it.
class AbortSlot {
 public:
  tr::CancelRegistration registration(std::shared_ptr<AbortSlot> self) {
    return [self](std::function<void()> abort) -> std::function<void()> {
      bool fired;
      {
        std::lock_guard lock(self->mu_);
        fired = self->fired_;
        if (!fired) self->abort_ = abort;
      }
      if (fired) abort();
      return [weak = std::weak_ptr<AbortSlot>(self)] {
        if (auto s = weak.lock()) {
          std::lock_guard lock(s->mu_);
          s->abort_ = nullptr;
        }
      };
    };
  }

  void fire() {
    std::function<void()> abort;
    {
      std::lock_guard lock(mu_);
      fired_ = true;
      abort.swap(abort_);
    }
    if (abort) abort();
  }

  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::function<void()> abort_;
};

// Aborts the exchange when its time runs out. Lives in the coroutine frame,
// so its timer goes before the caller's io_context does.
class Watchdog {
 public:
  Watchdog(asio::any_io_executor executor, std::chrono::seconds limit)
      : timer_(std::move(executor)), limit_(limit), slot_(std::make_shared<AbortSlot>()) {}
  ~Watchdog() { timer_.cancel(); }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  tr::CancelRegistration registration() { return slot_->registration(slot_); }

  // (Re)starts the clock: progress was made.
  void arm() {
    timer_.expires_after(limit_);
    timer_.async_wait([slot = slot_](std::error_code ec) {
      if (!ec) slot->fire();
    });
  }

  bool fired() const { return slot_->fired(); }

 private:
  asio::steady_timer timer_;
  std::chrono::seconds limit_;
  std::shared_ptr<AbortSlot> slot_;
};

std::string label(std::string_view what, const Exchange& exchange) {
  return "A2A " + std::string(what) + " at " + origin_of(exchange.url);
}

// The credential as a whole and without its scheme ("Bearer "), since an
// agent may echo either.
std::vector<std::string_view> secrets_of(const Exchange& exchange) {
  if (!exchange.authorization) return {};
  const std::string_view value = exchange.authorization->reveal();
  std::vector<std::string_view> out{value};
  const std::size_t space = value.find(' ');
  if (space != std::string_view::npos) out.push_back(value.substr(space + 1));
  return out;
}

// What the agent or the transport said, fit for an error text: repaired,
// and without the credential.
std::string scrubbed(const Exchange& exchange, std::string_view text) {
  return osk::runtime::scrub_text(text, secrets_of(exchange));
}

std::runtime_error failure(std::string_view what, const Exchange& exchange, const std::string& detail) {
  return std::runtime_error(label(what, exchange) + " failed: " + scrubbed(exchange, detail));
}

// Transport failures become runtime errors naming the origin; a timeout says so.
[[noreturn]] void rethrow_transport(std::string_view what, const Exchange& exchange, const Watchdog& dog,
                                    const tr::TransportFailure& error) {
  if (dog.fired())
    throw std::runtime_error(label(what, exchange) + " timed out after " + std::to_string(exchange.timeout.count()) +
                             " s");
  throw failure(what, exchange, error.what());
}

tr::Request make_request(const Exchange& exchange, std::string method, std::string accept, Watchdog& dog) {
  tr::Request request;
  request.method = std::move(method);
  request.url = exchange.url;
  request.headers.push_back({"Accept", std::move(accept)});
  if (exchange.v1_header) request.headers.push_back({"A2A-Version", "1.0"});
  if (exchange.authorization) request.credentials.push_back({"Authorization", *exchange.authorization});
  request.cancel = dog.registration();
  return request;
}

json parse_reply(std::string_view what, const Exchange& exchange, std::string_view text) {
  try {
    return tarnel::support::parse_json(text);
  } catch (const tarnel::support::JsonError& error) {
    throw failure(what, exchange, std::string("malformed reply: ") + error.what());
  }
}

std::int32_t clamp_code(std::int64_t code) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(code, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// The result of one JSON-RPC response, or nullopt for a message that
// answers something else (a notification, another id).
std::optional<json> result_of(std::string_view what, const Exchange& exchange, const json& message, const json& id) {
  std::optional<tr::jsonrpc::Response> response;
  try {
    response = tr::jsonrpc::match_response(message, id);
  } catch (const std::runtime_error& error) {
    throw failure(what, exchange, std::string("malformed reply: ") + error.what());
  }
  if (!response) return std::nullopt;
  if (response->error)
    throw A2ARpcError(scrubbed(exchange, response->error->message), clamp_code(response->error->code));
  return std::move(*response->result);
}

bool is_event_stream(const tr::Response& response) {
  std::optional<std::string_view> type = response.head().header("content-type");
  if (!type) return false;
  std::string lower;
  for (char c : *type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.rfind("text/event-stream", 0) == 0;
}

// Opens the exchange and reads a non-2xx answer: a JSON-RPC error in it
// throws A2ARpcError, anything else HttpStatusError. `id` is taken by value:
// the coroutine starts only when awaited, after a temporary passed for it
// would be gone.
asio::awaitable<tr::Response> open(std::string_view what, const Exchange& exchange, tr::Request request, json id,
                                   Watchdog& dog) {
  try {
    auto op = exchange.http->open(std::move(request));
    tr::Response response = co_await std::move(op);
    if (response.status() >= 200 && response.status() < 300) co_return response;
    auto read = response.read_all();
    std::string body = co_await std::move(read);
    try {
      json message = tarnel::support::parse_json(body);
      if (!id.is_null()) result_of(what, exchange, message, id);
    } catch (const A2ARpcError&) {
      throw;
    } catch (const std::exception&) {
      // Not a JSON-RPC error: the status says it all.
    }
    throw HttpStatusError(label(what, exchange) + " failed: HTTP " + std::to_string(response.status()),
                          response.status());
  } catch (const tr::TransportFailure& error) {
    rethrow_transport(what, exchange, dog, error);
  }
}

asio::awaitable<std::string> read_body(std::string_view what, const Exchange& exchange, tr::Response& response,
                                       Watchdog& dog) {
  try {
    auto read = response.read_all();
    std::string body = co_await std::move(read);
    co_return body;
  } catch (const tr::TransportFailure& error) {
    rethrow_transport(what, exchange, dog, error);
  }
}

// Feeds SSE chunks to `on_result` until it returns true or the body ends;
// the clock restarts with every event. Comments (keep-alives) and partial
// events do not count: the timeout bounds the silence between events.
asio::awaitable<void> read_events(const std::string& what, const Exchange& exchange, tr::Response& response,
                                  const json& id, Watchdog& dog, const std::function<bool(const json&)>& on_result) {
  tr::SseParser parser;
  std::vector<tr::SseEvent> events;
  for (;;) {
    std::optional<std::string> chunk;
    try {
      auto next = response.next_chunk();
      chunk = co_await std::move(next);
    } catch (const tr::TransportFailure& error) {
      rethrow_transport(what, exchange, dog, error);
    }
    if (!chunk) break;
    events.clear();
    if (parser.feed(*chunk, events) != tr::SseStatus::Ok)
      throw failure(what, exchange, std::string("event stream refused: ") + tr::to_string(parser.status()));
    for (const tr::SseEvent& event : events) {
      if (event.data.empty()) continue;
      dog.arm();
      std::optional<json> result = result_of(what, exchange, parse_reply(what, exchange, event.data), id);
      if (result && on_result(*result)) co_return;
    }
  }
}

// POSTs the request and hands its results to `on_result`: one from a JSON
// reply, each event's from an event stream (until `on_result` returns true).
asio::awaitable<void> post(const Exchange& exchange, json request, std::string accept,
                           std::function<bool(const json&)> on_result) {
  const std::string what = request.value("method", std::string("call"));
  const json id = request["id"];
  Watchdog dog(co_await asio::this_coro::executor, exchange.timeout);
  tr::Request http = make_request(exchange, "POST", std::move(accept), dog);
  http.headers.push_back({"Content-Type", "application/json"});
  http.body = tarnel::support::dump_strict(request);
  dog.arm();
  auto opening = open(what, exchange, std::move(http), id, dog);
  tr::Response response = co_await std::move(opening);
  if (is_event_stream(response)) {
    // From here the timeout bounds the silence between events.
    dog.arm();
    auto reading = read_events(what, exchange, response, id, dog, on_result);
    co_await std::move(reading);
    co_return;
  }
  auto reading = read_body(what, exchange, response, dog);
  std::string body = co_await std::move(reading);
  std::optional<json> result = result_of(what, exchange, parse_reply(what, exchange, body), id);
  if (!result) throw failure(what, exchange, "malformed reply: it answers another request");
  on_result(*result);
}

}  // namespace

std::string origin_of(std::string_view url) {
  std::string lower;
  for (char c : url) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string scheme;
  if (lower.rfind("http://", 0) == 0) scheme = "http";
  if (lower.rfind("https://", 0) == 0) scheme = "https";
  if (scheme.empty()) return "";
  std::string authority = lower.substr(scheme.size() + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string::npos) return "";
  const std::size_t bracket = authority.rfind(']');
  const std::size_t colon = authority.rfind(':');
  const bool has_port = colon != std::string::npos && (bracket == std::string::npos || colon > bracket);
  if (!has_port) authority += scheme == "http" ? ":80" : ":443";
  return scheme + "://" + authority;
}

asio::awaitable<json> call(const Exchange& exchange, json request) {
  const std::string what = request.value("method", std::string("call"));
  std::optional<json> result;
  auto posting = post(exchange, std::move(request), "application/json", [&](const json& value) {
    result = value;
    return true;
  });
  co_await std::move(posting);
  if (!result) throw failure(what, exchange, "the event stream ended without a result");
  co_return std::move(*result);
}

asio::awaitable<void> call_stream(const Exchange& exchange, json request,
                                  std::function<bool(const json&)> on_result) {
  auto posting = post(exchange, std::move(request), "text/event-stream, application/json", on_result);
  co_await std::move(posting);
}

asio::awaitable<json> get_document(const Exchange& exchange) {
  const std::string what = "agent card";
  Watchdog dog(co_await asio::this_coro::executor, exchange.timeout);
  tr::Request http = make_request(exchange, "GET", "application/json", dog);
  dog.arm();
  auto opening = open(what, exchange, std::move(http), json(), dog);
  tr::Response response = co_await std::move(opening);
  auto reading = read_body(what, exchange, response, dog);
  std::string body = co_await std::move(reading);
  co_return parse_reply(what, exchange, body);
}

}  // namespace tarnel::a2a::detail
