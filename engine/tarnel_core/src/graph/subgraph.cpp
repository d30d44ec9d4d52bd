// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/graph/subgraph.hpp"

#include <algorithm>
#include <optional>

#include "tarnel/graph/engine.hpp"
#include "graph_hooks.hpp"

namespace tarnel::graph {

namespace {

std::optional<std::vector<std::string>> name_list(const json& config, const char* key) {
  if (!config.is_object() || !config.contains(key) || config.at(key).is_null()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& n : config.at(key)) out.push_back(n.get<std::string>());
  return out;
}

class SubgraphNode final : public GraphNode {
 public:
  SubgraphNode(std::string name, std::shared_ptr<const Topology> child, std::optional<std::vector<std::string>> inputs,
               std::optional<std::vector<std::string>> outputs)
      : name_(std::move(name)),
        child_(std::move(child)),
        inputs_(std::move(inputs)),
        outputs_(std::move(outputs)),
        engine_(std::make_shared<GraphEngine>(child_)) {}

  asio::awaitable<NodeResult> run(NodeInput input) override {
    const RunContext& ctx = input.ctx;
    // Channels both graphs declare, unless the config names them.
    std::vector<std::string> shared;
    const auto parent = input.state.channel_names();
    for (const auto& c : child_->channels)
      if (std::find(parent.begin(), parent.end(), c.name) != parent.end()) shared.push_back(c.name);
    const auto& ins = inputs_ ? *inputs_ : shared;
    const auto& outs = outputs_ ? *outputs_ : shared;

    RunConfig config;
    config.thread_id = ctx.thread_id + "::" + name_;
    config.stream_mode = static_cast<StreamMode>(ctx.stream_mode);
    config.cancel_token = ctx.cancel_token;
    config.usage = ctx.usage;
    config.enclosing_accounts = ctx.accounts();
    config.provider_outcomes = ctx.provider_outcomes;
    config.provider_loop_history = ctx.provider_loop_history;
    config.on_provider_event = ctx.on_provider_event;
    config.model_token_budget = ctx.model_token_budget;
    // The nested run is part of the enclosing one: same identity, owner,
    // deadline and budget.
    RunMetadata meta;
    meta.deadline = ctx.deadline;
    meta.run_id = ctx.run_id;
    meta.trace_id = ctx.trace_id;
    meta.owner_scope = ctx.hooks ? ctx.hooks->owner_scope : std::string();
    meta.budget_cancel_token = ctx.budget_cancel_token;
    GraphEventSink sink = input.stream ? *input.stream : GraphEventSink{};

    engine_->set_checkpoint_store(ctx.checkpoint_store);
    // The child's tool calls answer to the parent's gate and policies.
    engine_->set_tool_gate(ctx.tool_gate ? *ctx.tool_gate : ToolGate());
    engine_->set_tool_execution_controller(ctx.tool_controller);
    // ... and to its hooks, so no node escapes them by nesting.
    engine_->set_hook_runtime(ctx.hooks ? ctx.hooks->runtime : nullptr);
    // ... and its model calls to the parent's interposition controller.
    engine_->set_runtime_interposition(ctx.interposition);
    std::optional<Checkpoint> pending;
    if (ctx.resume_value && ctx.checkpoint_store) {
      pending = ctx.checkpoint_store->load_latest(config.thread_id);
      if (pending && (pending->next_nodes.empty() || pending->interrupt_phase == CheckpointPhase::Completed))
        pending.reset();
    }
    RunResult r;
    if (pending) {
      r = co_await engine_->resume_async(std::move(config), pending->id, *ctx.resume_value, std::move(sink), std::move(meta));
    } else {
      // Inputs reduce into the child's fresh state.
      config.input = json::object();
      for (const auto& c : ins) {
        if (!child_->has_channel(c)) throw GraphRuntimeError("subgraph '" + name_ + "' has no channel '" + c + "'");
        json v = input.state.get(c);
        if (!v.is_null()) config.input[c] = std::move(v);
      }
      r = co_await engine_->run_async(std::move(config), std::move(meta), std::move(sink));
    }
    if (r.interrupted) {
      std::string reason = r.interrupt_value.value("reason", std::string());
      json value = r.interrupt_value.contains("value") ? r.interrupt_value.at("value") : json();
      throw NodeInterrupt(std::move(reason), std::move(value));
    }
    // The child stopped before spending more: so does the parent.
    if (r.output.is_object() && r.output.contains("_tarnel") && r.output["_tarnel"].value("safe_point", false))
      throw SafePointReached("subgraph '" + name_ + "' stopped at a safe point");
    NodeResult result;
    const json& channels = r.output["channels"];
    for (const auto& c : outs) {
      if (!channels.contains(c)) continue;
      const json& v = channels[c]["value"];
      json spare;
      if (v == input.state.read(c, spare)) continue;  // unchanged
      ChannelWrite w;
      w.channel = c;
      w.value = v;
      w.mode = ChannelWrite::Mode::OVERWRITE;
      result.writes.push_back(std::move(w));
    }
    co_return result;
  }

  std::string get_name() const override { return name_; }

 private:
  std::string name_;
  std::shared_ptr<const Topology> child_;
  std::optional<std::vector<std::string>> inputs_;
  std::optional<std::vector<std::string>> outputs_;
  std::shared_ptr<GraphEngine> engine_;
};

}  // namespace

NodeCreator subgraph_node_creator(const GraphRegistry* registry) {
  return [registry](const std::string& name, const json& config, const NodeContext& ctx) -> std::unique_ptr<GraphNode> {
    if (!config.is_object() || !config.contains("graph") || !config.at("graph").is_object())
      throw std::invalid_argument("node '" + name + "': subgraph needs a 'graph' object");
    auto child = compile_topology(config.at("graph"), ctx, registry);
    return std::make_unique<SubgraphNode>(name, std::move(child), name_list(config, "inputs"), name_list(config, "outputs"));
  };
}

}  // namespace tarnel::graph
