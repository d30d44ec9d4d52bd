// The error of every descriptor, policy and runtime-policy loader.
#pragma once

#include <string>
#include <variant>

namespace osk::descriptor {

struct ConfigError {
  std::string code;     // dotted, e.g. "descriptor.base_url"
  std::string path;     // where in the document, e.g. "$.headers.X-Client"
  std::string message;  // never repeats a header value or a secret
};

// A loaded value or the reason it was refused.
template <class T>
using Result = std::variant<T, ConfigError>;

}  // namespace osk::descriptor
