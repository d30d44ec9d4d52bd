// Defaults a descriptor-driven provider applies to every request that does
// not set them itself.
#pragma once

#include <optional>

#include "osk/options.hpp"

namespace tarnel::llm {

struct SchemaProviderDefaults {
  std::optional<osk::OpenRouterRouting> provider;  // routing for OpenRouter origins
  std::optional<bool> responses_store;             // openai.responses `store`
};

}  // namespace tarnel::llm
