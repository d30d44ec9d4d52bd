// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "session.hpp"

#include <algorithm>
#include <array>
#include <exception>


#include "osk/runtime/http_errors.hpp"
#include "osk/transport/jsonrpc.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/run_to_completion.hpp"

namespace tarnel::mcp::detail {
namespace {

// Offered in initialize; the server may answer with any version in kAcceptedVersions.
constexpr const char* kOfferedVersion = "2025-11-25";
constexpr std::array<const char*, 4> kAcceptedVersions = {"2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25"};
// Used when the constructor is given zero or a negative timeout.
constexpr std::chrono::milliseconds kDefaultTimeout{60000};
// Far beyond any sensible request, and far from overflowing a deadline.
constexpr std::chrono::milliseconds kLongestTimeout{7LL * 24 * 3600 * 1000};

bool accepted(const std::string& version) {
  for (const char* v : kAcceptedVersions)
    if (version == v) return true;
  return false;
}

// Lets run_sync, which drives an awaitable<json>, send a notification. The shared_ptr keeps the
// session alive while the coroutine is suspended.
asio::awaitable<json> notify_as_json(std::shared_ptr<Session> session, std::string method) {
  auto op = session->notify(std::move(method), nullptr);
  co_await std::move(op);
  co_return json();
}

}  // namespace

Session::Session(std::chrono::milliseconds request_timeout)
    : timeout_(request_timeout.count() <= 0 ? kDefaultTimeout : std::min(request_timeout, kLongestTimeout)) {}

Session::~Session() = default;

// This uses a double check: a lock-free test, then a recheck under init_mu_. Unlike initialize, an
// expired session is left as it is here rather than renewed.
void Session::ensure_initialized(const std::string& client_name) {
  if (initialized()) return;
  std::lock_guard lock(init_mu_);
  if (initialized() || expired()) return;
  handshake(client_name);
}

void Session::initialize(const std::string& client_name) {
  // When inherited() holds, the session is expired first, which forces a renew and a fresh
  // handshake.
  if (inherited()) expire();
  if (initialized()) return;
  std::lock_guard lock(init_mu_);
  if (initialized()) return;  // another thread performed it meanwhile
  if (expired()) {
    // Renews before clearing expired_, so a failed renew leaves the session marked expired.
    renew();
    expired_.store(false, std::memory_order_release);
  }
  handshake(client_name);
}

void Session::expire() noexcept {
  expired_.store(true, std::memory_order_release);
  // Clearing initialized_ sends the next initialize down the locked path.
  initialized_.store(false, std::memory_order_release);
}

void Session::handshake(const std::string& client_name) {
  json params = json::object();
  params["protocolVersion"] = kOfferedVersion;
  params["capabilities"] = json::object();
  params["clientInfo"] = json::object();
  params["clientInfo"]["name"] = client_name;
  params["clientInfo"]["version"] = TARNEL_MCP_CLIENT_VERSION;
  // run_sync supplies the CallLimits with a cancel token. Any failure throws before initialized_
  // is set, so a later call retries the handshake.
  InitializeResult result = parse_initialize_result(
      run_sync([&](CallLimits limits) { return request("initialize", std::move(params), std::move(limits)); }));
  // The version is checked before notifications/initialized is sent, so an unsupported server
  // never receives it.
  if (!accepted(result.protocol_version))
    throw call_error("initialize", "unsupported protocol version '" + result.protocol_version + "'");
  on_protocol_version(result.protocol_version);
  run_sync(notify_as_json(shared_from_this(), "notifications/initialized"));
  {
    std::lock_guard result_lock(result_mu_);
    result_ = std::move(result);
  }
  // Set last, after result_ is stored, so a thread that sees the flag finds the result in place.
  initialized_.store(true, std::memory_order_release);
}

InitializeResult Session::initialize_result() const {
  std::lock_guard lock(result_mu_);
  return result_;
}

std::chrono::steady_clock::time_point Session::deadline_for(const CallLimits& limits) const {
  // Takes the earlier of now + timeout_ and the caller's deadline: with a 60 s timeout and a
  // deadline 5 s away, the deadline is 5 s.
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  if (limits.deadline && *limits.deadline < deadline) deadline = *limits.deadline;
  return deadline;
}

json run_sync(asio::awaitable<json> op) {
  // The reply arrives from a transport thread.
  return support::run_to_completion(std::move(op));
}

json run_sync(const std::function<asio::awaitable<json>(CallLimits)>& call) {
  CallLimits limits;
  // run_to_completion receives this callback, so an interrupt while waiting cancels the call
  // through its token.
  const std::function<void()> on_interrupt = cancel_on_interrupt(limits.cancel_token);
  return support::run_to_completion(call(std::move(limits)), "MCP call", on_interrupt);
}

MCPError call_error(std::string_view method, std::string_view what, const std::vector<std::string_view>& secrets) {
  return MCPError("MCP " + std::string(method) + ": " + osk::runtime::scrub_text(what, secrets));
}

std::optional<json> result_of(const json& message, const json& id, std::string_view method,
                              const std::vector<std::string_view>& secrets) {
  std::optional<osk::transport::jsonrpc::Response> reply;
  try {
    reply = osk::transport::jsonrpc::match_response(message, id);
  } catch (const std::exception& e) {
    throw call_error(method, std::string("malformed reply: ") + e.what());
  }
  if (!reply) return std::nullopt;
  if (reply->error)
    throw call_error(method, reply->error->message + " (JSON-RPC error " + std::to_string(reply->error->code) + ")",
                     secrets);
  return std::move(*reply->result);
}

// Answers a server-initiated ping with an empty result and any other method with JSON-RPC -32601,
// echoing the request id.
json answer_server_request(const json& request) {
  json reply = json::object();
  reply["jsonrpc"] = "2.0";
  reply["id"] = request["id"];
  if (request["method"] == "ping") {
    reply["result"] = json::object();
  } else {
    reply["error"] = json::object();
    reply["error"]["code"] = -32601;
    reply["error"]["message"] = "Method not found";
  }
  return reply;
}

std::string encode_message(const json& message, std::string_view method) {
  try {
    return support::dump_strict(message);
  } catch (const support::JsonError& e) {
    // Reported as invalid_argument, because the request itself cannot be encoded and the server is
    // not at fault.
    throw std::invalid_argument("MCP " + std::string(method) + ": the request cannot be sent: " + e.what());
  }
}

json parse_message(std::string_view text, std::string_view method) {
  try {
    // Parsing is bounded by kMaxMessageBytes; any parse failure becomes an MCPError that names the
    // method.
    return support::parse_json(text, {kMaxMessageBytes, 128});
  } catch (const std::exception& e) {
    throw call_error(method, std::string("malformed reply: ") + e.what());
  }
}

}  // namespace tarnel::mcp::detail
