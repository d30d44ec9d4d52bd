// The descriptor-driven provider: speaks one of the five vendor API families
// to the endpoint a validated descriptor names.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "osk/descriptor/descriptor.hpp"
#include "osk/options.hpp"
#include "osk/runtime/options.hpp"
#include "tarnel/llm/schema_provider_defaults.hpp"
#include "tarnel/provider/provider.hpp"

namespace tarnel::llm {

class SchemaProvider : public Provider {
 public:
  using Defaults = SchemaProviderDefaults;

  // Throws std::invalid_argument when the descriptor's family is not in its
  // policy or the options cannot drive a runtime.
  SchemaProvider(osk::descriptor::ValidatedDescriptor descriptor, osk::runtime::Options options, Defaults defaults);
  ~SchemaProvider() override;

  // The descriptor id.
  std::string get_name() const override;
  std::string_view family() const override;
  // Admits the request against the descriptor's policy and encodes it for
  // the family. Never performs I/O; refusal gives an invalid request.
  PreparedProviderRequest prepare(ProviderRequest request) override;

 private:
  struct State;
  std::shared_ptr<const State> state_;
  std::shared_ptr<ProviderExecutor> executor_;
};

}  // namespace tarnel::llm
