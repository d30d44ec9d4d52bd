/*
 * Checks how HTTP and transport failures become osk::Error values. For HTTP errors, status and
 * response body together choose the error kind, retry class and vendor code. Retry-After values
 * become a bounded delay in milliseconds. The user-facing message is scrubbed of credentials and
 * kept to bounded, valid UTF-8. Every case uses the built-in runtime policy and a fixed clock, so
 * results depend on neither configuration files nor the wall clock.
 */
#include <gtest/gtest.h>

#include "osk/runtime/http_errors.hpp"
#include "tarnel/support/json_text.hpp"

namespace rt = osk::runtime;
namespace tr = osk::transport;
using osk::ErrorKind;
using osk::RetryClass;
using osk::RetrySafety;

namespace {

// The built-in policy pointer is dereferenced without a check, and every mapping below runs
// against it.
const auto& policy() { return *osk::configuration::builtin_runtime_policy(); }
// Passed as the current time, so HTTP-date Retry-After values give the same delta on every run.
const std::chrono::system_clock::time_point kNow = std::chrono::system_clock::from_time_t(784111777);  // 1994-11-06 08:49:37

}  // namespace

TEST(HttpErrors, StatusesAndVendorCodesMapToKinds) {
  struct Case {
    const char* family;
    long status;
    const char* body;
    ErrorKind kind;
    RetryClass retry;
    const char* code;
  };
  // The body can override the status. A 429 with insufficient_quota becomes QuotaExhausted with
  // AfterReset, and a 500 carrying overloaded_error becomes Overloaded. The vendor code prefers
  // the body's code string over its type (rate_limit_exceeded, not requests). For google.* bodies
  // it takes the status string, not the numeric code, even when the body is wrapped in an array.
  // It stays empty for empty or non-JSON bodies such as the HTML 504. An unlisted 4xx such as 418
  // falls to InvalidRequest.
  const Case cases[] = {
      {"openai.chat", 400, R"({"error":{"message":"bad","type":"invalid_request_error"}})", ErrorKind::InvalidRequest,
       RetryClass::Never, "invalid_request_error"},
      {"openai.chat", 401, "", ErrorKind::Authentication, RetryClass::Never, ""},
      {"openai.chat", 403, "", ErrorKind::Permission, RetryClass::Never, ""},
      {"openai.chat", 404, "", ErrorKind::NotFound, RetryClass::Never, ""},
      {"openai.chat", 408, "", ErrorKind::DeadlineExceeded, RetryClass::Transient, ""},
      {"openai.chat", 413, "", ErrorKind::ResourceLimit, RetryClass::Never, ""},
      {"openai.chat", 422, "", ErrorKind::InvalidRequest, RetryClass::Never, ""},
      {"openai.chat", 418, "", ErrorKind::InvalidRequest, RetryClass::Never, ""},
      {"openai.chat", 429, R"({"error":{"message":"slow down","type":"requests","code":"rate_limit_exceeded"}})",
       ErrorKind::RateLimited, RetryClass::Transient, "rate_limit_exceeded"},
      {"openai.responses", 429, R"({"error":{"message":"pay","type":"insufficient_quota","code":"insufficient_quota"}})",
       ErrorKind::QuotaExhausted, RetryClass::AfterReset, "insufficient_quota"},
      {"anthropic.messages", 529, R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})",
       ErrorKind::Overloaded, RetryClass::Transient, "overloaded_error"},
      {"anthropic.messages", 500, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})",
       ErrorKind::Overloaded, RetryClass::Transient, "overloaded_error"},
      {"google.generate", 429, R"({"error":{"code":429,"message":"quota","status":"RESOURCE_EXHAUSTED"}})",
       ErrorKind::RateLimited, RetryClass::Transient, "RESOURCE_EXHAUSTED"},
      {"google.interactions", 503, R"([{"error":{"code":503,"message":"unavailable","status":"UNAVAILABLE"}}])",
       ErrorKind::RemoteFailure, RetryClass::Transient, "UNAVAILABLE"},
      {"openai.chat", 504, "<html>gateway</html>", ErrorKind::DeadlineExceeded, RetryClass::Transient, ""},
      {"openai.chat", 502, "", ErrorKind::RemoteFailure, RetryClass::Transient, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.family) + " " + std::to_string(c.status));
    osk::Error e = rt::http_error(policy(), c.family, c.status, c.body, std::nullopt, {});
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.retry_class, c.retry);
    EXPECT_EQ(e.retry_safety, RetrySafety::RejectedBeforeOutput);
    EXPECT_EQ(e.http_status, c.status);
    EXPECT_EQ(e.vendor_code, c.code);
  }
}

TEST(HttpErrors, RetryAfterForms) {
  struct Case {
    std::optional<std::string_view> ms, value;
    std::optional<std::int64_t> expected;
  };
  // A parseable ms value wins ("250" beats "9"), and an unparseable one falls back to seconds
  // ("abc" with "3" gives 3000). Seconds may be fractional and padded (" 1.5 " gives 1500).
  // Negative delays clamp to 0, and huge ones, including an exponent-form ms value, clamp to
  // kMaxRetryAfterMs. An HTTP date ten seconds after kNow gives 10000 and one in the past gives 0.
  // The dash-separated weekday form and free text give no value.
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "2", 2000},
      {std::nullopt, " 1.5 ", 1500},
      {"250", "9", 250},
      {"abc", "3", 3000},
      {std::nullopt, "-4", 0},
      {std::nullopt, "99999999", rt::kMaxRetryAfterMs},
      {"1e300", std::nullopt, rt::kMaxRetryAfterMs},
      {std::nullopt, "Sun, 06 Nov 1994 08:49:47 GMT", 10000},
      {std::nullopt, "Sun, 06 Nov 1994 08:49:27 GMT", 0},
      {std::nullopt, "Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {std::nullopt, "soon", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.ms.value_or("-")) + " / " + std::string(c.value.value_or("-")));
    EXPECT_EQ(rt::parse_retry_after(c.ms, c.value, kNow), c.expected);
  }
  // A lower-case retry-after header of 7 seconds read from a response head yields 7000 ms.
  tr::ResponseHead head;
  head.headers = {{"retry-after", "7"}};
  EXPECT_EQ(rt::retry_after_ms(head, kNow), 7000);
}

