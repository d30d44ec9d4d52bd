// What a run hands its nodes: the channel state of a step (a GraphState)
// and the run's dispatch metadata (RunContext).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarnel/graph/run.hpp"
#include "tarnel/graph/state.hpp"
#include "tarnel/json.hpp"
#include "tarnel/provider/usage.hpp"
#include "tarnel/tools/tool_gate.hpp"
#include "tarnel/values/channel_value.hpp"

namespace tarnel {
class ToolExecutionController;
}

namespace tarnel::graph {

class ModelCallRoute;
class Store;
class CheckpointStore;

// Provider outcomes collected during a run; shared with the host.
class ProviderOutcomes {
 public:
  using Entry = std::shared_ptr<const osk::Outcome>;
  void append(Entry e);
  std::vector<Entry> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// The provider-loop state of a run's model nodes, keyed "<thread_id>/<node>".
class ProviderLoopHistory {
 public:
  struct Entry {
    std::vector<osk::Message> messages;
    std::uint64_t turns = 0;
    bool client_calls_ready = false;
  };
  void put(const std::string& key, Entry entry);
  // Replaces the entry's messages and readiness and counts one more turn.
  void record_turn(const std::string& key, std::vector<osk::Message> messages, bool client_calls_ready);
  std::map<std::string, Entry> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
};

// A typed capture grows like an append channel: each provider write adds a
// chunk, and the checkpoints and snapshots of a step share the rest.
using MessageCapture = SharedChain<osk::Message>;

// Channel names in declaration order and their positions.
struct ChannelLayout {
  std::vector<std::string> names;
  std::unordered_map<std::string, std::size_t> index;

  explicit ChannelLayout(std::vector<std::string> names);
  std::optional<std::size_t> find(const std::string& name) const;
};

// Channel values and versions. Values are shared immutable nodes, so the
// snapshot a step starts from copies pointers, not documents.
struct ChannelValues {
  std::vector<ChannelValue> values;
  std::vector<std::uint64_t> versions;
  // The portable messages a channel's value was projected from, while every
  // write to it carried them (provider output, RunConfig::provider_messages);
  // null once a plain write changed the channel.
  std::vector<MessageCapture> captures;
};

// The executor's GraphState: channels as of a step's start. A Send task sees
// its input overlaid on the channels (versions unchanged).
class ChannelState final : public GraphState {
 public:
  ChannelState(std::shared_ptr<const ChannelLayout> layout, std::shared_ptr<const ChannelValues> values,
               std::shared_ptr<ProviderOutcomes> outcomes = nullptr, json overlay = nullptr);

  json get(const std::string& channel) const override;
  const json& read(const std::string& channel, json& spare) const override;
  stable_vector<ChatMessage> get_messages() const override;
  json serialize() const override;
  std::vector<std::string> channel_names() const override;
  std::uint64_t channel_version(const std::string& channel) const override;
  std::uint64_t global_version() const override;

  std::vector<std::shared_ptr<const osk::Outcome>> provider_outcomes() const;
  // The channel's typed capture, when it has one.
  std::optional<std::vector<osk::Message>> captured_provider_messages(const std::string& channel) const;
  // The last item of a list channel for which `match` holds, read from the
  // end: a node that needs the newest messages does not copy the list.
  const json* find_last(const std::string& channel, const std::function<bool(const json&)>& match) const;

 private:
  const json* lookup(const std::string& channel) const;

  std::shared_ptr<const ChannelLayout> layout_;
  std::shared_ptr<const ChannelValues> values_;
  std::shared_ptr<ProviderOutcomes> outcomes_;
  json overlay_;  // object or null
};

struct RunHookScope;

// Per-run dispatch metadata handed to every node. The executor sets `step`
// at the top of each step and `resume_value` for the step a resume re-runs.
class RunContext {
 public:
  std::shared_ptr<CancelToken> cancel_token;
  // `usage` and `provider_outcomes` may be shared by many runs: they keep
  // the calls of all of them.
  std::shared_ptr<UsageAccumulator> usage;
  std::shared_ptr<ProviderOutcomes> provider_outcomes;
  // This run's own records, and those of the runs it is nested in: each
  // run's result reports its own calls, however the others are shared.
  RunAccounts own_accounts;
  std::vector<RunAccounts> enclosing_accounts;
  std::shared_ptr<ProviderLoopHistory> provider_loop_history;
  osk::EventSink on_provider_event;
  std::shared_ptr<osk::NativeArchive> native_history_archive;
  std::uint64_t model_token_budget = 0;
  std::string run_id;
  std::shared_ptr<CancelToken> budget_cancel_token;
  std::optional<SteadyNanos> deadline;
  std::string trace_id;
  std::string thread_id;
  // For a subgraph's child thread, its family's first thread, whose hold it
  // is written under (kSubgraphOfKey); "" for a thread of its own.
  std::string subgraph_of;
  // The run, or the run it is nested in, branches from an older checkpoint:
  // each subgraph child goes on from the checkpoint its record names, at
  // every depth, never judged as an answer to its thread's newest.
  bool branch = false;
  // For a resumed run whose stopped step was edited (or whose enclosing run's
  // was): those edits (kEditsKey), for the nested runs the step continues;
  // null when none.
  std::shared_ptr<const json> edits;
  // For a model call refused for the native data its conversation lost
  // (ReplayIneligible): the run's routes that go on with the thread, "" where
  // it lost none. Called while the call's step runs; null outside a run.
  std::function<std::string()> lost_history_routes;
  std::int32_t step = 0;
  std::uint8_t stream_mode = 0;
  // The human's answer, in the step a resume re-runs, for the task whose
  // question the run reported; the step's other tasks see none (a context
  // of their own without it).
  std::optional<json> resume_value;
  // For the task whose question a tool gate asked: the answers given to the
  // gate's questions about its batch so far, by call id, the resume's answer
  // included, each with the call it was given for (gate_answer). Null when
  // the checkpoint did not name the call: the first call that asks again
  // gets resume_value then.
  json tool_answers;
  std::shared_ptr<Store> store;
  // The engine's checkpoint store, for nested runs (subgraph nodes).
  std::shared_ptr<CheckpointStore> checkpoint_store;
  // The engine's tool gate (null: none) and tool execution controller (null:
  // the process default), as installed when the run started.
  std::shared_ptr<const ToolGate> tool_gate;
  std::shared_ptr<ToolExecutionController> tool_controller;
  // The run's lifecycle hooks (null: no hook runtime installed).
  std::shared_ptr<RunHookScope> hooks;
  // Where llm_call sends its model calls instead of the node's provider
  // (null: none installed), and the run call's random execution id that
  // names those calls' dispatches.
  std::shared_ptr<ModelCallRoute> interposition;
  std::string execution_id;

  // Count a provider call's outcome and final usage report once in the
  // shared records and in every run's own.
  void add_outcome(const std::shared_ptr<const osk::Outcome>& outcome) const;
  void add_usage(const osk::Usage& report) const;
  // The own records first, then the enclosing ones: a nested run's
  // enclosing accounts.
  std::vector<RunAccounts> accounts() const;
};

// The typed captures of a checkpoint's channels; kept by the in-memory
// store, and by the durable ones in process memory beside their records.
struct CheckpointTypedCapture {
  std::map<std::string, MessageCapture> channels;
};

}  // namespace tarnel::graph
