// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "tarnel/graph/subgraph.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include "tarnel/cancel/cancel_scope.hpp"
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
  std::string id = child_thread_prefix(input.ctx.thread_id) + node;
  if (!input.send_input) return id;
  const std::string_view path = input.task_path;
  const auto first = path.find('/');
  const auto index = first == std::string_view::npos ? path : path.substr(first + 1, path.find('/', first + 1) - first - 1);
  id += '#';
  id.append(index);
  return id;
}

// Where the child stopped at an interrupt, to be resumed.
bool interrupted_at(const Checkpoint& cp) {
  return !cp.next_nodes.empty() && cp.interrupt_phase != CheckpointPhase::Completed;
}

// The child's checkpoint this task continues from, on the child's `thread`:
// the one the parent's resumed interrupt checkpoint recorded for the task
// (a fork has its own copies by the time its run gets here); for a parent
// checkpoint written before that record, the thread's newest if it is
// interrupted. None when the child starts afresh. The store's waits end
// with the run (`cancel`).
std::optional<Checkpoint> continued_from(CheckpointStore& store, const json* from, const std::string& thread,
                                         const std::shared_ptr<CancelToken>& cancel) {
  if (!from) return std::nullopt;
  CancelScope cancelled_with(cancel);
  if (!from->is_object()) {
    auto latest = store.load_latest(thread);
    if (latest && !interrupted_at(*latest)) latest.reset();
    return latest;
  }
  std::optional<Checkpoint> cp = store.load_by_id(from->value("checkpoint", std::string()));
  if (cp && cp->thread_id != thread)
    throw GraphRuntimeError("the child checkpoint '" + cp->id + "' recorded for thread '" + thread +
                            "' belongs to thread '" + cp->thread_id + "': nothing of the child was run");
  return cp;
}

json child_place(const std::string& thread, const std::string& checkpoint) {
  json at = json::object();
  at["thread"] = thread;
  at["checkpoint"] = checkpoint;
  return at;
}

ChannelWrite channel_write(const std::string& channel, json value, ChannelWrite::Mode mode) {
  ChannelWrite w;
  w.channel = channel;
  w.value = std::move(value);
  w.mode = mode;
  return w;
}

// The nested run is part of the enclosing one: its cancellation, accounts,
// budget and stream mode ...
RunConfig nested_config(const RunContext& ctx) {
  RunConfig config;
  config.stream_mode = static_cast<StreamMode>(ctx.stream_mode);
  config.cancel_token = ctx.cancel_token;
  config.usage = ctx.usage;
  config.enclosing_accounts = ctx.accounts();
  config.provider_outcomes = ctx.provider_outcomes;
  config.provider_loop_history = ctx.provider_loop_history;
  config.on_provider_event = ctx.on_provider_event;
  config.model_token_budget = ctx.model_token_budget;
  config.branch = ctx.branch;
  return config;
}

