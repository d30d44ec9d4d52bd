// The HTTP client that provider dispatch and the protocol clients run on:
// libcurl's multi-socket interface driven by asio, one CURLM and io_context
// per I/O thread, awaitable from C++20 coroutines on any executor.
//
// With g++ 12, await these operations by name (`auto op = client.open(r);
// auto resp = co_await std::move(op);`): that compiler may destroy the
// temporaries of a full-expression containing co_await twice.
//
// Rules that no option can change: peers are verified (system CAs or
// `ca_file`), only http and https, no redirects, no signals, loopback never
// through a proxy, and credential header values never appear in errors. A
// client used in a forked child sends over threads and connections of its
// own, never the parent's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "osk/transport/options.hpp"
#include "tarnel/support/secret.hpp"

namespace osk::transport {

// Why an exchange failed, for the runtime's mapping to its error kinds.
enum class FailureKind : std::uint8_t {
  Transport,         // connection, TLS, resolution, protocol, cut streams
  DeadlineExceeded,  // the absolute deadline or the inactivity timeout
  Cancelled,         // the caller's cancellation
  ResourceLimit,     // head or body byte caps
  Unsupported,       // a protocol this libcurl lacks (HTTP/3 only)
  InvalidRequest,    // a URL, method or header the client refuses
};

// How far the request got, which decides whether it may be sent again.
enum class Safety : std::uint8_t {
  NotSent,               // no byte of the request left this process
  PossiblyAccepted,      // sent, but no error status seen and no body received
  RejectedBeforeOutput,  // the server answered with a non-2xx status
  OutputObserved,        // a 2xx response delivered body bytes
};

const char* to_string(FailureKind kind) noexcept;
const char* to_string(Safety safety) noexcept;

class TransportFailure : public std::runtime_error {
 public:
  TransportFailure(FailureKind kind, Safety safety, const std::string& message, long status = 0)
      : std::runtime_error(message), kind_(kind), safety_(safety), status_(status) {}
  FailureKind kind() const noexcept { return kind_; }
  Safety safety() const noexcept { return safety_; }
  long status() const noexcept { return status_; }  // 0 without a response head

 private:
  FailureKind kind_;
  Safety safety_;
  long status_;
};

struct Header {
  std::string name;
  std::string value;
};

struct CredentialHeader {
  std::string name;
  tarnel::support::SecretString value;
};

// Hook for a caller-side cancellation source (for example a run's cancel
// token): called once per exchange with the function that aborts it; returns
// the function that unregisters it again. The abort may be called on any
// thread, also at once from inside the registration.
using CancelRegistration = std::function<std::function<void()>(std::function<void()> abort)>;

struct Request {
  std::string method = "POST";
  std::string url;
  std::vector<Header> headers;
  std::vector<CredentialHeader> credentials;
  std::string body;
  // Bounds the whole exchange, head and body; unset: only inactivity counts.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::uint64_t max_body_bytes = 16777216;       // body of a 2xx response
  std::uint64_t max_error_body_bytes = 65536;    // body of any other response
  CancelRegistration cancel;
};

struct ResponseHead {
  long status = 0;
  std::string version;  // "1.1", "2", "3"
  std::vector<Header> headers;  // names in lower case, in arrival order

  // The first header of that (lower-case) name.
  std::optional<std::string_view> header(std::string_view lower_name) const;
};

struct ClientOptions {
  TransportOptions transport;
  HttpVersion http_version = HttpVersion::Auto;
  std::string ca_file;  // empty: the system's trust store
  // Longest silence tolerated while connecting, waiting for the head or
  // between body bytes; <= 0 means 30 s.
  std::chrono::milliseconds inactivity_timeout{30000};
  // The chunk queue between the transfer and its reader; when full the
  // transfer stops receiving until the reader catches up.
  std::uint64_t queued_body_chunks = 16;
  std::uint64_t queued_body_bytes = 262144;
};

struct TransferStats {
  std::uint64_t head_bytes = 0;
  std::uint64_t body_bytes = 0;  // received so far (including queued chunks)
};

namespace detail {
class Transfer;
class ClientCore;
}  // namespace detail

// One exchange after its head arrived. Reading the body is optional:
// destroying the Response aborts a transfer still running.
class Response {
 public:
  Response(Response&&) noexcept;
  Response& operator=(Response&&) noexcept;
  ~Response();

  const ResponseHead& head() const noexcept { return head_; }
  long status() const noexcept { return head_.status; }

  // The next body chunk, or nullopt at the end of the body. Throws
  // TransportFailure. One call at a time; honours the awaiting coroutine's
  // cancellation slot.
  asio::awaitable<std::optional<std::string>> next_chunk();
  // The rest of the body, within the request's body cap.
  asio::awaitable<std::string> read_all();

  // Aborts the transfer at once; a pending or later read fails Cancelled.
  void cancel() noexcept;
  TransferStats stats() const noexcept;

 private:
  friend class HttpClient;
  Response(std::shared_ptr<detail::Transfer> t, ResponseHead head);
  std::shared_ptr<detail::Transfer> transfer_;
  ResponseHead head_;
};

class HttpClient {
 public:
  // Throws std::invalid_argument for settings it cannot honour (an unknown
  // HTTP version, zero I/O or resolver threads, empty queue bounds). Threads
  // start with the first request and are registered for process shutdown.
  explicit HttpClient(ClientOptions options);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request and completes when the response head arrived (any
  // status). Throws TransportFailure. Honours the awaiting coroutine's
  // cancellation slot and `request.cancel`.
  asio::awaitable<Response> open(Request request);

  // Stops the threads: exchanges in flight fail Cancelled, later ones
  // NotSent. Does not wait.
  void stop() noexcept;

  const ClientOptions& options() const noexcept;

 private:
  // This process's core. In a forked child the first use replaces the
  // ancestor's (whose loop threads are gone and whose connections are the
  // ancestor's) with a new one; the ancestor's is never used or closed.
  detail::ClientCore& core();

  std::shared_ptr<detail::ClientCore> core_;  // owns what live_ points to
  std::atomic<detail::ClientCore*> live_;
};

}  // namespace osk::transport
