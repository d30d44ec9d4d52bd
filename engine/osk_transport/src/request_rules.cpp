/*
 * Checks a request before anything is sent, and wraps the few libcurl facts the client needs.
 * parse_url hands the URL to libcurl's URL parser, then enforces the scheme, user-information and
 * host rules, throwing an InvalidRequest failure marked NotSent. The character checks work on raw
 * bytes, so the C locale never affects them.
 */
#include "request_rules.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <optional>

namespace osk::transport::detail {

void global_init() {
  static std::once_flag once;
  // call_once makes concurrent first callers wait until the single init has finished.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool has_http3() {
  const auto* info = curl_version_info(CURLVERSION_NOW);
  return info && (info->features & CURL_VERSION_HTTP3);
}

std::string lower(std::string_view s) {
  std::string out(s);
  // Lowercases ASCII only: bytes outside A-Z, UTF-8 included, pass through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Rejects control bytes, space, DEL and every byte above 126, then the separators listed next.
    if (c <= 32 || c >= 127) return false;
    if (std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

bool valid_header_value(std::string_view s) {
  for (unsigned char c : s)
    if ((c < 32 && c != '\t') || c == 127) return false;
  return true;
}

std::string ip_literal(std::string_view s) {
  // Brackets are stripped only as a pair around at least one character, so "[::1]" yields "::1".
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  return is_ip_literal(s) ? std::string(s) : std::string();
}

bool is_loopback(const std::string& host_or_ip) {
  std::string bare = ip_literal(host_or_ip);
  if (bare.empty()) return lower(host_or_ip) == "localhost";
  unsigned char v4[4];
  if (inet_pton(AF_INET, bare.c_str(), v4) == 1) return v4[0] == 127;
  return bare == "::1";
}

ParsedUrl parse_url(const std::string& url) {
  auto fail = [](const char* why) {
    return TransportFailure(FailureKind::InvalidRequest, Safety::NotSent, std::string("invalid request URL: ") + why);
  };
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) throw fail("not an absolute URL");
  auto part = [&](CURLUPart p, unsigned flags = 0) -> std::optional<std::string> {
    char* v = nullptr;
    if (curl_url_get(u.get(), p, &v, flags) != CURLUE_OK || !v) return std::nullopt;
    std::string s(v);
    curl_free(v);
    return s;
  };
  auto scheme = part(CURLUPART_SCHEME);
  if (!scheme || (lower(*scheme) != "http" && lower(*scheme) != "https")) throw fail("only http and https");
  if (part(CURLUPART_USER) || part(CURLUPART_PASSWORD)) throw fail("user information is not allowed");
  auto host = part(CURLUPART_HOST);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host || host->empty() || !port) throw fail("no host");
  // tls is true only for https, compared without regard to case.
  return ParsedUrl{*host, std::stol(*port), lower(*scheme) == "https"};
}

TransportFailure failure(FailureKind kind, Safety safety, std::string message, long status) {
  return TransportFailure(kind, safety, message, status);
}

}  // namespace osk::transport::detail
