// Streamable HTTP: every message is one POST; the reply comes as a JSON body
// or as an event stream in which notifications and server requests may come
// first. Calls share nothing but the HTTP client and the session id, so
// they overlap.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cctype>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "osk/transport/http.hpp"
#include "osk/transport/jsonrpc.hpp"
#include "osk/transport/sse.hpp"
#include "session.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/shutdown.hpp"

namespace tarnel::mcp::detail {
namespace {

namespace tr = osk::transport;

constexpr std::chrono::milliseconds kDeleteBound{2000};
// Answers of one call that the server has not acknowledged yet.
constexpr std::size_t kMaxAnswersInFlight = 8;
constexpr const char* kExpired = "session expired (HTTP 404); initialize() starts a new one";
constexpr const char* kForked =
    "the session was opened by the process this one was forked from; initialize() opens one for this process";

bool has_forbidden_byte(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// Framing and the protocol's own headers belong to the client.
constexpr std::string_view kClientHeaders[] = {"host", "content-length", "content-type", "transfer-encoding",
                                               "connection", "upgrade", "te", "expect", "keep-alive", "accept",
                                               "mcp-session-id", "mcp-protocol-version"};

bool client_header(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view reserved : kClientHeaders)
    if (lower == reserved) return true;
  return false;
}

std::vector<tr::CredentialHeader> checked_headers(const MCPClientConfig& config) {
  std::vector<tr::CredentialHeader> out;
  for (const auto& [name, value] : config.headers) {
    // The value is never echoed: it may be a credential.
    if (name.empty() || has_forbidden_byte(name))
      throw std::invalid_argument("MCP header name must be non-empty and free of CR, LF and NUL");
    if (client_header(name)) throw std::invalid_argument("MCP header '" + name + "' is set by the client itself");
    if (has_forbidden_byte(value))
      throw std::invalid_argument("MCP header '" + name + "' has a value with CR, LF or NUL");
    out.push_back({name, support::SecretString(value)});
  }
  return out;
}

bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x21 || c > 0x7E) return false;
  return !text.empty();
}

// The answers one call posts to the requests the server sends on the
// call's event stream. Each goes out in the background, so a server slow to
// acknowledge them never holds up reading the reply. At most
// kMaxAnswersInFlight are unacknowledged at once: a request past that is
// left unanswered, since the server is not taking the answers. Those still
// in flight when the call ends (its reply read, or its failure) are
// cancelled: the reply has made them moot.
struct StreamAnswers {
  StreamAnswers() = default;
  StreamAnswers(const StreamAnswers&) = delete;
  StreamAnswers& operator=(const StreamAnswers&) = delete;
  ~StreamAnswers() { cancel->cancel(); }

  std::shared_ptr<CancelToken> cancel = std::make_shared<CancelToken>();
  std::shared_ptr<std::atomic<std::size_t>> in_flight = std::make_shared<std::atomic<std::size_t>>(0);
};

class HttpSession;
// Lists a session for the DELETE at this process's exit.
void end_at_exit(const std::shared_ptr<HttpSession>& session);

class HttpSession final : public Session {
 public:
  HttpSession(std::string url, MCPClientConfig config)
      : Session(config.request_timeout), url_(std::move(url)), headers_(checked_headers(config)) {
    tr::ClientOptions options;
    options.inactivity_timeout = request_timeout();
    http_ = std::make_shared<tr::HttpClient>(std::move(options));
  }

  ~HttpSession() override {
    end_session(std::chrono::steady_clock::now() + kDeleteBound);
    http_->stop();
  }

  // Sends DELETE for the session, once, by `deadline` at most; calls made
  // after it fail as on an expired session. Best effort: the server may be
  // gone already.
  void end_session(std::chrono::steady_clock::time_point deadline) noexcept {
    try {
      if (!has_session() || expired() || forked_session()) return;
      CallLimits limits;
      limits.deadline = deadline;
      tr::Request req = make_request("DELETE", "", limits);
      expire();
      run_sync([](std::shared_ptr<tr::HttpClient> http, tr::Request r) -> asio::awaitable<json> {
        auto op = http->open(std::move(r));
        tr::Response resp = co_await std::move(op);
        co_return json();
      }(http_, std::move(req)));
    } catch (...) {
    }
  }

