/*
 * Builds an immutable RuntimePolicy from two JSON documents. The runtime document holds scalar
 * settings. The error document maps HTTP statuses and per-family vendor codes to a pair of an
 * error kind and a retry class. Every value is checked through a Reader, which is given the
 * document name and the path of the value. A Refusal raised during loading becomes the returned
 * ConfigError. The built-in documents are compiled in and loaded only once, on the first call to
 * builtin_runtime_policy.
 */
#include "osk/configuration/runtime_policy.hpp"

#include <algorithm>
#include <cmath>

#include "osk/descriptor/detail/reader.hpp"
#include "osk/descriptor/policy.hpp"
#include "tarnel/support/json_text.hpp"

namespace osk::configuration {
namespace {

using descriptor::ConfigError;
using descriptor::detail::Reader;

// Lists exactly the seven keys that load_runtime_policy requires through expect_object.
constexpr std::string_view kRuntimeDocument =
    R"({"default_timeout_ms":30000,"http_version":"Auto","retry_tokens":50,"retry_tokens_per_second":1.0,)"
    R"("slow_callback_threshold_ms":100,"version":1,"workers":2})";

// Statuses and vendor codes, generated from tools/provider_policy/errors.json.
constexpr std::string_view kErrorDocument =
#include "generated/error_policy.inc"
    ;

// Both documents are parsed with the same size cap and nesting cap.
constexpr std::uint64_t kMaxBytes = 1048576;
constexpr std::uint64_t kMaxDepth = 16;

// Mapping strings must match one of these names exactly, including case.
constexpr std::string_view kErrorKinds[] = {
    "InvalidConfig", "InvalidRequest", "Unsupported",    "Transport",      "ProtocolCorrupt", "Truncated",
    "RemoteFailure", "Cancelled",      "DeadlineExceeded", "ResourceLimit", "Misuse",          "ReplayIneligible",
    "Authentication", "Permission",    "NotFound",       "RateLimited",    "QuotaExhausted",  "LimitUnknown",
    "Overloaded"};
constexpr std::string_view kRetryClasses[] = {"Never", "Transient", "AfterReset", "Unknown"};
// The position of each name is its HttpVersion value, so the order must follow the enum. For
// example, "Http2PriorKnowledge" at index 2 becomes HttpVersion 2.
constexpr std::string_view kHttpVersions[] = {"Auto", "Http1_1", "Http2PriorKnowledge", "Http3Preferred",
                                              "Http3Only"};

template <std::size_t N>
bool one_of(const std::string_view (&names)[N], std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Both strings are read before either one is checked. A failed check is reported on the element at
// fault, index 0 or index 1, rather than on the whole list.
ErrorMapping read_mapping(const Reader& r) {
  if (r.array_size() != 2) r.fail("must be a list of an error kind and a retry class");
  ErrorMapping m{r.at(std::size_t{0}).string(), r.at(std::size_t{1}).string()};
  if (!one_of(kErrorKinds, m.kind)) r.at(std::size_t{0}).fail("unknown error kind");
  if (!one_of(kRetryClasses, m.retry_class)) r.at(std::size_t{1}).fail("unknown retry class");
  return m;
}

// "404" or a class such as "5xx".
bool valid_status_key(std::string_view k) {
  // The first digit must be 1 to 5, which limits keys to 100–599. "404" is an exact status and
  // "5xx" is a class. "600", "4x4" and "50" are all refused.
  if (k.size() != 3 || k[0] < '1' || k[0] > '5') return false;
  bool exact = std::isdigit(static_cast<unsigned char>(k[1])) && std::isdigit(static_cast<unsigned char>(k[2]));
  return exact || (k[1] == 'x' && k[2] == 'x');
}

// Zero is refused. The upper limit of 86400000 ms is one day, which fits easily in the signed
// result.
std::int64_t read_millis(const Reader& r) {
  std::uint64_t v = r.unsigned_int();
  if (v == 0 || v > 86400000) r.fail("must be between 1 and 86400000 milliseconds");
  return static_cast<std::int64_t>(v);
}

}  // namespace

// An exact entry takes precedence over its class: 503 first looks up "503" and only then "5xx".
// Values outside 100–599 return nullopt without any lookup.
std::optional<ErrorMapping> RuntimePolicy::classify_status(int status) const {
  if (status < 100 || status > 599) return std::nullopt;
  std::string exact = std::to_string(status);
  if (auto it = statuses_.find(exact); it != statuses_.end()) return it->second;
  std::string cls = exact.substr(0, 1) + "xx";
  if (auto it = statuses_.find(cls); it != statuses_.end()) return it->second;
  return std::nullopt;
}

// The lookup has two levels, family and then code. A miss at either level returns nullopt.
std::optional<ErrorMapping> RuntimePolicy::classify_vendor_code(std::string_view family, std::string_view code) const {
  auto f = vendor_codes_.find(family);
  if (f == vendor_codes_.end()) return std::nullopt;
  auto c = f->second.find(code);
  if (c == f->second.end()) return std::nullopt;
  return c->second;
}

std::string_view builtin_runtime_document() { return kRuntimeDocument; }
std::string_view builtin_error_document() { return kErrorDocument; }

// The runtime document is read and checked completely before the error document is parsed.
descriptor::Result<std::shared_ptr<const RuntimePolicy>> load_runtime_policy(std::string_view runtime_json,
                                                                             std::string_view error_json) {
  try {
    auto policy = std::make_shared<RuntimePolicy>();
    tarnel::json rt = descriptor::detail::parse(runtime_json, kMaxBytes, kMaxDepth, "runtime.json",
                                                "the runtime document");
    Reader top(rt, "runtime.json", "$");
    top.expect_object({"default_timeout_ms", "http_version", "retry_tokens", "retry_tokens_per_second",
                       "slow_callback_threshold_ms", "version", "workers"});
    Reader version = top.at("version");
    if (version.unsigned_int() != 1) version.fail("unsupported version");
    Reader workers = top.at("workers");
    // The value is stored before the range check. Zero workers is accepted here.
    policy->workers_ = workers.unsigned_int();
    if (policy->workers_ > 1024) workers.fail("must be at most 1024");
    Reader http = top.at("http_version");
    std::string hv = http.string();
    auto pos = std::find(std::begin(kHttpVersions), std::end(kHttpVersions), hv);
    if (pos == std::end(kHttpVersions)) http.fail("unknown HTTP version");
    // A name found in kHttpVersions is converted to the enum through its index.
    policy->http_version_ = static_cast<transport::HttpVersion>(pos - std::begin(kHttpVersions));
    policy->default_timeout_ = std::chrono::milliseconds(read_millis(top.at("default_timeout_ms")));
    policy->slow_callback_threshold_ = std::chrono::milliseconds(read_millis(top.at("slow_callback_threshold_ms")));
    policy->retry_tokens_ = top.at("retry_tokens").unsigned_int();
    Reader rate = top.at("retry_tokens_per_second");
    policy->retry_tokens_per_second_ = rate.number();
    if (policy->retry_tokens_per_second_ < 0) rate.fail("must not be negative");

    tarnel::json er = descriptor::detail::parse(error_json, kMaxBytes, kMaxDepth, "errors.json",
                                                "the error document");
    Reader etop(er, "errors.json", "$");
    etop.expect_object({"statuses", "vendor_codes", "version"});
    Reader eversion = etop.at("version");
    if (eversion.unsigned_int() != 1) eversion.fail("unsupported version");
    Reader statuses = etop.at("statuses");
    statuses.expect_object();
    for (auto it = statuses.value().begin(); it != statuses.value().end(); ++it) {
      // The entry's path is its parent's path plus the status key, so an error points at that
      // exact key.
      Reader entry(it.value(), "errors.statuses", statuses.path() + "." + it.key());
      if (!valid_status_key(it.key())) entry.fail("status must be a number from 100 to 599 or a class such as 5xx");
      policy->statuses_[it.key()] = read_mapping(entry);
    }
    Reader vendors = etop.at("vendor_codes");
    vendors.expect_object();
    for (auto it = vendors.value().begin(); it != vendors.value().end(); ++it) {
      Reader fam(it.value(), "errors.vendor_codes", vendors.path() + "." + it.key());
      if (!descriptor::known_family(it.key())) fam.fail("unknown provider family");
      fam.expect_object();
      // operator[] creates the family's map even when its object is empty. Every code in that
      // family then misses in classify_vendor_code.
      auto& codes = policy->vendor_codes_[it.key()];
      for (auto c = it.value().begin(); c != it.value().end(); ++c)
        codes[c.key()] = read_mapping(Reader(c.value(), "errors.vendor_codes", fam.path() + "." + c.key()));
    }
    // The identity is derived from both parsed documents, not from the raw text.
    policy->identity_ = descriptor::detail::identity(rt, er);
    return std::shared_ptr<const RuntimePolicy>(std::move(policy));
  } catch (const descriptor::detail::Refusal& r) {
    return r.error;
  } catch (const tarnel::support::JsonError&) {
    return ConfigError{"runtime.json", "$", "the policy holds a value that cannot be written as JSON"};
  }
}

std::shared_ptr<const RuntimePolicy> builtin_runtime_policy() {
  // As a function-local static, this is initialized once and safely across threads. If the
  // built-in documents were refused, std::get would throw std::bad_variant_access on that first
  // call.
  static const std::shared_ptr<const RuntimePolicy> policy =
      std::get<std::shared_ptr<const RuntimePolicy>>(load_runtime_policy(kRuntimeDocument, kErrorDocument));
  return policy;
}

}  // namespace osk::configuration
