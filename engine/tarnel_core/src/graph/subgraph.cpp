// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/graph/subgraph.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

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

// The child's thread: "<parent>::<node>"; for a task a Send made,
// "<parent>::<node>#<i>" with i the task's index in its step (the middle of
// its path "<step>/<index>/<node>"), so the tasks of one step never share a
// thread and a resume that runs the step again finds each child where it
// stopped.
std::string child_thread(const NodeInput& input, const std::string& node) {
  std::string id = input.ctx.thread_id + "::" + node;
  if (!input.send_input) return id;
  const std::string_view path = input.task_path;
  const auto first = path.find('/');
  const auto index = first == std::string_view::npos ? path : path.substr(first + 1, path.find('/', first + 1) - first - 1);
  id += '#';
  id.append(index);
  return id;
}

ChannelWrite channel_write(const std::string& channel, json value, ChannelWrite::Mode mode) {
  ChannelWrite w;
  w.channel = channel;
  w.value = std::move(value);
  w.mode = mode;
  return w;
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
    const auto& outs = outputs_ ? *outputs_ : shared;

    RunConfig config;
    config.thread_id = child_thread(input, name_);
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
    // A Send's child hands back what its nodes wrote, also across a resume.
    config.record_node_writes = input.send_input != nullptr;
    RunResult r;
    if (pending) {
      r = co_await engine_->resume_async(std::move(config), pending->id, *ctx.resume_value, std::move(sink), std::move(meta));
    } else {
      // Inputs reduce into the child's fresh state.
      config.input = inputs(input, shared);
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
    co_return input.send_input ? send_result(r.node_writes, outs) : edge_result(input.state, r.output["channels"], outs);
  }

  std::string get_name() const override { return name_; }

 private:
  // The child's input: the values of the channels `inputs` names, by default
  // those both graphs declare (`shared`) and, for a Send's child, the
  // members of the Send's input the child declares.
  json inputs(const NodeInput& input, std::vector<std::string> shared) const {
    if (!inputs_ && input.send_input && input.send_input->is_object())
      for (const auto& member : input.send_input->items())
        if (child_->has_channel(member.key()) && std::find(shared.begin(), shared.end(), member.key()) == shared.end())
          shared.push_back(member.key());
    json given = json::object();
    for (const auto& c : inputs_ ? *inputs_ : shared) {
      if (!child_->has_channel(c)) throw GraphRuntimeError("subgraph '" + name_ + "' has no channel '" + c + "'");
      json v = input.state.get(c);
      if (!v.is_null()) given[c] = std::move(v);
    }
    return given;
  }

  // A child an edge routed to: each output whose final value differs from
  // the parent's replaces it.
  static NodeResult edge_result(const GraphState& state, const json& channels, const std::vector<std::string>& outs) {
    NodeResult result;
    for (const auto& c : outs) {
      if (!channels.contains(c)) continue;
      const json& v = channels[c]["value"];
      json spare;
      if (v == state.read(c, spare)) continue;  // unchanged
      result.writes.push_back(channel_write(c, v, ChannelWrite::Mode::OVERWRITE));
    }
    return result;
  }

  // A Send's child: many may run in one step, so each hands back what its
  // nodes wrote to the outputs, in order, for the parent's reducers: a sum
  // or a list gets each child's part once, whatever it was given.
  static NodeResult send_result(stable_vector<ChannelWrite>& written, const std::vector<std::string>& outs) {
    NodeResult result;
    for (auto& w : written)
      if (std::find(outs.begin(), outs.end(), w.channel) != outs.end()) result.writes.push_back(std::move(w));
    return result;
  }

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
