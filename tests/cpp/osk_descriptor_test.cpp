/*
 * Tests the descriptor loader and the policy documents it runs under. The built-in policy and
 * codec-defaults texts are checked to be canonical JSON. load_policy combines a families document
 * with a resources document, clamping oversized limits and refusing malformed input with a
 * ConfigError whose code names the failing document. load and its header-merging variants turn
 * descriptor text into a ValidatedDescriptor, or into a ConfigError whose code names the offending
 * field. A null policy pointer stands for the built-in policy, since the loaded descriptor then
 * carries builtin_policy() itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "osk/descriptor/descriptor.hpp"
#include "osk/descriptor/policy.hpp"
#include "tarnel/support/json_text.hpp"

namespace d = osk::descriptor;

namespace {

// Builds a descriptor with version 1, id "local-chat" and revision 3. extra is pasted just before
// the closing brace, so it must begin with a comma, e.g. source(R"(,"headers":{}...)"). family and
// url are pasted raw, so they must not contain quotes.
std::string source(const std::string& extra = "", const std::string& family = "openai.chat",
                   const std::string& url = "http://127.0.0.1:8080/v1") {
  return R"({"version":1,"id":"local-chat","revision":3,"family":")" + family + R"(","base_url":")" + url + "\"" +
         extra + "}";
}

// Records a failure when the result holds a descriptor. std::get then throws bad_variant_access,
// which gtest reports as an exception in the test.
const d::ConfigError& error_of(const d::Result<d::ValidatedDescriptor>& r) {
  EXPECT_TRUE(std::holds_alternative<d::ConfigError>(r));
  return std::get<d::ConfigError>(r);
}

}  // namespace

TEST(BuiltinPolicy, DocumentsAreCanonicalAndLoad) {
  // The identity hashes the canonical forms; the built-in texts already are.
  for (auto text : {d::builtin_policy_document(), d::codec_defaults_document()})
    EXPECT_EQ(tarnel::support::dump_canonical(tarnel::support::parse_json(text)), text);
  // Pins exact byte lengths, so any edit to either built-in text, which also changes the identity
  // hash, shows up here.
  EXPECT_EQ(d::builtin_policy_document().size(), 8301u);
  EXPECT_EQ(d::codec_defaults_document().size(), 760u);
  auto policy = d::builtin_policy();
  // builtin_policy hands out the same shared pointer on each call, so comparing pointers is
  // enough.
  EXPECT_EQ(policy, d::builtin_policy());
  EXPECT_EQ(policy->identity().size(), 32u);
  EXPECT_EQ(policy->revision(), 4u);
  ASSERT_EQ(policy->families().size(), 5u);
  EXPECT_TRUE(policy->family("anthropic.messages")->required_output_cap);
  EXPECT_EQ(policy->resources().descriptor_bytes, 65536u);
  EXPECT_EQ(policy->admission().descriptor_depth, 64u);
  ASSERT_NE(policy->default_model("google.generate"), nullptr);
}

TEST(LoadPolicy, ClampsResourcesAndChangesIdentity) {
  auto doc = tarnel::support::parse_json(d::codec_defaults_document());
  // 1u << 30 is 1073741824, well above the 1048576 the loaded policy ends up with; load_policy
  // clamps it rather than refusing.
  doc["resources"]["descriptor_bytes"] = 1u << 30;  // above its ceiling
  // A json_depth above the built-in ceiling is clamped to 256, not refused.
  doc["admission"]["json_depth"] = 100000;          // above the built-in ceiling
  auto r = d::load_policy(d::builtin_policy_document(), doc.dump());
  ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const d::DescriptorPolicy>>(r));
  auto policy = std::get<0>(r);
  EXPECT_EQ(policy->resources().descriptor_bytes, 1048576u);
  EXPECT_EQ(policy->admission().json_depth, 256u);
  // Even clamped values change the identity, because the resources document now differs from the
  // built-in one.
  EXPECT_NE(policy->identity(), d::builtin_policy()->identity());
}

TEST(LoadPolicy, RefusesMalformedDocuments) {
  auto codec = std::string(d::codec_defaults_document());
  auto fam = tarnel::support::parse_json(d::builtin_policy_document());
  // Each case starts from a fresh copy of the parsed families document and applies one edit, so
  // edits never leak between cases.
  auto with = [&](auto edit) {
    auto copy = fam;
    edit(copy);
    return copy.dump();
  };
  struct Case { std::string families, resources, code; };
  // Every families-document defect reports "policy.families": a bare "[", a wrong version, an
  // unknown family, a changed stop_reasons value, a repeated family entry and an extra top-level
  // key. Only the cut-down resources document reports "policy.resources".
  const Case cases[] = {
      {"[", codec, "policy.families"},
      {with([](auto& j) { j["version"] = 2; }), codec, "policy.families"},
      {with([](auto& j) { j["families"][0]["family"] = "acme.chat"; }), codec, "policy.families"},
      {with([](auto& j) { j["families"][1]["stop_reasons"]["end_turn"] = "Finished"; }), codec, "policy.families"},
      {with([](auto& j) { j["families"][1] = j["families"][0]; }), codec, "policy.families"},
      {with([](auto& j) { j["extra"] = 1; }), codec, "policy.families"},
      {std::string(d::builtin_policy_document()), R"({"version":1})", "policy.resources"},
  };
  for (const auto& c : cases) {
    auto r = d::load_policy(c.families, c.resources);
    ASSERT_TRUE(std::holds_alternative<d::ConfigError>(r)) << c.families.substr(0, 80);
    EXPECT_EQ(std::get<d::ConfigError>(r).code, c.code);
  }
  // A zero limit is refused rather than clamped, and the error path names the field in "$."-rooted
  // path form.
  auto zero = tarnel::support::parse_json(codec);
  zero["resources"]["json_depth"] = 0;
  auto r = d::load_policy(d::builtin_policy_document(), zero.dump());
  ASSERT_TRUE(std::holds_alternative<d::ConfigError>(r));
  EXPECT_EQ(std::get<d::ConfigError>(r).path, "$.resources.json_depth");
}

TEST(LoadDescriptor, AcceptsValidSources) {
  // The trailing slash on base_url is dropped, as v.base_url below shows, and the one header is
  // kept.
  auto r = d::load(source(R"(,"headers":{"X-Client":"support-bot"})", "openai.chat", "https://api.example.com/v1/"),
                   nullptr);
  ASSERT_TRUE(std::holds_alternative<d::ValidatedDescriptor>(r)) << error_of(r).message;
  const auto& v = std::get<d::ValidatedDescriptor>(r);
  EXPECT_EQ(v.id, "local-chat");
  EXPECT_EQ(v.revision, 3u);
  EXPECT_EQ(v.base_url, "https://api.example.com/v1");
  ASSERT_EQ(v.headers.size(), 1u);
  // With a nullptr policy the descriptor carries the built-in policy's shared pointer.
  EXPECT_EQ(v.policy, d::builtin_policy());
  // A bracketed IPv6 host, an uppercase scheme, and a host with hyphen and underscore plus port
  // and path all load.
  for (auto url : {"http://[::1]:8080", "HTTP://localhost", "https://a.b-c_d.example:443/x/y"})
    EXPECT_TRUE(std::holds_alternative<d::ValidatedDescriptor>(d::load(source("", "openai.chat", url), nullptr)))
        << url;
}

TEST(LoadDescriptor, RefusesMalformedOrUnsafeSources) {
  struct Case { std::string text, code; };
  // Each code names the first field that fails. Non-JSON text, non-object roots, 70000 bytes (over
  // the 65536 descriptor_bytes above) and an api_key field all report "descriptor.json". base_url
  // is refused for a non-http scheme, user info, a query, a fragment, an empty host, a port over
  // 65535 or a space. Headers are refused for Authorization, a mixed-case content-length, CR/LF or
  // NUL in values, a space in the name, case-insensitive repeats and non-string values.
  const Case cases[] = {
      {"not json", "descriptor.json"},
      {"[]", "descriptor.json"},
      {std::string(70000, ' ') + "{}", "descriptor.json"},
      {std::string(20, '[') + std::string(20, ']'), "descriptor.json"},
      {source(R"(,"api_key":"sk-1")"), "descriptor.json"},
      {R"({"version":1,"revision":1,"family":"openai.chat","base_url":"http://h"})", "descriptor.id"},
      {source().replace(source().find("\"version\":1"), 11, "\"version\":2"), "descriptor.version"},
      {source().replace(source().find("local-chat"), 10, "-bad"), "descriptor.id"},
      {source().replace(source().find("\"revision\":3"), 12, "\"revision\":-1"), "descriptor.revision"},
      {source("", "acme.chat"), "descriptor.family"},
      {source("", "openai.chat", "ftp://h/x"), "descriptor.base_url"},
      {source("", "openai.chat", "http://user:pw@h/x"), "descriptor.base_url"},
      {source("", "openai.chat", "http://h/x?key=1"), "descriptor.base_url"},
      {source("", "openai.chat", "http://h/x#f"), "descriptor.base_url"},
      {source("", "openai.chat", "http:///x"), "descriptor.base_url"},
      {source("", "openai.chat", "http://h:99999"), "descriptor.base_url"},
      {source("", "openai.chat", "http://h/a b"), "descriptor.base_url"},
      {source(R"(,"headers":{"Authorization":"Bearer x"})"), "descriptor.headers"},
      {source(R"(,"headers":{"content-LENGTH":"1"})"), "descriptor.headers"},
      {source(R"(,"headers":{"X-A":"a\r\nX-B: b"})"), "descriptor.headers"},
      {source(R"(,"headers":{"X-A":"a\u0000"})"), "descriptor.headers"},
      {source(R"(,"headers":{"Bad Name":"v"})"), "descriptor.headers"},
      {source(R"(,"headers":{"X-A":"1","x-a":"2"})"), "descriptor.headers"},
      {source(R"(,"headers":{"X-A":1})"), "descriptor.headers"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(d::load(c.text, nullptr)).code, c.code) << c.text.substr(0, 120);
}

TEST(LoadDescriptor, ErrorsNeverQuoteHeaderValues) {
  // The trailing newline makes validation fail on this value, and the message must still not echo
  // it.
  auto r = d::load(source(R"(,"headers":{"X-Secret":"sk-live-123\n"})"), nullptr);
  EXPECT_EQ(error_of(r).message.find("sk-live"), std::string::npos);
  // The trailing comma makes this a parse error; the parser's message must not quote the nearby
  // text either.
  auto parse = d::load(R"({"headers":{"X":"sk-live-123"},})", nullptr);
  EXPECT_EQ(error_of(parse).message.find("sk-live"), std::string::npos);
}

TEST(LoadDescriptor, OverridesAndDeploymentHeaders) {
  auto src = source(R"(,"headers":{"X-Client":"a"})", "anthropic.messages");
  // Overrides match descriptor headers case-insensitively. "x-client" replaces "X-Client" in
  // place, taking the override's spelling, and "X-Extra" is appended, giving two headers with the
  // override first.
  auto r = d::load_with_environment_headers(src, {{"x-client", "b"}, {"X-Extra", "c"}}, nullptr);
  ASSERT_TRUE(std::holds_alternative<d::ValidatedDescriptor>(r));
  auto headers = std::get<d::ValidatedDescriptor>(r).headers;
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[0], (d::Header{"x-client", "b"}));
  // Override problems, such as a refused header name or a newline in a value, report
  // "descriptor.override" rather than "descriptor.headers".
  EXPECT_EQ(error_of(d::load_with_environment_headers(src, {{"x-api-key", "k"}}, nullptr)).code,
            "descriptor.override");
  EXPECT_EQ(error_of(d::load_with_environment_headers(src, {{"X-A", "v\n"}}, nullptr)).code, "descriptor.override");

  // A set beta value is appended as the last header of a descriptor of this family.
  d::DeploymentHeaderEnvironment env;
  env.anthropic_beta = "tools-2024";
  auto dep = d::load_with_deployment_headers(src, {}, env, nullptr);
  ASSERT_TRUE(std::holds_alternative<d::ValidatedDescriptor>(dep));
  EXPECT_EQ(std::get<d::ValidatedDescriptor>(dep).headers.back(), (d::Header{"anthropic-beta", "tools-2024"}));
  // For source()'s default family the same set value is refused, while an empty environment still
  // loads.
  EXPECT_EQ(error_of(d::load_with_deployment_headers(source(), {}, env, nullptr)).code,
            "descriptor.deployment_headers");
  EXPECT_TRUE(std::holds_alternative<d::ValidatedDescriptor>(
      d::load_with_deployment_headers(source(), {}, d::DeploymentHeaderEnvironment{}, nullptr)));
  // A CR inside the environment value is refused under the same code.
  env.anthropic_beta = "a\rb";
  EXPECT_EQ(error_of(d::load_with_deployment_headers(src, {}, env, nullptr)).code, "descriptor.deployment_headers");
}

TEST(LoadDescriptor, PolicyLimitsApply) {
  auto doc = tarnel::support::parse_json(d::codec_defaults_document());
  // 64 bytes is shorter than source(), so this policy refuses text that the built-in policy
  // accepts on the next line.
  doc["resources"]["descriptor_bytes"] = 64;
  auto policy = std::get<0>(d::load_policy(d::builtin_policy_document(), doc.dump()));
  EXPECT_EQ(error_of(d::load(source(), policy)).code, "descriptor.json");
  EXPECT_TRUE(std::holds_alternative<d::ValidatedDescriptor>(d::load(source(), nullptr)));
}