  asio::awaitable<json> request(std::string method, json params, CallLimits limits) override {
    auto self = shared_from_this();  // the session outlives its calls
    const json id = next_id_.fetch_add(1);
    // One deadline for the whole call: the answers to the server's requests
    // made while it runs take their time from it, never a fresh timeout.
    limits.deadline = deadline_for(limits);
    auto op = exchange(osk::transport::jsonrpc::request(id, method, std::move(params)), id, method, limits);
    std::optional<json> result = co_await std::move(op);
    co_return std::move(*result);
  }

  asio::awaitable<void> notify(std::string method, json params) override {
    auto self = shared_from_this();
    auto op = exchange(osk::transport::jsonrpc::notification(method, std::move(params)), json(), method, {});
    co_await std::move(op);
  }

 protected:
  void on_protocol_version(const std::string& version) override {
    std::lock_guard lock(mu_);
    protocol_version_ = version;
  }

  // A session opened before a fork is the parent's: a forked child's
  // initialize() opens its own.
  bool inherited() const override { return forked_session(); }

  void renew() override {
    std::lock_guard lock(mu_);
    session_id_.clear();
    protocol_version_.clear();
  }

 private:
  std::vector<std::string_view> secrets() const {
    std::vector<std::string_view> out;
    for (const auto& h : headers_) out.push_back(h.value.reveal());
    return out;
  }

  // `sent_session` receives the session id the request carries.
  tr::Request make_request(std::string method, std::string body, const CallLimits& limits,
                           std::string* sent_session = nullptr) const {
    tr::Request req;
    req.method = std::move(method);
    req.url = url_;
    req.body = std::move(body);
    req.credentials = headers_;
    req.deadline = deadline_for(limits);
    req.max_body_bytes = kMaxMessageBytes;
    req.cancel = transport_cancel_registration(limits.cancel_token);
    std::lock_guard lock(mu_);
    if (!session_id_.empty()) req.headers.push_back({"Mcp-Session-Id", session_id_});
    if (!protocol_version_.empty()) req.headers.push_back({"MCP-Protocol-Version", protocol_version_});
    if (sent_session) *sent_session = session_id_;
    return req;
  }

  // Sends `message`; for a request (`id` not null) the result of its reply.
  asio::awaitable<std::optional<json>> exchange(json message, json id, std::string method, CallLimits limits) {
    if (expired()) throw call_error(method, kExpired);
    if (forked_session()) throw call_error(method, kForked);
    std::string sent_session;
    tr::Request req = make_request("POST", encode_message(message, method), limits, &sent_session);
    req.headers.push_back({"Content-Type", "application/json"});
    req.headers.push_back({"Accept", "application/json, text/event-stream"});
    std::optional<json> result;
    std::string failure;
    try {
      auto op = http_->open(std::move(req));
      tr::Response resp = co_await std::move(op);
      keep_session_id(resp.head(), method);
      if (resp.status() == 404 && !sent_session.empty()) {
        forget_session(sent_session);
        throw call_error(method, kExpired);
      }
      auto reply = read_reply(std::move(resp), id, method, limits);
      result = co_await std::move(reply);
    } catch (const tr::TransportFailure& e) {
      if (e.kind() == tr::FailureKind::Cancelled && limits.cancel_token && limits.cancel_token->is_cancelled())
        throw RunCancelled();
      if (e.kind() == tr::FailureKind::DeadlineExceeded) throw timed_out(method);
      failure = std::string("transport failure: ") + e.what();
    }
    if (!failure.empty()) throw call_error(method, failure, secrets());
    co_return result;
  }

