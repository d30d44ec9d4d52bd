// Who is calling a provider through the runtime interposition controller: the
// graph run, node and attempt a model call belongs to, with the run's
// accounting and hooks. A default identity (all empty, all zero) is a call
// from outside any graph run.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarnel {
class HookRuntime;
class UsageAccumulator;
}  // namespace tarnel

namespace tarnel::graph {

struct ProviderCallIdentity {
  std::string run_id;
  // Random per run call, so a dispatch id is never reused across runs.
  std::string execution_id;
  std::string thread_id;
  std::string node;
  std::string task_path;
  std::string owner_scope;
  std::int64_t step = 0;
  std::int32_t attempt = 0;
  std::shared_ptr<UsageAccumulator> usage;
  std::uint64_t model_token_budget = 0;
  std::shared_ptr<HookRuntime> hooks;

  // True for a call made from inside a graph run (the executor always sets
  // the execution id there).
  bool in_run() const noexcept { return !execution_id.empty(); }
};

}  // namespace tarnel::graph
