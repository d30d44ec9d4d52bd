// The mandatory hook runtime: a registry of admitted definitions, a journal of
// every invocation, and a runner that fires the matching hooks of a runtime
// event through a host-supplied execution backend.
//
// Backends run on the runtime's own hook threads, never on the thread that
// fires, so a callback that takes a host lock (the Python interpreter lock)
// never waits for the firing thread, and a stuck callback costs one hook
// thread rather than the run: each attempt is raced against the time limit.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/context/artifact.hpp"
#include "tarnel/graph/hook_points.hpp"
#include "tarnel/hooks/definition.hpp"
#include "tarnel/json.hpp"
#include "tarnel/tools/tool.hpp"

namespace tarnel {

namespace support {
class WorkerPool;
}

// What a hook sees of the moment it fires at.
struct RuntimeEvent {
  HookPhase phase = HookPhase::MessageAdmitted;
  std::string type;  // the phase's member name
  std::string owner_scope;
  std::string run_id;
  json data;
};
RuntimeEvent make_runtime_event(HookPhase phase, std::string owner_scope, std::string run_id, json data);

// One planned call of one definition for one event.
struct HookInvocation {
  std::string invocation_id;  // "sha256:<hex>", the same for the same definition and event
  std::string definition_id;
  std::string target_id;
  json input;
};

struct HookTargetContract {
  const Tool* target = nullptr;  // not owned: the host keeps its targets alive longer than the runtime
  std::set<std::string> capabilities;
  ToolEffectClass effect = ToolEffectClass::Unknown;
};
using HookContractLookup = std::function<std::optional<HookTargetContract>(std::string_view target_id)>;

// Refuses (std::invalid_argument) what no contract allows; see admit().
class HookRegistry {
 public:
  // `allowed_host_mappers`: the host mapper ids that definitions may name.
  HookRegistry(HookContractLookup lookup, std::set<std::string> allowed_host_mappers);
  void admit(const HookDefinition& definition);
  // Definitions of `phase` in firing order: by priority, then definition id.
  std::vector<HookDefinition> for_phase(HookPhase phase) const;
  std::optional<HookTargetContract> contract(std::string_view target_id) const { return lookup_(target_id); }

 private:
  HookContractLookup lookup_;
  std::set<std::string> allowed_host_mappers_;
  std::map<std::string, HookDefinition> definitions_;
};

enum class HookExecutionState : std::uint8_t {
  Pending,
  Dispatched,
  Retrying,
  Succeeded,
  Failed,
  TimedOut,
  Skipped,
};

struct HookExecutionReceiptData {
  std::string invocation_id;
  std::uint32_t attempt = 0;
  HookExecutionState state = HookExecutionState::Pending;
  std::string idempotency_key;
  bool terminal = false;
  bool succeeded = false;
  std::string message;
  std::string error;
};

class HookExecutionReceipt {
 public:
  // Throws std::invalid_argument for a state that names no member or texts
  // that are not valid UTF-8.
  static HookExecutionReceipt create(HookExecutionReceiptData data);
  const HookExecutionReceiptData& data() const noexcept { return data_; }

 private:
  explicit HookExecutionReceipt(HookExecutionReceiptData data) : data_(std::move(data)) {}
  HookExecutionReceiptData data_;
};

struct HookExecutionAttempt {
  HookExecutionReceipt receipt;
  std::vector<ContextArtifact> context_artifacts;
};

using HookExecutionBackend = std::function<asio::awaitable<HookExecutionAttempt>(
    const HookInvocation&, const RuntimeEvent&, std::uint32_t attempt, ToolExecutionContext)>;
using HookArtifactFunction =
    std::function<void(const HookInvocation&, const RuntimeEvent&, const std::vector<ContextArtifact>& context_artifacts)>;

struct HookJournalEntry {
  std::string runner_id;
  HookInvocation invocation;
  std::string event_type;
  HookExecutionReceiptData receipt;
};

// Process memory only: the entries end with the journal.
class InMemoryHookJournal {
 public:
  void record(HookJournalEntry entry);
  std::vector<HookJournalEntry> entries() const;

 private:
  mutable std::mutex mutex_;
  std::vector<HookJournalEntry> entries_;
};

class MandatoryHookRunner {
 public:
  MandatoryHookRunner(std::shared_ptr<InMemoryHookJournal> journal, std::shared_ptr<const HookRegistry> registry,
                      HookExecutionBackend backend, HookArtifactFunction artifacts, std::string runner_id);
  ~MandatoryHookRunner();
  MandatoryHookRunner(const MandatoryHookRunner&) = delete;
  MandatoryHookRunner& operator=(const MandatoryHookRunner&) = delete;

  // Fires every matching hook of `event`: blocking ones in order (a failed
  // fail-closed one throws HookBoundaryBlocked and skips the rest), then the
  // observational ones. Completes when all have finished or timed out.
  asio::awaitable<void> fire(RuntimeEvent event, std::chrono::milliseconds timeout,
                             std::shared_ptr<CancelToken> cancel);
  const InMemoryHookJournal& journal() const noexcept { return *journal_; }

 private:
  // One attempt's receipt, and whether a failed one may be tried again.
  struct Settled {
    HookExecutionReceiptData receipt;
    bool may_retry = false;
  };
  asio::awaitable<Settled> attempt(const HookInvocation& inv, const RuntimeEvent& event, std::uint32_t number,
                                   std::chrono::milliseconds timeout, const std::shared_ptr<CancelToken>& cancel);
  asio::any_io_executor hook_executor();

  std::shared_ptr<InMemoryHookJournal> journal_;
  std::shared_ptr<const HookRegistry> registry_;
  HookExecutionBackend backend_;
  HookArtifactFunction artifacts_;
  std::string runner_id_;
  std::mutex pool_mutex_;
  std::shared_ptr<support::WorkerPool> pool_;  // made at the first firing
};

// Selection helpers, shared by the runner and its tests.
bool hook_predicate_matches(const HookPredicate& predicate, const RuntimeEvent& event);
json hook_input(const HookInputMapper& mapper, const RuntimeEvent& event);

// The runtime that hosts install on engines: a runner and its time limit.
// It serves the graph's hook points and the interposition controller's.
class HookRuntime final : public graph::HookPoints {
 public:
  // Throws std::invalid_argument for a limit of 0 or one beyond the clock.
  HookRuntime(std::shared_ptr<MandatoryHookRunner> runner, std::chrono::milliseconds timeout);
  asio::awaitable<void> fire(RuntimeEvent event, std::shared_ptr<CancelToken> cancel = nullptr) const;
  asio::awaitable<void> fire_phase(HookPhase phase, std::string owner_scope, std::string run_id, json data,
                                   std::shared_ptr<CancelToken> cancel) const override;
  std::chrono::milliseconds timeout() const noexcept { return timeout_; }
  const MandatoryHookRunner& runner() const noexcept { return *runner_; }

 private:
  std::shared_ptr<MandatoryHookRunner> runner_;
  std::chrono::milliseconds timeout_;
};

}  // namespace tarnel
