// HTTP exchanges of the A2A client: JSON-RPC calls answered in JSON or as
// server-sent events, the agent card's GET, timeouts and error texts.
// Internal to tarnel_a2a.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "osk/transport/http.hpp"
#include "tarnel/a2a/records.hpp"
#include "tarnel/support/secret.hpp"
#include "tarnel/support/run_to_completion.hpp"

namespace tarnel::a2a::detail {

// A non-2xx answer that is no JSON-RPC error.
class HttpStatusError : public std::runtime_error {
 public:
  HttpStatusError(const std::string& message, long status) : std::runtime_error(message), status_(status) {}
  long status() const noexcept { return status_; }

 private:
  long status_;
};

// "scheme://host:port" in lower case with the default port made explicit,
// or "" for anything but an absolute http(s) URL.
std::string origin_of(std::string_view url);

// One exchange's settings, copied out of the client's state so that no lock
// is held while it runs.
struct Exchange {
  std::shared_ptr<osk::transport::HttpClient> http;
  std::string url;
  std::chrono::seconds timeout{60};
  // Set only when `url` shares the base URL's origin.
  std::optional<tarnel::support::SecretString> authorization;
  bool v1_header = false;  // sends A2A-Version: 1.0
};

// Returns the result of the JSON-RPC request; an error object throws
// A2ARpcError.
asio::awaitable<tarnel::json> call(const Exchange& exchange, tarnel::json request);

// Hands each result of a streaming request to `on_result` until it returns
// true or the stream ends. An agent that answers in plain JSON gives one
// result.
asio::awaitable<void> call_stream(const Exchange& exchange, tarnel::json request,
                                  std::function<bool(const tarnel::json&)> on_result);

// The JSON document at the exchange's URL (the agent card).
asio::awaitable<tarnel::json> get_document(const Exchange& exchange);

// Runs `op` on the calling thread, which waits anyway, so stream callbacks
// run there too.
template <class T>
T run_blocking(asio::awaitable<T> op) {
  return tarnel::support::run_to_completion(std::move(op));
}

}  // namespace tarnel::a2a::detail
