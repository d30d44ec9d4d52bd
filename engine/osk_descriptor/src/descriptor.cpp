/*
 * Validates untrusted provider descriptor JSON against a descriptor policy (the built-in one when
 * null) and produces a ValidatedDescriptor. parse_descriptor checks the fixed top-level keys, the
 * id, the family, the base URL and the headers. The two richer loaders then layer caller overrides
 * and, for anthropic.messages only, deployment headers, in that order, so later sources replace
 * same-named earlier headers. Checks report failure by throwing detail::Refusal through refuse or
 * Reader::fail, and guarded turns that into the ConfigError side of the Result.
 */
#include "osk/descriptor/descriptor.hpp"

#include <algorithm>
#include <cctype>

#include "osk/descriptor/detail/reader.hpp"

namespace osk::descriptor {
namespace {

using detail::Reader;
using detail::refuse;

constexpr std::size_t kMaxHeaderName = 256;
constexpr std::size_t kMaxHeaderValue = 8192;
// Caps the number of headers both from the document and after overrides are applied.
constexpr std::size_t kMaxHeaders = 64;

// Compared ignoring case through iequals, so every entry here is written in lower case.
constexpr std::string_view kReservedHeaders[] = {
    "authorization", "proxy-authorization", "x-api-key", "x-goog-api-key", "cookie", "host", "content-length",
    "content-type", "transfer-encoding", "connection", "upgrade", "te", "expect", "keep-alive"};

// Case folding goes through std::tolower on each byte, so only single-byte letters fold; the size
// check comes first so the comparison never reads past the shorter string.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Accepts the HTTP token characters: letters, digits and the listed punctuation.
bool tchar(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// For example, "p.v2_x-1" passes, while "-p" fails on its first character and an empty or 129-byte
// id fails outright.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128 || !std::isalnum(static_cast<unsigned char>(id[0]))) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

// Absolute http(s) URL without user info, query or fragment; returns the
// reason for refusal or an empty string. Only ASCII is accepted, so what the
// transport sends is exactly what was validated.
std::string url_problem(std::string_view url) {
  // Runs before any parsing, so every later step sees only visible ASCII with no space or
  // backslash.
  if (url.size() > 2048) return "is longer than 2048 bytes";
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == '\\') return "may hold only visible ASCII characters";
  }
  std::string_view rest;
  // The scheme is matched ignoring case; `rest` is everything after the "//".
  if (url.size() >= 7 && iequals(url.substr(0, 7), "http://")) rest = url.substr(7);
  else if (url.size() >= 8 && iequals(url.substr(0, 8), "https://")) rest = url.substr(8);
  else return "must be an absolute http or https URL";
  // Searches the whole URL, so a '?' or '#' anywhere, even in the path, is refused.
  if (url.find_first_of("?#") != std::string_view::npos) return "must not have a query or fragment";
  // The authority ends at the first '/', or at the end of the string when there is no path.
  std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) return "must not carry user information";
  std::string_view host = authority, port;
  // A bracketed host must be non-empty and hold only hex digits, ':' and '.'. The brackets stay
  // part of `host`, and anything after ']' must be ":port".
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return "has a malformed IPv6 host";
    for (char c : authority.substr(1, close - 1))
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return "has a malformed IPv6 host";
    host = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return "has a malformed port";
      port = after.substr(1);
      if (port.empty()) return "has a malformed port";
    }
  } else {
    // For a rest of "h:8443/v1", the authority is "h:8443", the host is "h" and the port is
    // "8443"; a trailing ':' with no digits is refused.
    auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return "has a malformed port";
    }
    for (char c : host)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_')
        return "has a malformed host";
  }
  if (host.empty()) return "has no host";
  if (!port.empty()) {
    // At most five digits keeps std::stoi within int range. The range check then refuses values
    // such as 0 and 99999.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return "has a malformed port";
    int p = std::stoi(std::string(port));
    if (p < 1 || p > 65535) return "has a port outside 1 to 65535";
  }
  return {};
}

// Checks run in order (token syntax, reserved name, value), and the first failure throws, so later
// checks assume the earlier ones passed.
void check_header(const std::string& code, const std::string& path, std::string_view name, std::string_view value) {
  if (!valid_header_name(name)) refuse(code, path, "header name must be an HTTP token of at most 256 bytes");
  if (reserved_header_name(name))
    refuse(code, path, "header '" + std::string(name) + "' is set by the transport and cannot be configured");
  // The value is never quoted: it may be a secret.
  if (!valid_header_value(value))
    refuse(code, path,
           "header '" + std::string(name) + "' has a value that is not visible ASCII, space or tab of at most 8192 bytes");
}

// A case-insensitive match is replaced in place, taking the new name's spelling, so header order
// is kept; otherwise the header is appended.
void put_header(Headers& headers, std::string name, std::string value) {
  for (auto& h : headers)
    if (iequals(h.first, name)) {
      h = {std::move(name), std::move(value)};
      return;
    }
  headers.emplace_back(std::move(name), std::move(value));
}