  asio::awaitable<std::optional<json>> read_reply(tr::Response resp, json id, std::string method, CallLimits limits) {
    const long status = resp.status();
    if (status < 200 || status > 299) {
      auto op = resp.read_all();
      std::string body = co_await std::move(op);
      throw call_error(method, "HTTP " + std::to_string(status) + error_detail(body, id), secrets());
    }
    if (id.is_null()) co_return std::nullopt;  // a notification: 202 and no body
    if (status == 202 || status == 204) throw call_error(method, "the server accepted the request without replying");
    const std::string type(resp.head().header("content-type").value_or(""));
    if (type.rfind("text/event-stream", 0) == 0) {
      auto op = read_stream(std::move(resp), id, method, limits);
      co_return co_await std::move(op);
    }
    auto op = resp.read_all();
    const std::string body = co_await std::move(op);
    const json message = parse_message(body, method);
    for (const json& m : message.is_array() ? message : json::array({message})) {
      auto take = reply_in(m, id, method, limits);
      if (auto r = co_await std::move(take)) co_return r;
    }
    throw call_error(method, "malformed reply: no response to the request");
  }

  // Log and progress notifications may precede the reply; they are skipped.
  asio::awaitable<std::optional<json>> read_stream(tr::Response resp, json id, std::string method, CallLimits limits) {
    tr::SseParser parser(tr::SseLimits{kMaxMessageBytes, kMaxMessageBytes, kMaxMessageBytes});
    std::vector<tr::SseEvent> events;
    StreamAnswers answers;
    for (;;) {
      auto op = resp.next_chunk();
      std::optional<std::string> chunk = co_await std::move(op);
      if (!chunk) break;
      events.clear();
      if (parser.feed(*chunk, events) != tr::SseStatus::Ok)
        throw call_error(method, std::string("malformed event stream: ") + tr::to_string(parser.status()));
      for (const auto& event : events) {
        if (event.data.empty()) continue;
        auto take = reply_in(parse_message(event.data, method), id, method, limits, &answers);
        if (auto r = co_await std::move(take)) co_return r;
      }
    }
    throw call_error(method, "the event stream ended before the reply");
  }

  // The result when `message` replies to `id`. A request the server asks
  // while the call runs (elicitation, sampling, roots, ping) is answered, as
  // over stdio, so the server need not wait for it: on an event stream in
  // the background (`answers`), in a JSON body before the next message.
  // An answer shares the call's deadline; once it has passed the call ends
  // here, however many requests the server still has queued.
  asio::awaitable<std::optional<json>> reply_in(json message, json id, std::string method, CallLimits limits,
                                                StreamAnswers* answers = nullptr) {
    if (osk::transport::jsonrpc::classify(message) != osk::transport::jsonrpc::Kind::Request)
      co_return result_of(message, id, method, secrets());
    if (limits.deadline && std::chrono::steady_clock::now() >= *limits.deadline) throw timed_out(method);
    json answer = answer_server_request(message);
    method += " (answer to the server)";
    if (!answers) {
      try {
        auto op = exchange(std::move(answer), json(), std::move(method), std::move(limits));
        co_await std::move(op);
      } catch (const MCPError&) {
        // The server asked and could not take the answer; the reply decides.
      }
      co_return std::nullopt;
    }
    if (answers->in_flight->load() >= kMaxAnswersInFlight) co_return std::nullopt;
    answers->in_flight->fetch_add(1);
    limits.cancel_token = answers->cancel;
    // Apart from the co_await: g++ 12 may destroy the temporaries of a
    // full-expression holding co_await twice.
    auto executor = co_await asio::this_coro::executor;
    auto post = post_answer(std::static_pointer_cast<HttpSession>(shared_from_this()), std::move(answer),
                            std::move(method), std::move(limits));
    asio::co_spawn(executor, std::move(post),
                   [in_flight = answers->in_flight](std::exception_ptr) { in_flight->fetch_sub(1); });
    co_return std::nullopt;
  }

  // One answer posted in the background. Its failure (a server that cannot
  // take it, a call that ended first) reaches only the spawn's completion,
  // which drops it: the reply decides.
  static asio::awaitable<void> post_answer(std::shared_ptr<HttpSession> self, json answer, std::string method,
                                           CallLimits limits) {
    auto op = self->exchange(std::move(answer), json(), std::move(method), std::move(limits));
    co_await std::move(op);
  }

  // The server's JSON-RPC error text of a non-2xx body, when it has one.
  static std::string error_detail(const std::string& body, const json& id) {
    try {
      const json m = support::parse_json(body, {65536, 32});
      auto r = osk::transport::jsonrpc::match_response(m, id.is_null() ? json(0) : id);
      if (r && r->error) return ": " + r->error->message;
    } catch (...) {
    }
    return "";
  }

