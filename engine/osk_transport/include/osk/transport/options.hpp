// Settings records of the HTTP transport. They are plain values: the runtime
// options embed them and the Python module copies them field by field.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace osk::transport {

enum class HttpVersion : std::uint8_t {
  Auto = 0,                 // HTTP/2 over TLS when ALPN offers it, else HTTP/1.1
  Http1_1 = 1,
  Http2PriorKnowledge = 2,  // HTTP/2 without negotiation (also on plain http)
  Http3Preferred = 3,       // HTTP/3 when libcurl has it, else Auto
  Http3Only = 4,            // HTTP/3 or fail before sending
};

// Bounds on one server-sent-event stream.
struct SseLimits {
  std::uint64_t max_line_bytes = 1048576;
  std::uint64_t max_event_bytes = 1048576;
  std::uint64_t max_total_bytes = 16777216;
};

// Replaces name resolution: returns the addresses of `host`, each an IP
// literal. It may block (it runs on a resolver thread) and may throw.
using Resolver = std::function<std::vector<std::string>(const std::string& host)>;

struct TransportOptions {
  std::uint32_t io_threads = 2;
  std::int32_t max_host_connections = 0;  // <= 0: no limit
  std::uint64_t max_head_bytes = 65536;
  std::uint32_t resolver_threads = 2;
  std::chrono::seconds dns_ttl_seconds{60};
  Resolver resolve;
};

// The reason the settings cannot drive a transport, or nullopt when they can.
std::optional<std::string> invalid_reason(const TransportOptions& options);
std::optional<std::string> invalid_reason(const SseLimits& limits);

// True for a numeric IPv4 address in dotted-quad form or an IPv6 address
// (without brackets or zone); host names are not literals.
bool is_ip_literal(std::string_view text);

// Checks what a resolver returned: at least one address, every one an IP
// literal, so a resolver cannot redirect the transport to another name.
// Returns the reason for refusal, or nullopt.
std::optional<std::string> invalid_resolution(const std::vector<std::string>& addresses);

}  // namespace osk::transport
