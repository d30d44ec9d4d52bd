// What a request may be before anything is sent: absolute http(s) URLs
// without user information, token methods and header names, header values
// without control characters. And the few libcurl facts the client needs.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "osk/transport/http.hpp"

namespace osk::transport::detail {

using Clock = std::chrono::steady_clock;

// curl_global_init, once per process.
void global_init();
bool has_http3();

std::string lower(std::string_view s);
bool is_token(std::string_view s);
// Header values: visible ASCII, space and tab; above all never CR, LF or NUL.
bool valid_header_value(std::string_view s);
// A URL host that is an address ("127.0.0.1", "[::1]"): the bare address,
// else empty.
std::string ip_literal(std::string_view s);
bool is_loopback(const std::string& host_or_ip);

struct ParsedUrl {
  std::string host;  // as in the URL (IPv6 in brackets)
  long port = 0;
  bool tls = false;
};

// Refuses anything but absolute http(s) URLs without user information.
ParsedUrl parse_url(const std::string& url);

TransportFailure failure(FailureKind kind, Safety safety, std::string message, long status = 0);

}  // namespace osk::transport::detail