// A null policy is swapped for the built-in one before its descriptor size and depth limits are
// used to parse.
ValidatedDescriptor parse_descriptor(std::string_view source, std::shared_ptr<const DescriptorPolicy> policy) {
  if (!policy) policy = builtin_policy();
  const auto& limits = policy->resources();
  tarnel::json doc = detail::parse(source, limits.descriptor_bytes, limits.descriptor_depth, "descriptor.json",
                                   "the descriptor");
  Reader top(doc, "descriptor.json", "$");
  // Lists every key the object may hold; "headers" is the only one that is optional.
  top.expect_object({"version", "id", "revision", "family", "base_url", "headers"});

  auto field = [&](const char* key) { return Reader(top.at(key).value(), std::string("descriptor.") + key, std::string("$.") + key); };
  // Missing required keys are refused here with a per-key code, before any field is read.
  for (const char* key : {"version", "id", "revision", "family", "base_url"})
    if (!top.has(key)) refuse(std::string("descriptor.") + key, std::string("$.") + key, "is missing");

  Reader version = field("version");
  if (version.unsigned_int() != 1) version.fail("unsupported descriptor version");

  ValidatedDescriptor d;
  Reader id = field("id");
  d.id = id.string();
  if (!valid_id(d.id))
    id.fail("must start with a letter or digit and hold at most 128 letters, digits, '.', '_' or '-'");
  d.revision = field("revision").unsigned_int();
  Reader family = field("family");
  d.family = family.string();
  // The family must appear in this policy, which may allow fewer families than known_family does.
  if (!policy->family(d.family)) family.fail("names a provider family the policy does not allow");
  Reader base_url = field("base_url");
  d.base_url = base_url.string();
  // After the URL passes, trailing slashes are stripped; a host is guaranteed at this point, so
  // the string never empties.
  if (auto why = url_problem(d.base_url); !why.empty()) base_url.fail(why);
  while (d.base_url.back() == '/') d.base_url.pop_back();

  if (top.has("headers")) {
    Reader headers = field("headers");
    headers.expect_object();
    // The count is checked before iterating, so an oversized object is refused without checking
    // any of its entries.
    if (headers.value().size() > kMaxHeaders) headers.fail("holds more than 64 headers");
    for (auto it = headers.value().begin(); it != headers.value().end(); ++it) {
      std::string path = "$.headers." + it.key();
      if (!it.value().is_string()) refuse("descriptor.headers", path, "header value must be a string");
      const auto& value = it.value().get_ref<const std::string&>();
      check_header("descriptor.headers", path, it.key(), value);
      // JSON keys can differ only by case, so duplicates are found with iequals against the
      // headers already accepted.
      for (const auto& h : d.headers)
        if (iequals(h.first, it.key())) refuse("descriptor.headers", path, "header is given twice");
      d.headers.emplace_back(it.key(), value);
    }
  }
  d.policy = std::move(policy);
  return d;
}

// Each override is validated before it is merged. The total is checked only after all are merged,
// because a replacement does not grow the list.
void apply_overrides(ValidatedDescriptor& d, const Headers& overrides) {
  for (std::size_t i = 0; i < overrides.size(); ++i) {
    const auto& [name, value] = overrides[i];
    check_header("descriptor.override", "overrides[" + std::to_string(i) + "]", name, value);
    put_header(d.headers, name, value);
  }
  if (d.headers.size() > kMaxHeaders) refuse("descriptor.override", "overrides", "more than 64 headers in total");
}

// Only Refusal is converted; any other exception passes to the caller.
template <class F>
Result<ValidatedDescriptor> guarded(F&& f) {
  try {
    return f();
  } catch (const detail::Refusal& r) {
    return r.error;
  }
}

}  // namespace

bool valid_header_name(std::string_view name) {
  return !name.empty() && name.size() <= kMaxHeaderName &&
         std::all_of(name.begin(), name.end(), [](char c) { return tchar(static_cast<unsigned char>(c)); });
}

bool reserved_header_name(std::string_view name) {
  return std::any_of(std::begin(kReservedHeaders), std::end(kReservedHeaders),
                     [&](std::string_view r) { return iequals(r, name); });
}

// Tab (0x09) is the only control byte allowed; DEL (0x7F) and anything above it are refused.
bool valid_header_value(std::string_view value) {
  return value.size() <= kMaxHeaderValue && std::all_of(value.begin(), value.end(), [](char c) {
           auto u = static_cast<unsigned char>(c);
           return (u >= 0x20 && u < 0x7F) || c == '\t';
         });
}

Result<ValidatedDescriptor> load(std::string_view source, std::shared_ptr<const DescriptorPolicy> policy) {
  return guarded([&] { return parse_descriptor(source, std::move(policy)); });
}

Result<ValidatedDescriptor> load_with_environment_headers(std::string_view source, const Headers& overrides,
                                                          std::shared_ptr<const DescriptorPolicy> policy) {
  return guarded([&] {
    ValidatedDescriptor d = parse_descriptor(source, std::move(policy));
    apply_overrides(d, overrides);
    return d;
  });
}

Result<ValidatedDescriptor> load_with_deployment_headers(std::string_view source, const Headers& overrides,
                                                         const DeploymentHeaderEnvironment& environment,
                                                         std::shared_ptr<const DescriptorPolicy> policy) {
  return guarded([&] {
    ValidatedDescriptor d = parse_descriptor(source, std::move(policy));
    apply_overrides(d, overrides);
    // Deployment headers are applied after the overrides, so a value here replaces an override
    // with the same name.
    const std::pair<const char*, const std::optional<std::string>*> deployment[] = {
        {"anthropic-workspace-id", &environment.anthropic_workspace_id},
        {"anthropic-beta", &environment.anthropic_beta}};
    for (const auto& [name, value] : deployment) {
      if (!value->has_value()) continue;
      // The family check runs only when a value is present, so a non-Anthropic descriptor with an
      // empty environment loads normally.
      if (d.family != "anthropic.messages")
        refuse("descriptor.deployment_headers", "environment", "deployment headers apply only to anthropic.messages");
      check_header("descriptor.deployment_headers", "environment", name, **value);
      put_header(d.headers, name, **value);
    }
    return d;
  });
}

}  // namespace osk::descriptor
