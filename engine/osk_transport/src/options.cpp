/*
 * Checks transport settings and resolver answers, returning a readable reason for the first rule
 * broken, or nullopt when every rule holds. is_ip_literal accepts only text that inet_pton parses
 * as IPv4 or IPv6, and invalid_resolution uses it to reject resolver results.
 */
#include "osk/transport/options.hpp"

#include <arpa/inet.h>

namespace osk::transport {

std::optional<std::string> invalid_reason(const TransportOptions& o) {
  if (o.io_threads == 0) return "transport.io_threads must be at least 1";
  if (o.io_threads > 256) return "transport.io_threads must be at most 256";
  if (o.resolver_threads == 0) return "transport.resolver_threads must be at least 1";
  if (o.resolver_threads > 256) return "transport.resolver_threads must be at most 256";
  if (o.max_host_connections < 0) return "transport.max_host_connections must not be negative";
  if (o.max_head_bytes == 0) return "transport.max_head_bytes must be at least 1";
  if (o.dns_ttl_seconds.count() < 0) return "transport.dns_ttl_seconds must not be negative";
  return std::nullopt;
}

std::optional<std::string> invalid_reason(const SseLimits& l) {
  if (l.max_line_bytes == 0 || l.max_event_bytes == 0 || l.max_total_bytes == 0)
    return "SSE limits must be at least 1";
  return std::nullopt;
}

bool is_ip_literal(std::string_view text) {
  // Text of 64 characters or more is refused before copying. The copy gives inet_pton the
  // NUL-terminated string it needs.
  if (text.empty() || text.size() >= 64) return false;
  std::string s(text);
  // Sixteen bytes hold an IPv6 address, the larger of the two families.
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::optional<std::string> invalid_resolution(const std::vector<std::string>& addresses) {
  if (addresses.empty()) return "the resolver returned no address";
  for (const auto& a : addresses)
    if (!is_ip_literal(a)) return "the resolver returned something other than an IP address";
  return std::nullopt;
}

}  // namespace osk::transport
