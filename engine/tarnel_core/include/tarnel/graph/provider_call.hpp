// The route a run's model calls take when they do not go straight to the
// node's provider (the runtime interposition controller implements it), and
// who is calling: the graph run, node and attempt a model call belongs to,
// with the run's accounting and hooks. A default identity (all empty, all
// zero) is a call from outside any graph run.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "tarnel/provider/provider.hpp"

namespace tarnel {
class UsageAccumulator;
}  // namespace tarnel

namespace tarnel::graph {

class HookPoints;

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
  std::shared_ptr<HookPoints> hooks;

  // True for a call made from inside a graph run (the executor always sets
  // the execution id there).
  bool in_run() const noexcept { return !execution_id.empty(); }
};

class ModelCallRoute {
 public:
  virtual ~ModelCallRoute() = default;
  // The provider behind the route: requests are built for it.
  virtual const std::shared_ptr<Provider>& provider() const noexcept = 0;
  // Sends one call; the route fires the provider-phase hooks and holds the
  // call against the identity's token budget.
  virtual asio::awaitable<osk::SharedOutcome> invoke_async(ProviderRequest request,
                                                           ProviderCallIdentity identity) = 0;
};

}  // namespace tarnel::graph