// ... and its identity, owner, deadline and budget token.
RunMetadata nested_metadata(const RunContext& ctx) {
  RunMetadata meta;
  meta.deadline = ctx.deadline;
  meta.run_id = ctx.run_id;
  meta.trace_id = ctx.trace_id;
  meta.owner_scope = ctx.hooks ? ctx.hooks->owner_scope : std::string();
  meta.budget_cancel_token = ctx.budget_cancel_token;
  return meta;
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

    RunConfig config = nested_config(ctx);
    config.thread_id = child_thread(input, name_);
    // The child thread is written under the hold of the family's first
    // thread: the parent's, or the one the parent's own thread belongs to.
    config.subgraph_of = ctx.subgraph_of.empty() ? ctx.thread_id : ctx.subgraph_of;
    config.enclosing_task = std::string(event_task_id(input));
    RunMetadata meta = nested_metadata(ctx);
    GraphEventSink sink = input.stream ? *input.stream : GraphEventSink{};
    share_services(ctx);
    const std::string thread = config.thread_id;
    const auto& store = ctx.checkpoint_store;
    std::optional<Checkpoint> from =
        store ? continued_from(*store, input.child_from, thread, ctx.cancel_token) : std::nullopt;
    // Edits made over the parent's step while the child stood still.
    const json* edits = from && ctx.edits ? ctx.edits.get() : nullptr;
    if (from && from->next_nodes.empty()) {
      // It had finished where the parent's checkpoint saw it, or where its
      // own thread went on to: what it did is handed back again, nothing of
      // it runs again.
      if (auto done = finished(input, *from, outs, edits)) {
        if (input.child_at) *input.child_at = child_place(thread, from->id);
        co_return std::move(*done);
      }
      from.reset();
      edits = nullptr;
    }
    // A Send's child hands back what its nodes wrote, also across a resume.
    config.record_node_writes = input.send_input != nullptr;
    if (edits) {
      // It goes on with them, and hands back what its own steps write on top.
      config.edits = given_edits(*edits, inputs_ ? *inputs_ : shared);
      config.record_node_writes = true;
    }
    RunResult r;
    if (from) {
      r = co_await engine_->resume_async(std::move(config), from->id, ctx.resume_value.value_or(json()), std::move(sink),
                                         std::move(meta));
    } else {
      // Inputs reduce into the child's fresh state.
      config.input = inputs(input, shared);
      r = co_await engine_->run_async(std::move(config), std::move(meta), std::move(sink));
    }
    // Recorded before an interrupt leaves: the parent's interrupt checkpoint
    // keeps it, so any resume of that checkpoint continues the child here.
    if (input.child_at && store && !r.checkpoint_id.empty()) *input.child_at = child_place(thread, r.checkpoint_id);
    if (r.interrupted) {
      std::string reason = r.interrupt_value.value("reason", std::string());
      json value = r.interrupt_value.contains("value") ? r.interrupt_value.at("value") : json();
      NodeInterrupt stop(std::move(reason), std::move(value));
      // A gate's question tells the approver which call it is about.
      if (auto call = r.interrupt_value.find("tool_call"); call != r.interrupt_value.end()) stop.set_tool_call(*call);
      throw stop;
    }
    // The child stopped before spending more: so does the parent.
    if (r.output.is_object() && r.output.contains("_tarnel") && r.output["_tarnel"].value("safe_point", false))
      throw SafePointReached("subgraph '" + name_ + "' stopped at a safe point");
    if (input.send_input) co_return send_result(r.node_writes, outs);
    std::optional<Edited> edited;
    if (edits) edited.emplace(Edited{*edits, engine_->serialize_checkpoint(*from)["channels"], r.node_writes});
    co_return edge_result(input.state, r.output["channels"], outs, edited ? &*edited : nullptr);
  }

  std::string get_name() const override { return name_; }

 private:
  // The child runs on the enclosing run's checkpoint store, and ...
  void share_services(const RunContext& ctx) const {
    engine_->set_checkpoint_store(ctx.checkpoint_store);
    // ... its tool calls answer to the parent's gate and policies, ...
    engine_->set_tool_gate(ctx.tool_gate ? *ctx.tool_gate : ToolGate());
    engine_->set_tool_execution_controller(ctx.tool_controller);
    // ... to its hooks, so no node escapes them by nesting, ...
    engine_->set_hook_runtime(ctx.hooks ? ctx.hooks->runtime : nullptr);
    // ... and its model calls to the parent's interposition controller.
    engine_->set_runtime_interposition(ctx.interposition);
  }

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

  // The writes of the parent's edits (kEditsKey) to the channels the child
  // takes from the parent, for its resumed run (RunConfig::edits).
  static json given_edits(const json& edits, const std::vector<std::string>& taken) {
    json given = json::array();
    for (const json& w : edits.value("writes", json::array()))
      if (std::find(taken.begin(), taken.end(), w.value("channel", std::string())) != taken.end()) given.push_back(w);
    return given;
  }

  // An edge-routed child continued after edits of the parent's step: the
  // edits, the child's channels where it continued from (before it was
  // given them) and the writes its nodes made since.
  struct Edited {
    const json& edits;
    json at;
    const stable_vector<ChannelWrite>& since;
  };

  // A child an edge routed to: each output whose final value differs from
  // the parent's replaces it. For a channel the parent's edits wrote
  // (`edited`), whose value the child had left as the parent's was before
  // them, the parent keeps the edit and gets what the child's nodes wrote to
  // it since, through its reducer.
  static NodeResult edge_result(const GraphState& state, const json& channels, const std::vector<std::string>& outs,
                                const Edited* edited = nullptr) {
    NodeResult result;
    for (const auto& c : outs) {
      if (!channels.contains(c)) continue;
      if (edited && on_top_of_edit(*edited, c, result)) continue;
      const json& v = channels[c]["value"];
      json spare;
      if (v == state.read(c, spare)) continue;  // unchanged
      result.writes.push_back(channel_write(c, v, ChannelWrite::Mode::OVERWRITE));
    }
    return result;
  }

  // Whether `c` is a channel the edits wrote that the child had not changed
  // before them; if so, what the child's nodes wrote to it since joins
  // `result`.
  static bool on_top_of_edit(const Edited& edited, const std::string& c, NodeResult& result) {
    auto before = edited.edits.find("before");
    if (before == edited.edits.end() || !before->contains(c)) return false;
    auto at = edited.at.find(c);
    if ((at == edited.at.end() ? json() : at->value("value", json())) != before->at(c)) return false;
    for (const auto& w : edited.since)
      if (w.channel == c) result.writes.push_back(w);
    return true;
  }

  // The result of a child that had finished at `cp`, as its run returned
  // it; none when `cp` does not keep the writes a Send's child hands back.
  // An edge-routed child that finished without the parent's `edits` (on its
  // own thread) leaves the edit of each channel it ended where it began.
  std::optional<NodeResult> finished(const NodeInput& input, const Checkpoint& cp, const std::vector<std::string>& outs,
                                     const json* edits) const {
    if (!input.send_input) {
      json channels = engine_->serialize_checkpoint(cp)["channels"];
      if (!edits) return edge_result(input.state, channels, outs);
      const stable_vector<ChannelWrite> none;
      const Edited edited{*edits, channels, none};
      return edge_result(input.state, channels, outs, &edited);
    }
    auto kept = cp.metadata.is_object() ? cp.metadata.find(kNodeWritesKey) : cp.metadata.end();
    if (kept == cp.metadata.end()) return std::nullopt;
    auto writes = channel_writes_from_json(*kept);
    return send_result(writes, outs);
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
