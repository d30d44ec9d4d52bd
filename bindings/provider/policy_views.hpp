// Python views of the immutable, shared engine policies. Copying a view
// shares the policy.
#pragma once

#include <memory>

#include "osk/configuration/runtime_policy.hpp"
#include "osk/descriptor/policy.hpp"

namespace tarnel::pybind {

struct DescriptorPolicyView {
  std::shared_ptr<const osk::descriptor::DescriptorPolicy> policy;
};

struct RuntimePolicyView {
  std::shared_ptr<const osk::configuration::RuntimePolicy> policy;
};

}  // namespace tarnel::pybind
