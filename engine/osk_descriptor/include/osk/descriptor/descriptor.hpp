// Provider descriptors: which family a provider speaks, where its endpoint is
// and which extra headers it sends. Sources are untrusted JSON; loading
// validates them against a policy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "osk/descriptor/error.hpp"
#include "osk/descriptor/policy.hpp"

namespace osk::descriptor {

using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

struct ValidatedDescriptor {
  std::uint64_t revision = 0;
  std::string id;
  std::string family;
  std::string base_url;  // without a trailing slash
  Headers headers;       // validated; names as given, unique ignoring case
  std::shared_ptr<const DescriptorPolicy> policy;
};

// Header values a deployment adds for anthropic.messages only.
struct DeploymentHeaderEnvironment {
  std::optional<std::string> anthropic_workspace_id;
  std::optional<std::string> anthropic_beta;
};

// A null policy means the built-in one.
Result<ValidatedDescriptor> load(std::string_view source, std::shared_ptr<const DescriptorPolicy> policy);

// As load(), then each override replaces the same-named header (ignoring
// case) or is appended.
Result<ValidatedDescriptor> load_with_environment_headers(std::string_view source, const Headers& overrides,
                                                          std::shared_ptr<const DescriptorPolicy> policy);

// As load_with_environment_headers(), then the environment's headers.
Result<ValidatedDescriptor> load_with_deployment_headers(std::string_view source, const Headers& overrides,
                                                         const DeploymentHeaderEnvironment& environment,
                                                         std::shared_ptr<const DescriptorPolicy> policy);

// Header rules shared by every header source. A valid name is an HTTP token
// of at most 256 bytes that is not reserved: credentials, cookies and framing
// are set by the transport alone. A valid value is visible ASCII, space or
// tab, at most 8192 bytes (so never CR, LF or NUL).
bool valid_header_name(std::string_view name);
bool reserved_header_name(std::string_view name);
bool valid_header_value(std::string_view value);

}  // namespace osk::descriptor