TEST(HttpErrors, SafeMessageScrubsSecretsAndCredentialShapes) {
  const std::string key = "my-secret-key-123";
  const std::string header = "tenant-token-xyz";
  // Besides the caller's own secrets and common credential shapes, the text holds ordinary words
  // that contain "sk-" ("risk-free", "task-based"). Shape matching must not fire inside such
  // words. For Bearer, only the token is replaced and the scheme word stays.
  const std::string body = R"({"error":{"message":"Incorrect API key provided: my-secret-key-123 for tenant-token-xyz; )"
                           R"(also sk-proj-abcdefgh1234 and AIzaSyA1234567890abcdefghij and Bearer abc.def, )"
                           R"(but risk-free task-based text stays"}})";
  osk::Error e = rt::http_error(policy(), "openai.chat", 401, body, std::nullopt, {key, header, ""});
  EXPECT_EQ(e.safe_message.find(key), std::string::npos);
  EXPECT_EQ(e.safe_message.find(header), std::string::npos);
  EXPECT_EQ(e.safe_message.find("sk-proj"), std::string::npos);
  EXPECT_EQ(e.safe_message.find("AIzaSy"), std::string::npos);
  EXPECT_EQ(e.safe_message.find("abc.def"), std::string::npos);
  EXPECT_NE(e.safe_message.find("Bearer [redacted]"), std::string::npos);
  EXPECT_NE(e.safe_message.find("risk-free task-based text stays"), std::string::npos);
  // For a 401 the message is a fixed credentials sentence followed by the vendor message, with the
  // secret replaced in place.
  EXPECT_EQ(e.safe_message.rfind("The provider rejected the credentials: Incorrect API key provided: [redacted]", 0), 0u);
}

TEST(HttpErrors, SafeMessageIsBoundedValidUtf8) {
  // The lone \xC3 must become U+FFFD, and CR and LF each become a space. The 300 three-byte euro
  // signs make the text long enough that it has to be cut.
  std::string vendor = "bad \xC3 byte\r\nnext ";
  for (int i = 0; i < 300; ++i) vendor += "\xE2\x82\xAC";  // 3-byte euro signs
  const std::string m = rt::safe_message(ErrorKind::RemoteFailure, vendor, {});
  // Cutting only at character boundaries can drop at most two bytes of a trailing euro sign, hence
  // the window from max-2 to max bytes.
  EXPECT_LE(m.size(), rt::kMaxSafeMessageBytes);
  EXPECT_GT(m.size(), rt::kMaxSafeMessageBytes - 3);
  EXPECT_TRUE(tarnel::support::valid_utf8(m));
  EXPECT_NE(m.find("bad \xEF\xBF\xBD byte  next"), std::string::npos);
  // A whitespace-only vendor message counts as absent, leaving only the fixed sentence for the
  // error kind.
  EXPECT_EQ(rt::safe_message(ErrorKind::Cancelled, "  ", {}), "The request was cancelled.");
}

TEST(HttpErrors, TransportFailuresKeepHowFarTheRequestGot) {
  struct Case {
    tr::FailureKind kind;
    tr::Safety safety;
    ErrorKind expected;
    RetryClass retry;
    RetrySafety retry_safety;
  };
  // The transport safety stage carries over unchanged as RetrySafety. Only Transport and
  // DeadlineExceeded are Transient, even after output was observed, and the other kinds are Never.
  const Case cases[] = {
      {tr::FailureKind::Transport, tr::Safety::NotSent, ErrorKind::Transport, RetryClass::Transient, RetrySafety::NotSent},
      {tr::FailureKind::Transport, tr::Safety::OutputObserved, ErrorKind::Transport, RetryClass::Transient,
       RetrySafety::OutputObserved},
      {tr::FailureKind::DeadlineExceeded, tr::Safety::PossiblyAccepted, ErrorKind::DeadlineExceeded,
       RetryClass::Transient, RetrySafety::PossiblyAccepted},
      {tr::FailureKind::Cancelled, tr::Safety::NotSent, ErrorKind::Cancelled, RetryClass::Never, RetrySafety::NotSent},
      {tr::FailureKind::ResourceLimit, tr::Safety::OutputObserved, ErrorKind::ResourceLimit, RetryClass::Never,
       RetrySafety::OutputObserved},
      {tr::FailureKind::Unsupported, tr::Safety::NotSent, ErrorKind::Unsupported, RetryClass::Never,
       RetrySafety::NotSent},
      {tr::FailureKind::InvalidRequest, tr::Safety::NotSent, ErrorKind::InvalidRequest, RetryClass::Never,
       RetrySafety::NotSent},
  };
  for (const Case& c : cases) {
    osk::Error e = rt::transport_error(tr::TransportFailure(c.kind, c.safety, "connect to 127.0.0.1 failed"), {});
    EXPECT_EQ(e.kind, c.expected);
    EXPECT_EQ(e.retry_class, c.retry);
    EXPECT_EQ(e.retry_safety, c.retry_safety);
  }
}
