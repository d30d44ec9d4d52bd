// Descriptor policies: the provider families a descriptor may name, their
// request vocabularies and ranges, default models, and the resource limits of
// the codecs. Policies are immutable and shared.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "osk/descriptor/error.hpp"

namespace osk::descriptor {

// Request defaults of a family or a model; absent means "leave to the vendor".
struct RequestDefaults {
  std::optional<bool> include_thoughts;
  std::optional<std::uint64_t> max_output_tokens;
  std::optional<std::string> reasoning_effort;
  std::optional<bool> reasoning_enabled;
  std::optional<std::string> reasoning_summary;
  std::optional<std::string> service_tier;
  std::optional<bool> strict_tools;
  std::optional<double> temperature;
  std::optional<std::uint64_t> thinking_budget;
  std::optional<std::string> thinking_level;
  std::optional<bool> thinking_summaries;
  std::optional<double> top_p;
};

// Wire field names of the portable request members.
struct WireBindings {
  std::string max_output_tokens;
  std::string messages;
  std::string model;
  std::string stream;
  std::vector<std::string> usage;
};

struct ServerTool {
  std::string name;
  std::string type;
  std::optional<std::uint64_t> max_uses;
};

struct FamilyPolicy {
  std::string family;
  WireBindings bindings;
  RequestDefaults defaults;
  std::optional<std::string> header_version;
  std::vector<std::string> header_versions;
  std::vector<std::string> openrouter_origins;
  std::vector<std::string> reasoning_efforts;
  std::vector<std::string> reasoning_summaries;
  bool required_output_cap = false;
  std::vector<ServerTool> server_tools;
  std::vector<std::string> service_tiers;
  // Vendor stop reason -> portable stop kind name, in document order.
  std::vector<std::pair<std::string, std::string>> stop_reasons;
  std::vector<std::string> temperature_forbidden_model_prefixes;
  std::pair<double, double> temperature_range{0.0, 0.0};
  std::pair<double, double> top_p_range{0.0, 0.0};
  std::vector<std::string> thinking_levels;
  std::uint64_t thinking_minimum = 0;
  double thinking_top_p_minimum = 0.0;
};

struct ModelPolicy {
  std::string family;
  std::string model;
  std::uint64_t input_limit = 0;
  std::uint64_t output_limit = 0;
  RequestDefaults defaults;
};

// Codec limits; one record holds the defaults, another the ceilings.
struct ResourceLimits {
  std::uint64_t chat_text_request_bytes = 0;
  std::uint64_t descriptor_bytes = 0;
  std::uint64_t descriptor_depth = 0;
  std::uint64_t image_decoded_bytes = 0;
  std::uint64_t json_bytes = 0;
  std::uint64_t json_depth = 0;
  std::uint64_t native_bytes = 0;
  std::uint64_t native_depth = 0;
  std::uint64_t native_members = 0;
  std::uint64_t policy_bytes = 0;
  std::uint64_t policy_depth = 0;
  std::uint64_t request_bytes = 0;
  std::uint64_t request_messages = 0;
  std::uint64_t request_parts = 0;
  std::uint64_t request_tools = 0;
};

class DescriptorPolicy {
 public:
  // Raw SHA-256 (32 bytes) of the two source documents in canonical form,
  // joined by one NUL byte.
  const std::string& identity() const { return identity_; }
  std::uint64_t revision() const { return revision_; }
  const std::vector<FamilyPolicy>& families() const { return families_; }
  const std::vector<ModelPolicy>& models() const { return models_; }
  const ResourceLimits& resources() const { return resources_; }
  const ResourceLimits& admission() const { return admission_; }

  const FamilyPolicy* family(std::string_view name) const;
  // The default model of a family, or null.
  const ModelPolicy* default_model(std::string_view family) const;

 private:
  friend Result<std::shared_ptr<const DescriptorPolicy>> load_policy(std::string_view, std::string_view);
  std::string identity_;
  std::uint64_t revision_ = 0;
  std::vector<FamilyPolicy> families_;
  std::vector<ModelPolicy> models_;
  ResourceLimits resources_;
  ResourceLimits admission_;
};

// A family every build knows (the names of osk::NativeContext::Family); a
// policy may list a subset of them.
bool known_family(std::string_view name) noexcept;

// The built-in documents, compact JSON with sorted keys.
std::string_view builtin_policy_document();
std::string_view codec_defaults_document();

// The policy built from the two built-in documents; one shared instance.
std::shared_ptr<const DescriptorPolicy> builtin_policy();

// Loads a families document and a resource document (the codec defaults
// format). Resource values above the built-in ceilings are clamped to them.
Result<std::shared_ptr<const DescriptorPolicy>> load_policy(std::string_view family_json, std::string_view resource_json);

}  // namespace osk::descriptor