  bool has_session() const {
    std::lock_guard lock(mu_);
    return !session_id_.empty();
  }

  // The session id was issued to the process this one was forked from:
  // requests carrying it would mix this process's calls into the parent's
  // session (with the same request ids), and its end is the parent's.
  bool forked_session() const {
    std::lock_guard lock(mu_);
    return !session_id_.empty() && !session_made_.here();
  }

  // The server answered 404 to `sent_session`: it forgot that session. A 404
  // to an id already replaced by a new handshake says nothing.
  void forget_session(const std::string& sent_session) {
    std::lock_guard lock(mu_);
    if (session_id_ == sent_session) expire();
  }

  // Stateless servers issue no id; a stateful one issues it with the
  // handshake reply, and only that reply names the session: a late reply to
  // a call of a session the server forgot carries the forgotten id.
  void keep_session_id(const tr::ResponseHead& head, const std::string& method) {
    if (method != "initialize") return;
    auto id = head.header("mcp-session-id");
    if (!id) return;
    if (!visible_ascii(*id)) throw call_error(method, "malformed reply: invalid Mcp-Session-Id");
    bool unlisted = false;
    {
      std::lock_guard lock(mu_);
      session_id_ = std::string(*id);
      session_made_ = support::ProcessStamp();
      unlisted = !listed_.here();
      if (unlisted) listed_ = support::ProcessStamp();
    }
    // A session a forked child opened ends at the child's exit.
    if (unlisted) end_at_exit(std::static_pointer_cast<HttpSession>(shared_from_this()));
  }

  MCPError timed_out(const std::string& method) const {
    return call_error(method,
                      "timed out after " + std::to_string(request_timeout().count()) + " ms or at the call's deadline");
  }

  const std::string url_;
  const std::vector<tr::CredentialHeader> headers_;  // values are secrets
  std::shared_ptr<tr::HttpClient> http_;             // one per client; its threads start lazily
  std::atomic<std::int64_t> next_id_{1};
  mutable std::mutex mu_;  // guards the session's fields below, never held during I/O
  std::string session_id_;
  support::ProcessStamp listed_;  // the process whose exit ends the session
  support::ProcessStamp session_made_;  // where session_id_ was issued
  std::string protocol_version_;
};

// Sessions still open when the process exits get their DELETE in shutdown's
// farewell phase, while every HTTP client still runs; all at once, so one
// silent server does not use up the others' time.
class OpenSessions final : public support::Stoppable {
 public:
  void add(const std::shared_ptr<HttpSession>& session) {
    std::lock_guard lock(mu_);
    std::erase_if(sessions_, [](const auto& w) { return w.expired(); });
    sessions_.push_back(session);
  }

  void farewell(std::chrono::steady_clock::time_point deadline) noexcept override {
    std::vector<std::shared_ptr<HttpSession>> live;
    {
      std::lock_guard lock(mu_);
      for (auto& w : sessions_)
        if (auto s = w.lock()) live.push_back(std::move(s));
    }
    std::vector<std::thread> senders;
    for (auto& s : live) {
      try {
        senders.emplace_back([s, deadline] { s->end_session(deadline); });
      } catch (...) {
        s->end_session(deadline);
      }
    }
    support::blocking_region region;
    for (auto& t : senders) t.join();
  }
  void stop() noexcept override {}
  bool join(std::chrono::steady_clock::time_point) noexcept override { return true; }

 private:
  std::mutex mu_;
  std::vector<std::weak_ptr<HttpSession>> sessions_;
};

// A forked child ends only the sessions it opened itself.
OpenSessions& open_sessions() { return support::process_component<OpenSessions>(); }

void end_at_exit(const std::shared_ptr<HttpSession>& session) { open_sessions().add(session); }

}  // namespace

std::shared_ptr<Session> make_http_session(std::string url, MCPClientConfig config) {
  auto session = std::make_shared<HttpSession>(std::move(url), std::move(config));
  end_at_exit(session);
  return session;
}

}  // namespace tarnel::mcp::detail
