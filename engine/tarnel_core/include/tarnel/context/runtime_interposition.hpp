// The durable context runtime between a caller and its provider. Activated
// for an owner and a context epoch, the controller takes each provider
// request through the runtime's boundary: it admits the request's new
// messages, assembles the turn from the epoch within the token limit, lets
// the hooks refuse it, records the new messages in the feed, sends the turn
// as a journaled dispatch and records the reply. The strict profile bundles a
// controller with durable stores and a hook runtime and demands Strict epochs.
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/context/context_store.hpp"
#include "tarnel/context/controlled_provider.hpp"
#include "tarnel/context/epoch.hpp"
#include "tarnel/graph/provider_call.hpp"
#include "tarnel/provider/provider.hpp"

namespace tarnel {

namespace graph {
class GraphEngine;
class HookPoints;
}  // namespace graph

class RuntimeInterpositionController final : public graph::ModelCallRoute {
 public:
  // Everything a controller is made of; the public constructor fills the
  // first six, the strict profile all of them.
  struct Settings {
    std::shared_ptr<Provider> provider;
    std::shared_ptr<ContextStore> context_store;
    std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store;
    std::string provider_binding_identity;
    std::uint64_t max_input_tokens = 0;  // 0: no limit
    std::vector<std::string> static_required_skill_artifact_ids;
    // Strict: epochs must be Strict and carry every required context artifact.
    bool strict = false;
    std::vector<std::string> required_context_artifact_ids;
  };

  // A null provider or store is std::invalid_argument.
  RuntimeInterpositionController(std::shared_ptr<Provider> provider, std::shared_ptr<ContextStore> context_store,
                                 std::shared_ptr<ProviderDispatchReceiptStore> dispatch_store,
                                 std::string provider_binding_identity, std::uint64_t max_input_tokens = 0,
                                 std::vector<std::string> static_required_skill_artifact_ids = {});
  explicit RuntimeInterpositionController(Settings settings);

  void activate(std::string owner_id, ContextEpoch epoch);
  void clear();
  bool active() const;
  // The hooks of every later call (null: the caller's, from its identity).
  void set_hook_runtime(std::shared_ptr<graph::HookPoints> runtime);

  // Inactive: std::runtime_error, nothing is sent; an identity naming another
  // owner: std::runtime_error. A budget block is ContextBudgetBlocked, a hook
  // block HookBoundaryBlocked; neither writes or sends anything.
  osk::SharedOutcome invoke(ProviderRequest request, graph::ProviderCallIdentity identity);
  asio::awaitable<osk::SharedOutcome> invoke_async(ProviderRequest request, graph::ProviderCallIdentity identity) override;

  const std::shared_ptr<Provider>& provider() const noexcept override { return settings_.provider; }

 private:
  struct Activation {
    std::string owner_id;
    ContextEpoch epoch;
  };
  Activation activation_for(const graph::ProviderCallIdentity& identity) const;
  std::shared_ptr<graph::HookPoints> hooks_for(const graph::ProviderCallIdentity& identity) const;

  Settings settings_;
  ControlledProvider journal_;
  mutable std::mutex mu_;  // guards the two below; never held across a call out
  std::optional<Activation> activation_;
  std::shared_ptr<graph::HookPoints> hooks_;
};

struct StrictRuntimeProfileConfig {
  std::shared_ptr<Provider> provider;
  std::shared_ptr<DurableContextStore> context_store;
  std::shared_ptr<DurableProviderDispatchReceiptStore> dispatch_store;
  std::shared_ptr<graph::HookPoints> hook_runtime;
  std::string provider_binding_identity;
  std::uint64_t max_input_tokens = 0;
  std::vector<std::string> required_context_artifact_ids;
  std::vector<std::string> required_skill_artifact_ids;
};

class StrictRuntimeProfile {
 public:
  // A null provider, store or hook runtime is std::invalid_argument.
  explicit StrictRuntimeProfile(StrictRuntimeProfileConfig config);

  void activate(std::string owner_id, ContextEpoch epoch);
  void clear();
  bool active() const;
  // Routes the engine's model calls through this profile's controller and
  // installs its hooks, for runs started afterwards.
  void attach(graph::GraphEngine& engine) const;
  osk::SharedOutcome invoke(ProviderRequest request);

  const std::shared_ptr<RuntimeInterpositionController>& interposition() const noexcept { return controller_; }
  const std::shared_ptr<graph::HookPoints>& hooks() const noexcept { return config_.hook_runtime; }
  const std::shared_ptr<DurableContextStore>& context_store() const noexcept { return config_.context_store; }
  const std::shared_ptr<DurableProviderDispatchReceiptStore>& dispatch_store() const noexcept {
    return config_.dispatch_store;
  }

 private:
  StrictRuntimeProfileConfig config_;
  std::shared_ptr<RuntimeInterpositionController> controller_;
};

}  // namespace tarnel
