/*
 * Tests the runtime configuration. builtin_runtime_policy returns a shared policy from which
 * rt::Options takes its defaults, and the same policy maps HTTP statuses and per-family vendor
 * codes to a kind and a retry class. load_runtime_policy parses a runtime document and an errors
 * document, reporting ConfigError codes on failure. validate checks a filled Options, normalized
 * clamps a RetryPolicy, and the transport helpers check that resolver output consists of IP
 * literals.
 */
#include <gtest/gtest.h>

#include "osk/configuration/runtime_policy.hpp"
#include "osk/runtime/options.hpp"
#include "osk/transport/options.hpp"

namespace cfg = osk::configuration;
namespace rt = osk::runtime;
namespace tr = osk::transport;

TEST(RuntimePolicy, BuiltinValuesAndClassification) {
  auto p = cfg::builtin_runtime_policy();
  EXPECT_EQ(p, cfg::builtin_runtime_policy());
  // Options copies its defaults from the policy; a null policy throws invalid_argument, as checked
  // at the end.
  rt::Options o(p);
  EXPECT_EQ(o.workers, 2u);
  EXPECT_EQ(o.default_timeout.count(), 30000);
  EXPECT_EQ(o.retry_tokens, 50u);
  EXPECT_EQ(o.retry_tokens_per_second, 1.0);
  EXPECT_EQ(o.http_version, tr::HttpVersion::Auto);
  // validate returns an empty optional when every setting is usable.
  EXPECT_FALSE(rt::validate(o).has_value());
  EXPECT_EQ(p->classify_status(429)->kind, "RateLimited");
  EXPECT_EQ(p->classify_status(503)->kind, "RemoteFailure");
  EXPECT_EQ(p->classify_status(418)->kind, "InvalidRequest");
  EXPECT_EQ(p->classify_status(529)->kind, "Overloaded");
  // A status with no mapping, such as 200, yields no classification.
  EXPECT_FALSE(p->classify_status(200).has_value());
  EXPECT_EQ(p->classify_vendor_code("openai.chat", "insufficient_quota")->retry_class, "AfterReset");
  EXPECT_FALSE(p->classify_vendor_code("openai.chat", "other").has_value());
  EXPECT_THROW(rt::Options(nullptr), std::invalid_argument);
}

TEST(RuntimePolicy, RefusesMalformedDocuments) {
  std::string rt_doc(cfg::builtin_runtime_document()), err_doc(cfg::builtin_error_document());
  struct Case { std::string runtime, errors, code; };
  // A truncated runtime document, one with only a version, and an unknown http_version name all
  // report "runtime.json". In the errors document, status 600 or an unknown kind report
  // "errors.statuses", and the "acme" vendor_codes entry reports "errors.vendor_codes".
  const Case cases[] = {
      {"{", err_doc, "runtime.json"},
      {R"({"version":1})", err_doc, "runtime.json"},
      {std::string(rt_doc).replace(rt_doc.find("\"Auto\""), 6, "\"Http9\""), err_doc, "runtime.json"},
      {rt_doc, R"({"version":1,"statuses":{"600":["RateLimited","Never"]},"vendor_codes":{}})", "errors.statuses"},
      {rt_doc, R"({"version":1,"statuses":{"429":["Busy","Never"]},"vendor_codes":{}})", "errors.statuses"},
      {rt_doc, R"({"version":1,"statuses":{},"vendor_codes":{"acme":{}}})", "errors.vendor_codes"},
  };
  for (const auto& c : cases) {
    auto r = cfg::load_runtime_policy(c.runtime, c.errors);
    ASSERT_TRUE(std::holds_alternative<osk::descriptor::ConfigError>(r)) << c.runtime << c.errors;
    EXPECT_EQ(std::get<osk::descriptor::ConfigError>(r).code, c.code);
  }
}

TEST(RuntimeOptions, ValidateRefusesUnusableSettings) {
  // Each edit breaks one setting of an otherwise valid Options: an out-of-range enum, zero IO
  // threads, a negative connection cap, a key containing CR/LF, zero response or SSE line limits,
  // or a negative refill rate.
  auto edits = std::vector<std::function<void(rt::Options&)>>{
      [](auto& o) { o.http_version = static_cast<tr::HttpVersion>(5); },
      [](auto& o) { o.transport.io_threads = 0; },
      [](auto& o) { o.transport.max_host_connections = -1; },
      [](auto& o) { o.api_key = tarnel::support::SecretString("sk\r\nX-Injected: 1"); },
      [](auto& o) { o.limits.max_response_bytes = 0; },
      [](auto& o) { o.limits.sse.max_line_bytes = 0; },
      [](auto& o) { o.retry_tokens_per_second = -1; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    rt::Options o(cfg::builtin_runtime_policy());
    edits[i](o);
    auto err = rt::validate(o);
    ASSERT_TRUE(err.has_value()) << i;
    // No message may echo the injected text carried in the key.
    EXPECT_EQ(err->message.find("X-Injected"), std::string::npos);
  }
}

TEST(RetryPolicy, NormalizedClampsValues) {
  rt::RetryPolicy p;
  // normalized raises attempts to at least 1 and clamps negative delays to 0.
  p.max_attempts = 0;
  p.base_delay = std::chrono::milliseconds(-5);
  p.max_delay = std::chrono::milliseconds(-1);
  auto n = rt::normalized(p);
  EXPECT_EQ(n.max_attempts, 1u);
  EXPECT_EQ(n.base_delay.count(), 0);
  EXPECT_EQ(n.max_delay.count(), 0);
  // base_delay is capped at max_delay, so 900 with a max of 300 gives 300.
  p.base_delay = std::chrono::milliseconds(900);
  p.max_delay = std::chrono::milliseconds(300);
  EXPECT_EQ(rt::normalized(p).base_delay.count(), 300);
}

TEST(Transport, ResolverResultsMustBeIpLiterals) {
  // Only bare addresses pass; brackets, zone suffixes, hostnames, three-part dotted forms, extra
  // labels and leading spaces are all refused.
  for (auto ok : {"127.0.0.1", "::1", "2001:db8::5"}) EXPECT_TRUE(tr::is_ip_literal(ok)) << ok;
  for (auto bad : {"", "localhost", "127.0.0.1.evil", "[::1]", "1.2.3", "fe80::1%eth0", " 127.0.0.1"})
    EXPECT_FALSE(tr::is_ip_literal(bad)) << bad;
  // invalid_resolution returns a value when the list is empty or when any entry is not an IP
  // literal.
  EXPECT_TRUE(tr::invalid_resolution({}).has_value());
  EXPECT_TRUE(tr::invalid_resolution({"10.0.0.1", "example.com"}).has_value());
  EXPECT_FALSE(tr::invalid_resolution({"10.0.0.1", "::1"}).has_value());
}
