/*
 * Builds an immutable DescriptorPolicy from two JSON documents. The families document lists
 * provider families and models, and the resource document holds codec limits. load_policy reads
 * the families first, so models can be checked against them. It then reads the resources, clamping
 * the admission ceilings to the built-in ceilings and the default limits to those admission
 * ceilings. The reader helpers throw detail::Refusal, which load_policy turns into a ConfigError.
 * builtin_policy and builtin_ceilings each parse the embedded documents once into function-local
 * statics.
 */
#include "osk/descriptor/policy.hpp"

#include <algorithm>

#include "osk/descriptor/detail/reader.hpp"
#include "osk/native.hpp"
#include "tarnel/support/json_text.hpp"

namespace osk::descriptor {
namespace {

using detail::Reader;

// Generated text is spliced in as a string literal by the preprocessor; its build-time path is
// fixed.
constexpr std::string_view kPolicyDocument =
#include "generated/provider_policy.inc"
    ;
constexpr std::string_view kCodecDefaultsDocument =
#include "generated/codec_defaults.inc"
    ;

// Policy documents are read under these bounds whatever they say.
constexpr std::uint64_t kPolicyMaxBytes = 1048576;
// Used with kPolicyMaxBytes for both documents, whatever limits the documents themselves declare.
constexpr std::uint64_t kPolicyMaxDepth = 64;

// Spelled the same as the StopKind names in osk::to_string, so a policy can only map vendor
// reasons to kinds the core understands.
constexpr std::string_view kStopKinds[] = {"EndTurn", "ToolUse", "MaxTokens", "StopSequence", "ContentFilter",
                                           "Refusal", "PauseTurn", "ContextLimit", "MalformedCall", "Unknown"};

// All twelve keys are optional. An absent key leaves its field unset, and a present key is read
// with the optional_* readers.
RequestDefaults read_defaults(const Reader& r) {
  r.expect_object({"include_thoughts", "max_output_tokens", "reasoning_effort", "reasoning_enabled",
                   "reasoning_summary", "service_tier", "strict_tools", "temperature", "thinking_budget",
                   "thinking_level", "thinking_summaries", "top_p"});
  auto opt = [&](const char* key) -> std::optional<Reader> {
    if (!r.has(key)) return std::nullopt;
    return r.at(key);
  };
  RequestDefaults d;
  if (auto v = opt("include_thoughts")) d.include_thoughts = v->optional_boolean();
  if (auto v = opt("max_output_tokens")) d.max_output_tokens = v->optional_unsigned_int();
  if (auto v = opt("reasoning_effort")) d.reasoning_effort = v->optional_string();
  if (auto v = opt("reasoning_enabled")) d.reasoning_enabled = v->optional_boolean();
  if (auto v = opt("reasoning_summary")) d.reasoning_summary = v->optional_string();
  if (auto v = opt("service_tier")) d.service_tier = v->optional_string();
  if (auto v = opt("strict_tools")) d.strict_tools = v->optional_boolean();
  if (auto v = opt("temperature")) d.temperature = v->optional_number();
  if (auto v = opt("thinking_budget")) d.thinking_budget = v->optional_unsigned_int();
  if (auto v = opt("thinking_level")) d.thinking_level = v->optional_string();
  if (auto v = opt("thinking_summaries")) d.thinking_summaries = v->optional_boolean();
  if (auto v = opt("top_p")) d.top_p = v->optional_number();
  return d;
}

// Equal bounds are allowed: [0, 2] and [1, 1] pass, while [2, 1] is refused.
std::pair<double, double> read_range(const Reader& r) {
  if (r.array_size() != 2) r.fail("must be a list of two numbers");
  double lo = r.at(std::size_t{0}).number(), hi = r.at(std::size_t{1}).number();
  if (lo > hi) r.fail("lower bound above upper bound");
  return {lo, hi};
}

// The family name is checked first, against the families built into this code, before the
// remaining members are read.
FamilyPolicy read_family(const Reader& r) {
  r.expect_object({"bindings", "defaults", "family", "header_version", "header_versions", "openrouter_origins",
                   "reasoning_efforts", "reasoning_summaries", "required_output_cap", "server_tools", "service_tiers",
                   "stop_reasons", "temperature_forbidden_model_prefixes", "temperature_range", "thinking_levels",
                   "thinking_minimum", "thinking_top_p_minimum", "top_p_range"});
  FamilyPolicy f;
  Reader name = r.at("family");
  f.family = name.string();
  if (!known_family(f.family)) name.fail("unknown provider family");
  Reader b = r.at("bindings");
  b.expect_object({"max_output_tokens", "messages", "model", "stream", "usage"});
  f.bindings = {b.at("max_output_tokens").string(), b.at("messages").string(), b.at("model").string(),
                b.at("stream").string(), b.at("usage").strings()};
  f.defaults = read_defaults(r.at("defaults"));
  f.header_version = r.at("header_version").optional_string();
  f.header_versions = r.at("header_versions").strings();
  Reader origins = r.at("openrouter_origins");
  f.openrouter_origins = origins.strings();
  // Zero or one origin is accepted; a list of two is refused.
  if (f.openrouter_origins.size() > 1) origins.fail("names at most one origin");
  f.reasoning_efforts = r.at("reasoning_efforts").strings();
  f.reasoning_summaries = r.at("reasoning_summaries").strings();
  f.required_output_cap = r.at("required_output_cap").boolean();
  Reader tools = r.at("server_tools");
  for (std::size_t i = 0, n = tools.array_size(); i < n; ++i) {
    Reader t = tools.at(i);
    t.expect_object({"max_uses", "name", "type"});
    f.server_tools.push_back({t.at("name").string(), t.at("type").string(), t.at("max_uses").optional_unsigned_int()});
  }
  f.service_tiers = r.at("service_tiers").strings();
  Reader stops = r.at("stop_reasons");
  stops.expect_object();
  // Pairs are kept in the order the iterator yields them. Each value must be one of kStopKinds,
  // and its error path ends in the vendor reason key.
  for (auto it = stops.value().begin(); it != stops.value().end(); ++it) {
    Reader kind(it.value(), "policy.families", stops.path() + "." + it.key());
    std::string k = kind.string();
    if (std::find(std::begin(kStopKinds), std::end(kStopKinds), k) == std::end(kStopKinds))
      kind.fail("unknown stop kind");
    f.stop_reasons.emplace_back(it.key(), std::move(k));
  }
  f.temperature_forbidden_model_prefixes = r.at("temperature_forbidden_model_prefixes").strings();
  f.temperature_range = read_range(r.at("temperature_range"));
  f.top_p_range = read_range(r.at("top_p_range"));
  f.thinking_levels = r.at("thinking_levels").strings();
  f.thinking_minimum = r.at("thinking_minimum").unsigned_int();
  f.thinking_top_p_minimum = r.at("thinking_top_p_minimum").number();
  return f;
}

// Every one of the fifteen limits must be present as an unsigned integer of at least 1.
ResourceLimits read_limits(const Reader& r) {
  r.expect_object({"chat_text_request_bytes", "descriptor_bytes", "descriptor_depth", "image_decoded_bytes",
                   "json_bytes", "json_depth", "native_bytes", "native_depth", "native_members", "policy_bytes",
                   "policy_depth", "request_bytes", "request_messages", "request_parts", "request_tools"});
  auto get = [&](const char* key) {
    Reader v = r.at(key);
    std::uint64_t n = v.unsigned_int();
    // A zero limit would mean "unbounded" to some readers; never allow it.
    if (n == 0) v.fail("must be at least 1");
    return n;
  };
  ResourceLimits l;
  l.chat_text_request_bytes = get("chat_text_request_bytes");
  l.descriptor_bytes = get("descriptor_bytes");
  l.descriptor_depth = get("descriptor_depth");
  l.image_decoded_bytes = get("image_decoded_bytes");
  l.json_bytes = get("json_bytes");
  l.json_depth = get("json_depth");
  l.native_bytes = get("native_bytes");
  l.native_depth = get("native_depth");
  l.native_members = get("native_members");
  l.policy_bytes = get("policy_bytes");
  l.policy_depth = get("policy_depth");
  l.request_bytes = get("request_bytes");
  l.request_messages = get("request_messages");
  l.request_parts = get("request_parts");
  l.request_tools = get("request_tools");
  return l;
}

// Lowers each field to its ceiling independently and never raises one; for example, 5000 against a
// ceiling of 4096 becomes 4096.
ResourceLimits clamp(ResourceLimits l, const ResourceLimits& ceiling) {
  auto c = [](std::uint64_t& v, std::uint64_t max) { v = std::min(v, max); };
  c(l.chat_text_request_bytes, ceiling.chat_text_request_bytes);
  c(l.descriptor_bytes, ceiling.descriptor_bytes);
  c(l.descriptor_depth, ceiling.descriptor_depth);
  c(l.image_decoded_bytes, ceiling.image_decoded_bytes);
  c(l.json_bytes, ceiling.json_bytes);
  c(l.json_depth, ceiling.json_depth);
  c(l.native_bytes, ceiling.native_bytes);
  c(l.native_depth, ceiling.native_depth);
  c(l.native_members, ceiling.native_members);
  c(l.policy_bytes, ceiling.policy_bytes);
  c(l.policy_depth, ceiling.policy_depth);
  c(l.request_bytes, ceiling.request_bytes);
  c(l.request_messages, ceiling.request_messages);
  c(l.request_parts, ceiling.request_parts);
  c(l.request_tools, ceiling.request_tools);
  return l;
}

// The ceilings of every build: the "admission" section of the codec defaults.
const ResourceLimits& builtin_ceilings() {
  // Parsed once on first call. It reads only the "admission" section, with none of the size or
  // depth limits load_policy applies.
  static const ResourceLimits ceilings = [] {
    auto doc = tarnel::support::parse_json(kCodecDefaultsDocument);
    return read_limits(Reader(doc.at("admission"), "policy.resources", "$.admission"));
  }();
  return ceilings;
}

}  // namespace

// Only the boolean is used; the resolved family value is discarded.
bool known_family(std::string_view name) noexcept {
  NativeContext::Family family;
  return NativeContext::family_from_name(name, family);
}

// Returns the first family with an exact name match; load_policy refuses duplicates, so at most
// one can match.
const FamilyPolicy* DescriptorPolicy::family(std::string_view name) const {
  for (const auto& f : families_)
    if (f.family == name) return &f;
  return nullptr;
}

// The default is the first model listed for the family, so document order decides it.
const ModelPolicy* DescriptorPolicy::default_model(std::string_view family) const {
  for (const auto& m : models_)
    if (m.family == family) return &m;
  return nullptr;
}

std::string_view builtin_policy_document() { return kPolicyDocument; }
std::string_view codec_defaults_document() { return kCodecDefaultsDocument; }

Result<std::shared_ptr<const DescriptorPolicy>> load_policy(std::string_view family_json,
                                                            std::string_view resource_json) {
  try {
    // The policy is mutable while it is built and is handed out only as a pointer to const.
    auto policy = std::make_shared<DescriptorPolicy>();
    tarnel::json fam = detail::parse(family_json, kPolicyMaxBytes, kPolicyMaxDepth, "policy.families",
                                     "the families document");
    Reader top(fam, "policy.families", "$");
    top.expect_object({"families", "models", "revision", "version"});
    Reader version = top.at("version");
    if (version.unsigned_int() != 1) version.fail("unsupported version");
    policy->revision_ = top.at("revision").unsigned_int();
    Reader families = top.at("families");
    std::size_t n = families.array_size();
    // An empty families list is refused, so every loaded policy has at least one family.
    if (n == 0) families.fail("must name at least one family");
    for (std::size_t i = 0; i < n; ++i) {
      Reader f = families.at(i);
      policy->families_.push_back(read_family(f));
      // Each new family is compared with every earlier one, and the refusal names the path of the
      // second occurrence.
      for (std::size_t j = 0; j + 1 < policy->families_.size(); ++j)
        if (policy->families_[j].family == policy->families_.back().family) f.fail("family listed twice");
    }
    Reader models = top.at("models");
    for (std::size_t i = 0, m = models.array_size(); i < m; ++i) {
      Reader r = models.at(i);
      r.expect_object({"defaults", "family", "input_limit", "model", "output_limit"});
      ModelPolicy model;
      Reader family = r.at("family");
      model.family = family.string();
      // Models are read after all families, so a model may name any listed family regardless of
      // order.
      if (!policy->family(model.family)) family.fail("names a family the policy does not list");
      model.model = r.at("model").string();
      // Only the model name must be non-empty; its input and output limits may be zero.
      if (model.model.empty()) r.at("model").fail("must not be empty");
      model.input_limit = r.at("input_limit").unsigned_int();
      model.output_limit = r.at("output_limit").unsigned_int();
      model.defaults = read_defaults(r.at("defaults"));
      policy->models_.push_back(std::move(model));
    }

    tarnel::json res = detail::parse(resource_json, kPolicyMaxBytes, kPolicyMaxDepth, "policy.resources",
                                     "the resource document");
    Reader rtop(res, "policy.resources", "$");
    rtop.expect_object({"admission", "resources", "version"});
    Reader rversion = rtop.at("version");
    if (rversion.unsigned_int() != 1) rversion.fail("unsupported version");
    // Configured ceilings never exceed the built-in ones, and defaults never
    // exceed the ceilings.
    policy->admission_ = clamp(read_limits(rtop.at("admission")), builtin_ceilings());
    policy->resources_ = clamp(read_limits(rtop.at("resources")), policy->admission_);

    // Computed from both parsed documents, so any change to either document changes the identity.
    policy->identity_ = detail::identity(fam, res);
    return std::shared_ptr<const DescriptorPolicy>(std::move(policy));
  } catch (const detail::Refusal& r) {
    return r.error;
  } catch (const tarnel::support::JsonError&) {
    return ConfigError{"policy.json", "$", "the policy holds a value that cannot be written as JSON"};
  }
}

// Loaded once and shared. If the embedded documents were refused, std::get throws
// std::bad_variant_access on the first call.
std::shared_ptr<const DescriptorPolicy> builtin_policy() {
  static const std::shared_ptr<const DescriptorPolicy> policy = [] {
    auto loaded = load_policy(kPolicyDocument, kCodecDefaultsDocument);
    // The built-in documents are checked by the generator and by tests.
    return std::get<std::shared_ptr<const DescriptorPolicy>>(std::move(loaded));
  }();
  return policy;
}

}  // namespace osk::descriptor
