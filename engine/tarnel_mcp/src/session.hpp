// The transport-independent half of an MCP session: the handshake, the
// request bounds and the shape of errors. Internal to tarnel_mcp.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/json.hpp"
#include "tarnel/mcp/records.hpp"

namespace tarnel::mcp::detail {

// What bounds one request besides the session's timeout.
struct CallLimits {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<CancelToken> cancel_token;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  explicit Session(std::chrono::milliseconds request_timeout);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One JSON-RPC request; the result member of the reply. Throws MCPError,
  // or RunCancelled when the limits' cancel token fired.
  virtual asio::awaitable<json> request(std::string method, json params, CallLimits limits) = 0;
  virtual asio::awaitable<void> notify(std::string method, json params) = 0;

  // Performs the handshake unless it happened; concurrent first callers wait
  // for the one that performs it. After the server forgot the session it
  // does nothing: the call that follows reports the expiry. Blocks: call
  // without the interpreter lock.
  void ensure_initialized(const std::string& client_name);
  // The explicit handshake: as above, but a session the server forgot (a 404
  // to an earlier call) or one opened before a fork is replaced by a new
  // one. Any other initialized session is left alone: nothing is sent.
  void initialize(const std::string& client_name);
  bool initialized() const noexcept { return initialized_.load(std::memory_order_acquire); }
  bool expired() const noexcept { return expired_.load(std::memory_order_acquire); }
  InitializeResult initialize_result() const;

  // The earlier of now + request timeout and `limits.deadline`.
  std::chrono::steady_clock::time_point deadline_for(const CallLimits& limits) const;
  std::chrono::milliseconds request_timeout() const noexcept { return timeout_; }

 protected:
  // Called once the server agreed to a version (HTTP sends it from then on).
  virtual void on_protocol_version(const std::string& version) {}
  // True when the session was opened by the process this one was forked
  // from: initialize() replaces it, as it replaces one the server forgot.
  virtual bool inherited() const { return false; }
  // Forgets the transport's state of an expired session before a new handshake.
  virtual void renew() {}
  // The server forgot the session: later calls fail until initialize().
  void expire() noexcept;

 private:
  void handshake(const std::string& client_name);

  std::chrono::milliseconds timeout_;
  std::mutex init_mu_;  // held only by the thread performing the handshake
  std::atomic<bool> initialized_{false};
  std::atomic<bool> expired_{false};
  mutable std::mutex result_mu_;
  InitializeResult result_;
};

std::shared_ptr<Session> make_http_session(std::string url, MCPClientConfig config);
std::shared_ptr<Session> make_stdio_session(std::vector<std::string> argv);

// Runs `op` to completion on the calling thread, outside the interpreter lock.
json run_sync(asio::awaitable<json> op);
// Runs the request `call(limits)` makes the same way; the host's interrupt
// (Ctrl-C) cancels it through the limits' cancel token.
json run_sync(const std::function<asio::awaitable<json>(CallLimits)>& call);

// "MCP <method>: <what>", the server's text repaired to UTF-8 and with every
// secret replaced.
MCPError call_error(std::string_view method, std::string_view what,
                    const std::vector<std::string_view>& secrets = {});

// The reply to `id` found in `message`, or nullopt when it answers something
// else. Throws MCPError for an error reply or a malformed message.
std::optional<json> result_of(const json& message, const json& id, std::string_view method,
                              const std::vector<std::string_view>& secrets = {});

// The wire text of an outgoing message. Throws std::invalid_argument for a
// value the wire cannot carry (NaN, infinities, invalid UTF-8).
std::string encode_message(const json& message, std::string_view method);

// Parses a reply body or line; throws MCPError naming `method`.
json parse_message(std::string_view text, std::string_view method);

// The answer to a request the server sent: {} to `ping`, else -32601.
json answer_server_request(const json& request);

constexpr std::size_t kMaxMessageBytes = 16u << 20;

}  // namespace tarnel::mcp::detail
