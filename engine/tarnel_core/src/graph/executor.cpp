// The super-step executor.
//
// A run is a coroutine. Each step reads the channels as they were at the
// step's start, runs its tasks (in turn, or co-spawned on the engine pool),
// then applies the writes in task order, routes, and checkpoints. Sync runs
// drive a run-local io_context on the caller's thread, so Python nodes run
// there and a node may start a nested sync run of its own.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <utility>

#include "osk/native_archive.hpp"
#include "tarnel/graph/cancel.hpp"
#include "tarnel/graph/engine.hpp"
#include "tarnel/checkpoint/checkpoint.hpp"
#include "tarnel/graph/store.hpp"
#include "tarnel/provider/message_conversion.hpp"
#include "tarnel/support/json_text.hpp"
#include "tarnel/support/shutdown.hpp"
#include "tarnel/support/worker_pool.hpp"
#include "join.hpp"

namespace tarnel::graph {

// The base class is built first, so the message reads `node` before it is moved into the member;
// node "fetch" after 3 attempts reads "node 'fetch' failed after 3 attempts".
NodeExecutionError::NodeExecutionError(std::string node, std::int32_t attempts, std::exception_ptr inner)
    : std::runtime_error("node '" + node + "' failed after " + std::to_string(attempts) + " attempts"),
      node_(std::move(node)),
      attempts_(attempts),
      inner_(std::move(inner)) {}

namespace {

using asio::awaitable;
using asio::use_awaitable;

// Turns a stream mode into the byte that mode masks are tested against with `&`.
constexpr std::uint8_t bit(StreamMode m) { return static_cast<std::uint8_t>(m); }

// Any mode other than OVERWRITE is reported as "REDUCE".
const char* mode_name(ChannelWrite::Mode m) { return m == ChannelWrite::Mode::OVERWRITE ? "OVERWRITE" : "REDUCE"; }

// A task's output kept as a pending write; the typed result when this
// process made it, else its JSON form.
NodeResult result_from_pending(const PendingWrite& pw) {
  // The typed result is kept only by the process that ran the task; pending writes read back from
  // a store carry just the JSON fields, which are decoded here.
  if (pw.native_result) return *pw.native_result;
  NodeResult r;
  r.writes = channel_writes_from_json(pw.writes);
  r.command = command_from_json(pw.command);
  r.sends = sends_from_json(pw.sends);
  return r;
}

using support::WorkerPool;

// What a streamed run delivers to; node sinks share it and fall silent when
// the run ends.
struct SinkState {
  // The caller's callback; `emit` calls it for every event type, while node sinks first filter by
  // `mode`.
  GraphEventSink user;
  // Mask of StreamMode bits copied from the run context when the run starts.
  std::uint8_t mode = 0;
  // Cleared when the run coroutine ends, by return or by exception; a node that still holds the
  // sink then forwards nothing.
  std::atomic<bool> open{true};
};

// Chooses which stream mode lets a node-emitted event through: tokens pass under TOKENS, channel
// writes under VALUES or UPDATES, and every other type under EVENTS.
std::uint8_t event_bits(GraphEvent::Type t) {
  switch (t) {
    case GraphEvent::Type::LLM_TOKEN:
      return bit(StreamMode::TOKENS);
    case GraphEvent::Type::CHANNEL_WRITE:
      return bit(StreamMode::VALUES) | bit(StreamMode::UPDATES);
    default:
      return bit(StreamMode::EVENTS);
  }
}

// Per barrier key, the sources completed since the barrier last fired.
using BarrierState = std::map<std::string, std::set<std::string>>;

// One unit of work in a step. A Send task carries its own input, which overlays the channels for
// that task only. `path` is rebuilt at the start of every step from the step, the task's index and
// the node name.
struct Task {
  const CompiledNode* def = nullptr;
  bool is_send = false;
  json send_input;
  std::string path;
};

// Pending is the default and is left on tasks that never ran, such as those after a failure when
// tasks run in turn. Their empty result is never applied, because any failure stops the step
// first.
struct TaskOutcome {
  enum class Kind { Pending, Ok, Interrupted, Failed } kind = Kind::Pending;
  NodeResult result;
  std::string interrupt_reason;
  json interrupt_value;
  json interrupt_tool_call;
  std::exception_ptr error;
};

// Everything a run carries from step to step; `prepare_update` also builds one to make a
// checkpoint without running anything.
struct RunState {
  std::string thread_id;
  ChannelValues channels;
  // Step number of the last applied step; -1 on a thread that has none, so the first step run is
  // 0.
  std::int64_t last_step = -1;
  // The tasks of the next step, in the order they run, are applied and are saved as `next_nodes`.
  std::vector<Task> tasks;
  BarrierState barriers;
  std::string checkpoint_id;  // latest saved, "" without a store
  // The thread's newest checkpoint as this run last knew it ("" = none):
  // every save is conditional on it, so a run never builds on a thread that
  // another writer advanced. Unknown when the store cannot tell cheaply.
  std::optional<std::string> latest;
  // Node names in the order their results were applied, across every step of this run; returned as
  // the execution trace.
  std::vector<std::string> trace;
};

// The stop a run ends with, when it ends early.
enum class Stop { None, Interrupt, StepLimit, SafePoint };

}  // namespace

// Shared so that thread claims and run coroutines can keep the engine state alive with
// `shared_from_this` for as long as they last.
struct GraphEngine::Impl : std::enable_shared_from_this<GraphEngine::Impl> {
  std::shared_ptr<const Topology> topo;
  // A reference into `*topo`. It is declared after `topo`, so it binds only once the topology
  // pointer is set.
  const Topology& graph;
  // Channel names in declaration order; every ChannelState built in a run shares it.
  std::shared_ptr<const ChannelLayout> layout;
  // Channel name to its position in `graph.channels`, which is also its position in every
  // ChannelValues vector.
  std::unordered_map<std::string, std::size_t> channel_index;

  NodeCache node_cache;  // locks itself

  mutable std::mutex mu;  // guards everything below
  std::shared_ptr<CheckpointStore> store;
  std::shared_ptr<WorkerPool> pool;
  // The requested worker count; a pool exists only when it is 2 or more.
  std::size_t workers = 1;
  std::optional<RetryPolicy> runtime_retry;
  std::map<std::string, RetryPolicy> node_retry;
  std::shared_ptr<Store> long_term_store;
  std::map<std::string, CacheKeyPolicy> cache_policies;
  std::shared_ptr<const ToolGate> tool_gate;
  std::shared_ptr<ToolExecutionController> tool_controller;
  std::map<std::string, bool> active_threads;  // thread id -> held by a run (else by a state write)
  // Counts the claims held by runs; `set_worker_count` refuses to act while it is above zero.
  int active_runs = 0;

  // Builds the name index and layout once, in channel declaration order, so the positions in both
  // agree.
  Impl(std::shared_ptr<const Topology> t, std::shared_ptr<CheckpointStore> s)
      : topo(std::move(t)), graph(*topo), store(std::move(s)) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < graph.channels.size(); ++i) {
      names.push_back(graph.channels[i].name);
      channel_index.emplace(graph.channels[i].name, i);
    }
    layout = std::make_shared<ChannelLayout>(std::move(names));
  }

  // ----- run bookkeeping

  // A thread id is held by one run or state write at a time: a state write
  // under a run in progress would be ignored by the run's later checkpoints.
  struct ThreadClaim {
    // Holds the engine state so the destructor can still lock `mu` and release the thread.
    std::shared_ptr<Impl> impl;
    std::string thread;
    bool run;
    ThreadClaim(std::shared_ptr<Impl> i, std::string t, bool is_run)
        : impl(std::move(i)), thread(std::move(t)), run(is_run) {
      // `emplace` leaves an existing entry in place, so a second claim on the same thread fails.
      // The stored flag tells the message whether a run or a state write holds it.
      std::lock_guard lock(impl->mu);
      auto [held, fresh] = impl->active_threads.emplace(thread, run);
      if (!fresh)
        throw std::runtime_error("thread '" + thread + "' already has a " +
                                 (held->second ? "run" : "state update") + " in progress");
      // Only run claims count toward `active_runs`; state-write claims do not.
      if (run) ++impl->active_runs;
    }
    // Releases the thread whether the holder finished or threw.
    ~ThreadClaim() {
      std::lock_guard lock(impl->mu);
      impl->active_threads.erase(thread);
      if (run) --impl->active_runs;
    }
    // Not copyable, so each claim releases its thread exactly once.
    ThreadClaim(const ThreadClaim&) = delete;
    ThreadClaim& operator=(const ThreadClaim&) = delete;
  };

  // A copy of the mutable configuration, taken under the lock when a run starts; setters called
  // later do not affect a run in progress.
  struct Settings {
    std::shared_ptr<CheckpointStore> store;
    std::shared_ptr<WorkerPool> pool;
    std::optional<RetryPolicy> runtime_retry;
    std::map<std::string, RetryPolicy> node_retry;
    std::shared_ptr<Store> long_term_store;
    std::map<std::string, CacheKeyPolicy> cache_policies;
    std::shared_ptr<const ToolGate> tool_gate;
    std::shared_ptr<ToolExecutionController> tool_controller;
  };

  Settings settings() const {
    std::lock_guard lock(mu);
    // The copy is taken while `mu` is held; the run then reads `Settings` with no further locking.
    return Settings{store, pool, runtime_retry, node_retry, long_term_store, cache_policies, tool_gate, tool_controller};
  }

  // The cache key of a task of a cached node, or nothing when the task's
  // inputs have no canonical form (NaN, invalid UTF-8): such a call runs.
  std::optional<std::string> cache_key(const CacheKeyPolicy& policy, const Task& task, const GraphState& view,
                                       const json& step_values, const RunContext& ctx,
                                       const std::string& execution_id) const {
    // The key covers the step-start values of all channels and, for a Send, its own input, so two
    // Sends to one node with different inputs get different keys.
    json state = json::object();
    state["channels"] = step_values;
    if (task.is_send) state["send"] = task.send_input;
    std::optional<json> extra;
    // The policy's callable may add its own part, computed from the task's view and the run
    // context.
    if (policy.extra) extra = policy.extra(view, ctx);
    NodeCacheKeyParts parts;
    parts.graph_identity = graph.identity;
    parts.node = task.def->name;
    parts.config = &task.def->config;
    parts.state = &state;
    // A resume value makes part of the key, so a resumed call is kept apart from a fresh one with
    // the same state.
    parts.resume_value = ctx.resume_value ? &*ctx.resume_value : nullptr;
    parts.extra = extra ? &*extra : nullptr;
    // With Execution scope the key includes this run's execution id, so entries are found only
    // within the same run.
    if (policy.scope == CacheScope::Execution) parts.execution_id = execution_id;
    // Only JsonError is caught and turned into no key; any other error from building the key
    // propagates to the run.
    try {
      return node_cache_key(parts);
    } catch (const support::JsonError&) {
      return std::nullopt;
    }
  }

  // ----- channels

  ChannelValues fresh_channels() const {
    // Every channel starts at its declared default, at version 0, with no typed capture.
    ChannelValues cv;
    for (const auto& c : graph.channels) {
      cv.values.emplace_back(c.default_value);
      cv.versions.push_back(0);
      cv.captures.emplace_back();
    }
    return cv;
  }

  // Starts from fresh channels, so a channel the checkpoint does not mention keeps its default
  // value and version 0.
  ChannelValues channels_from(const Checkpoint& cp) const {
    ChannelValues cv = fresh_channels();
    for (std::size_t i = 0; i < graph.channels.size(); ++i) {
      const auto& name = graph.channels[i].name;
      if (cp.channel_values.is_object() && cp.channel_values.contains(name))
        cv.values[i] = ChannelValue(cp.channel_values.at(name));
      // An unsigned version is read as is; a signed one is clamped at 0, so a stored -3 becomes 0.
      if (cp.channel_versions.is_object() && cp.channel_versions.contains(name) &&
          cp.channel_versions.at(name).is_number_unsigned())
        cv.versions[i] = cp.channel_versions.at(name).get<std::uint64_t>();
      else if (cp.channel_versions.is_object() && cp.channel_versions.contains(name) &&
               cp.channel_versions.at(name).is_number_integer())
        cv.versions[i] = static_cast<std::uint64_t>(std::max<std::int64_t>(0, cp.channel_versions.at(name).get<std::int64_t>()));
      // Typed captures exist only on checkpoints built in this process; a checkpoint read back
      // from a store leaves them empty.
      if (cp.typed_capture)
        if (auto c = cp.typed_capture->channels.find(name); c != cp.typed_capture->channels.end()) cv.captures[i] = c->second;
    }
    return cv;
  }

  // Applies one write to `cv` in place and bumps that channel's version by one, even when the
  // value does not change. `writer` appears only in the error message.
  void apply_write(ChannelValues& cv, const ChannelWrite& w, const std::string& writer) const {
    auto it = channel_index.find(w.channel);
    // Writing a channel the graph does not declare fails the run.
    if (it == channel_index.end())
      throw GraphRuntimeError("node '" + writer + "' wrote undeclared channel '" + w.channel + "'");
    const auto& ch = graph.channels[it->second];
    auto& slot = cv.values[it->second];
    auto& capture = cv.captures[it->second];
    // A channel without a reducer always overwrites, whatever mode the write asks for.
    const bool overwrite = w.mode == ChannelWrite::Mode::OVERWRITE || !ch.reducer;
    // The capture stays authentic only while every write carries one.
    MessageCapture next;
    // A write without provider messages leaves `next` empty, so the channel loses its capture.
    if (w.provider_messages) {
      if (overwrite) {
        next = w.provider_messages;
      } else if (capture || (slot->is_array() && slot->empty()) || slot->is_null()) {
        auto joined = std::make_shared<std::vector<osk::Message>>(capture ? *capture : std::vector<osk::Message>{});
        joined->insert(joined->end(), w.provider_messages->begin(), w.provider_messages->end());
        next = std::move(joined);
      }
    }
    // Reducing uses the channel's append path when it appends; otherwise the reducer is called
    // with the old value and the new one.
    if (overwrite)
      slot = ChannelValue(w.value);
    else if (ch.appends)
      slot = slot.appended(w.value);
    else
      slot = ChannelValue(ch.reducer(*slot, w.value));
    capture = std::move(next);
    cv.versions[it->second] += 1;
  }

  // Plain values by channel name, without versions; this is the form stored in checkpoints and
  // used in cache keys.
  json values_json(const ChannelValues& cv) const {
    json out = json::object();
    for (std::size_t i = 0; i < graph.channels.size(); ++i) out[graph.channels[i].name] = *cv.values[i];
    return out;
  }

  json versions_json(const ChannelValues& cv) const {
    json out = json::object();
    for (std::size_t i = 0; i < graph.channels.size(); ++i) out[graph.channels[i].name] = cv.versions[i];
    return out;
  }

  // Each channel's value with its version. `global_version` is their sum, so versions 2 and 3 give
  // 5. The `_tarnel` flags record whether the run stopped at a safe point or at the step limit.
  json output_json(const ChannelValues& cv, bool safe_point, bool exhausted) const {
    json channels = json::object();
    std::uint64_t global = 0;
    for (std::size_t i = 0; i < graph.channels.size(); ++i) {
      json e = json::object();
      e["value"] = *cv.values[i];
      e["version"] = cv.versions[i];
      channels[graph.channels[i].name] = std::move(e);
      global += cv.versions[i];
    }
    json out = json::object();
    out["channels"] = std::move(channels);
    out["global_version"] = global;
    json flags = json::object();
    flags["safe_point"] = safe_point;
    flags["max_steps_exhausted"] = exhausted;
    out["_tarnel"] = std::move(flags);
    return out;
  }

  // ----- routing

  const CompiledNode* node_or_throw(const std::string& name, const std::string& from) const {
    // `from` is used only to name the culprit in the error.
    const CompiledNode* n = graph.node(name);
    if (!n) throw GraphRuntimeError("node '" + from + "' routed to unknown node '" + name + "'");
    return n;
  }

  // Appends a plain target to `next`; plain targets coalesce, the first
  // position winning.
  void add_plain(std::vector<Task>& next, const std::string& target, const std::string& from) const {
    // The end marker adds no task.
    if (target == END_NODE) return;
    const CompiledNode* n = node_or_throw(target, from);
    // Only plain tasks coalesce; Sends to the same node always stay separate tasks.
    for (const auto& t : next)
      if (!t.is_send && t.def == n) return;
    // The task's path is filled in at the start of the step that runs it.
    next.push_back(Task{n, false, nullptr, {}});
  }

  // Marks `from` as completed in every barrier that waits for it and
  // returns those barriers, in definition order.
  std::vector<const BarrierEdge*> record_completion(const std::string& from, BarrierState& barriers) const {
    // A barrier's record is a set, so a source that completes twice before the barrier fires
    // counts once.
    std::vector<const BarrierEdge*> waiting = graph.barriers_with_source(from);
    for (const BarrierEdge* b : waiting) barriers[b->key].insert(from);
    return waiting;
  }

  // Appends the plain successors of `from` (static edges, the barriers it
  // judges, then conditional edges, each in definition order) to `next`.
  // `judged` are barriers whose completions are already recorded.
  void route_edges(const std::string& from, const GraphState& state, std::vector<Task>& next, BarrierState& barriers,
                   const std::vector<const BarrierEdge*>& judged) const {
    // Static edges never fail on END, but an unknown target throws.
    for (const StaticEdge* e : graph.static_edges_from(from)) add_plain(next, e->to, from);
    for (const BarrierEdge* b : judged) {
      auto seen = barriers.find(b->key);
      // No record means this barrier has already fired and been erased since this completion was
      // recorded.
      if (seen == barriers.end()) continue;
      const bool all = std::all_of(b->sources.begin(), b->sources.end(),
                                   [&](const std::string& s) { return seen->second.count(s) > 0; });
      // Sources {a, b}: a completes in step 1 and leaves {a}; b completes in step 2, the barrier
      // fires at b's position, and its record is erased, so the next round starts empty.
      if (!all) continue;
      barriers.erase(seen);
      add_plain(next, b->target, from);
    }
    for (const ConditionalEdge* c : graph.conditional_edges_from(from)) {
      // An edge without a condition routes the empty label.
      const std::string label = c->condition ? c->condition(state, c->params) : std::string();
      const std::string* target = c->route(label);
      // A label the edge does not map fails the run rather than dropping the route.
      if (!target)
        throw GraphRuntimeError("conditional edge from '" + from + "' (condition '" + c->condition_name +
                                "') returned unrouted label '" + label + "'");
      add_plain(next, *target, from);
    }
  }

  // Routes one completion of `from` on its own (the input step, an update
  // made as a node).
  void route_completion(const std::string& from, const GraphState& state, std::vector<Task>& next,
                        BarrierState& barriers) const {
    // Records and judges in one call, so the lone completion judges every barrier it belongs to.
    route_edges(from, state, next, barriers, record_completion(from, barriers));
  }

  // A command with an empty goto target does not count as a goto.
  static bool has_goto(const NodeResult& r) { return r.command && !r.command->goto_node.empty(); }

  // Routes a step's tasks in task order. Every completion of the step is
  // recorded before any barrier is judged, and the last source in task order
  // judges it: a barrier fires at most once per step, at the position of its
  // last source, whatever the order of the tasks or the edges.
  std::vector<Task> route_step(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outs,
                               const GraphState& state, BarrierState& barriers) const {
    // The first pass records every completion; `judge_at` keeps the last index that saw each
    // barrier. With tasks [a, b] both sources of X, `judge_at[X]` is 1, so X fires after b's
    // static edges.
    std::vector<std::vector<const BarrierEdge*>> waiting(tasks.size());
    std::map<const BarrierEdge*, std::size_t> judge_at;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      // A task with a goto records no completion, so it does not advance any barrier it is a
      // source of.
      if (has_goto(outs[i].result)) continue;  // a goto replaces every edge, barriers included
      waiting[i] = record_completion(tasks[i].def->name, barriers);
      for (const BarrierEdge* b : waiting[i]) judge_at[b] = i;
    }
    std::vector<Task> next;
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      const std::string& name = tasks[i].def->name;
      const NodeResult& r = outs[i].result;
      if (has_goto(r)) {
        add_plain(next, r.command->goto_node, name);
      } else {
        std::vector<const BarrierEdge*> judged;
        for (const BarrierEdge* b : waiting[i])
          if (judge_at[b] == i) judged.push_back(b);
        route_edges(name, state, next, barriers, judged);
      }
      // Each task's Sends follow its plain routes, each as a task of its own.
      for (const auto& s : r.sends) next.push_back(Task{node_or_throw(s.target_node, name), true, s.input, {}});
    }
    return next;
  }

  // ----- checkpoints

  Checkpoint make_checkpoint(const RunState& st, CheckpointPhase phase, const std::string& source,
                             const std::string& current_node, std::int64_t step, json writes_meta,
                             const RunContext& ctx) const {
    // Every checkpoint gets a new id and names the last saved one as its parent, so the
    // checkpoints of a thread form a chain.
    Checkpoint cp;
    cp.id = Checkpoint::generate_id();
    cp.thread_id = st.thread_id;
    cp.channel_values = values_json(st.channels);
    cp.channel_versions = versions_json(st.channels);
    cp.parent_id = st.checkpoint_id;
    cp.current_node = current_node;
    json sends = json::array();
    // Send positions and inputs go into metadata under "sends", keyed by task index, so
    // `tasks_from` can rebuild the same task list.
    for (std::size_t i = 0; i < st.tasks.size(); ++i) {
      cp.next_nodes.push_back(st.tasks[i].def->name);
      if (st.tasks[i].is_send) {
        json s = json::object();
        s["index"] = i;
        s["input"] = st.tasks[i].send_input;
        sends.push_back(std::move(s));
      }
    }
    cp.interrupt_phase = phase;
    cp.barrier_state = st.barriers;
    std::shared_ptr<CheckpointTypedCapture> capture;
    // The capture object is made only if some channel carries a typed history.
    for (std::size_t i = 0; i < st.channels.captures.size(); ++i) {
      if (!st.channels.captures[i]) continue;
      if (!capture) capture = std::make_shared<CheckpointTypedCapture>();
      capture->channels.emplace(graph.channels[i].name, st.channels.captures[i]);
    }
    cp.typed_capture = std::move(capture);
    json meta = json::object();
    meta["source"] = source;
    // Metadata that is not an object is replaced by an empty object.
    meta["writes"] = writes_meta.is_object() ? std::move(writes_meta) : json::object();
    if (!ctx.run_id.empty()) meta["run_id"] = ctx.run_id;
    if (!sends.empty()) meta["sends"] = std::move(sends);
    cp.metadata = std::move(meta);
    cp.step = step;
    cp.timestamp = unix_millis();
    return cp;
  }

  // Rebuilds a step's tasks from the names and then marks the Sends; a Send index past the end is
  // ignored, and a missing input becomes null.
  std::vector<Task> tasks_from(const Checkpoint& cp) const {
    std::vector<Task> tasks;
    for (const auto& name : cp.next_nodes) {
      const CompiledNode* n = graph.node(name);
      if (!n) throw GraphRuntimeError("checkpoint '" + cp.id + "' names unknown node '" + name + "'");
      tasks.push_back(Task{n, false, nullptr, {}});
    }
    if (cp.metadata.is_object() && cp.metadata.contains("sends") && cp.metadata["sends"].is_array())
      for (const auto& s : cp.metadata["sends"]) {
        auto i = s.value("index", std::size_t(0));
        if (i < tasks.size()) {
          tasks[i].is_send = true;
          tasks[i].send_input = s.contains("input") ? s.at("input") : json();
        }
      }
    return tasks;
  }

  // The first policy that exists wins: an engine setting for this node, the node's compiled
  // policy, the engine-wide setting, then the graph's own, which may be empty, meaning no retries.
  std::optional<RetryPolicy> retry_for(const CompiledNode& n, const Settings& s) const {
    if (auto it = s.node_retry.find(n.name); it != s.node_retry.end()) return it->second;
    if (n.retry_policy) return n.retry_policy;
    if (s.runtime_retry) return s.runtime_retry;
    return graph.retry_policy;
  }

  // The first step's tasks are the successors of START.
  std::vector<Task> start_tasks(const GraphState& state, BarrierState& barriers) const {
    std::vector<Task> tasks;
    route_completion(START_NODE, state, tasks, barriers);
    return tasks;
  }

  awaitable<RunResult> execute(RunConfig config, RunMetadata meta, GraphEventSink sink, bool streamed,
                               std::optional<Checkpoint> resume_cp, json resume_value,
                               std::optional<std::string> resume_latest = std::nullopt);
};

namespace {

// Per-run context shared by the run coroutine and its tasks.
struct RunShared {
  // Owned through a shared pointer by the run; tasks see it by reference while the run awaits
  // them.
  RunContext ctx;
  std::shared_ptr<SinkState> sink;  // null when the run is not streamed
  GraphEventSink node_sink;         // what nodes' stream_cb reaches

  // False for every mask when the run is not streamed.
  bool wants(std::uint8_t bits) const { return sink && (sink->mode & bits); }
  // Run-level events reach the caller without the per-type filtering that node events get.
  void emit(GraphEvent::Type type, std::string node, json data) const {
    if (!sink || !sink->open.load()) return;
    GraphEvent e;
    e.type = type;
    e.node_name = std::move(node);
    e.data = std::move(data);
    sink->user(e);
  }
};

// A delay of zero or less returns at once, without a cancellation check.
awaitable<void> retry_wait(const RunShared& rs, std::int64_t delay_ms) {
  if (delay_ms <= 0) co_return;
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, std::chrono::milliseconds(delay_ms));
  CancelToken::callback_id id = 0;
  // Cancellation may come from another thread, so it only posts the cancel onto the timer's
  // executor; the callback and the post hold the timer alive.
  if (rs.ctx.cancel_token)
    id = rs.ctx.cancel_token->on_cancel([timer] { asio::post(timer->get_executor(), [timer] { timer->cancel(); }); });
  asio::error_code ec;
  // Errors are captured rather than thrown, so a cancelled wait still reaches the cleanup below.
  co_await timer->async_wait(asio::redirect_error(use_awaitable, ec));
  if (rs.ctx.cancel_token) {
    rs.ctx.cancel_token->remove_callback(id);
    // The callback is removed before the check, so it cannot fire after this frame is gone.
    rs.ctx.cancel_token->throw_if_cancelled("retry wait");
  }
}

// Delay = initial × multiplier^(retry − 1), capped at the maximum, then jittered by up to ±jitter
// percent. With initial 100, multiplier 2 and retry 3 it is 400; a cap of 300 gives 300; 10%
// jitter gives 270 to 330. Negative results become 0.
std::int64_t retry_delay_ms(const RetryPolicy& p, int retry_number) {
  double d = p.initial_delay_ms * std::pow(static_cast<double>(p.backoff_multiplier), retry_number - 1);
  d = std::min(d, static_cast<double>(p.max_delay_ms));
  if (p.jitter_pct > 0) {
    // One generator per thread, so concurrent tasks do not share its state.
    thread_local std::mt19937_64 rng{std::random_device{}()};
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    d *= 1.0 + u(rng) * p.jitter_pct / 100.0;
  }
  return d < 0 ? 0 : static_cast<std::int64_t>(d);
}

// Rethrows to test the dynamic type; any other exception type answers false.
bool is_safe_point(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const SafePointReached&) {
    return true;
  } catch (...) {
    return false;
  }
}

// Exceptions not derived from std::exception report "unknown error".
std::string what_of(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// Runs one task with its retries. Never throws: the outcome says how it ended
// (cancellation and the executor's own errors travel as Failed outcomes).
awaitable<TaskOutcome> run_task(const RunShared& rs, const Task& task, const GraphState& state, std::int64_t step,
                                std::optional<RetryPolicy> policy) {
  // A negative retry count counts as no retries.
  TaskOutcome out;
  const int max_retries = policy ? std::max(0, policy->max_retries) : 0;
  for (int attempt = 1;; ++attempt) {
    std::exception_ptr failure;
    bool retryable = true;
    try {
      // Checked before every attempt, so a cancelled run starts no new attempt.
      if (rs.ctx.cancel_token) rs.ctx.cancel_token->throw_if_cancelled("task start");
      if (rs.wants(bit(StreamMode::EVENTS))) {
        json d = json::object();
        d["step"] = step;
        d["task_id"] = task.path;
        // DEBUG adds the attempt number and a Send's input to the start event.
        if (rs.sink->mode & bit(StreamMode::DEBUG)) {
          d["attempt"] = attempt;
          if (task.is_send) d["input"] = task.send_input;
        }
        rs.emit(GraphEvent::Type::NODE_START, task.def->name, std::move(d));
      }
      // Nodes get a sink only in streamed runs.
      NodeInput input{state, rs.ctx, rs.sink ? &rs.node_sink : nullptr};
      out.result = co_await task.def->node->run(input);
      out.kind = TaskOutcome::Kind::Ok;
      co_return out;
    } catch (const NodeInterrupt& e) {
      out.kind = TaskOutcome::Kind::Interrupted;
      out.interrupt_reason = e.reason();
      out.interrupt_value = e.value();
      out.interrupt_tool_call = e.tool_call();
      co_return out;
    } catch (const NonRetryableNodeError& e) {
      // The wrapped cause is reported when there is one; errors of this kind, and those below, end
      // the task at once.
      failure = e.inner() ? e.inner() : std::current_exception();
      retryable = false;
    } catch (const RunCancelled&) {
      failure = std::current_exception();
      retryable = false;
    } catch (const GraphRuntimeError&) {
      failure = std::current_exception();
      retryable = false;
    } catch (const SafePointReached&) {
      failure = std::current_exception();
      retryable = false;
    } catch (const support::InterpreterShutdown&) {
      failure = std::current_exception();
      retryable = false;
    } catch (...) {
      // Any other error is retryable.
      failure = std::current_exception();
    }
    // Non-retryable failures are returned as thrown, without a NodeExecutionError wrapper.
    if (!retryable) {
      out.kind = TaskOutcome::Kind::Failed;
      out.error = failure;
      co_return out;
    }
    // With max_retries 2, attempts 1 and 2 retry and attempt 3 fails, wrapped with an attempt
    // count of 3.
    const bool will_retry = attempt <= max_retries;
    if (rs.wants(bit(StreamMode::EVENTS))) {
      json d = json::object();
      d["error"] = what_of(failure);
      d["attempt"] = attempt;
      d["will_retry"] = will_retry;
      rs.emit(GraphEvent::Type::ERROR, task.def->name, std::move(d));
    }
    if (!will_retry) {
      out.kind = TaskOutcome::Kind::Failed;
      out.error = std::make_exception_ptr(NodeExecutionError(task.def->name, attempt, failure));
      co_return out;
    }
    // The failure is dropped before waiting, so the next attempt starts clean.
    failure = nullptr;
    // A cancelled or failed wait ends the task as Failed, carrying the cancellation itself.
    try {
      co_await retry_wait(rs, retry_delay_ms(*policy, attempt));
    } catch (...) {
      out.kind = TaskOutcome::Kind::Failed;
      out.error = std::current_exception();
      co_return out;
    }
  }
}

}  // namespace

// `resume_latest` is the thread's newest checkpoint when the caller loaded
// `resume_cp` as that; otherwise the run asks the store.
awaitable<RunResult> GraphEngine::Impl::execute(RunConfig config, RunMetadata meta, GraphEventSink sink, bool streamed,
                                                std::optional<Checkpoint> resume_cp, json resume_value,
                                                std::optional<std::string> resume_latest) {
  // Keeps the engine state alive across every suspension of the run.
  auto self = shared_from_this();
  // A resumed run belongs to its checkpoint's thread, whatever thread the config names.
  const std::string thread_id = resume_cp ? resume_cp->thread_id : config.thread_id;
  check_thread_id(thread_id);
  // Throws if the thread is already held; the claim lasts until the coroutine ends.
  ThreadClaim slot(self, thread_id, true);
  // The copy is taken once per run; later setter calls do not reach this run.
  const Settings set = settings();

  auto rs = std::make_shared<RunShared>();
  RunContext& ctx = rs->ctx;
  ctx.cancel_token = config.cancel_token;
  // Caller-given accumulators are used as given; otherwise the run makes its own.
  ctx.usage = config.usage ? config.usage : std::make_shared<UsageAccumulator>();
  ctx.provider_outcomes = config.provider_outcomes ? config.provider_outcomes : std::make_shared<ProviderOutcomes>();
  // Records the caller gave may be shared with other runs; the result holds
  // this run's calls only.
  ctx.accounts.push_back(RunAccounts{config.usage ? std::make_shared<UsageAccumulator>() : ctx.usage,
                                     config.provider_outcomes ? std::make_shared<ProviderOutcomes>() : ctx.provider_outcomes});
  // The enclosing runs' accounts follow this run's own.
  ctx.accounts.insert(ctx.accounts.end(), config.enclosing_accounts.begin(), config.enclosing_accounts.end());
  ctx.provider_loop_history = config.provider_loop_history;
  ctx.on_provider_event = config.on_provider_event;
  ctx.native_history_archive = config.native_history_archive;
  ctx.model_token_budget = config.model_token_budget;
  ctx.run_id = meta.run_id;
  ctx.budget_cancel_token = meta.budget_cancel_token;
  ctx.deadline = meta.deadline;
  ctx.trace_id = meta.trace_id;
  ctx.thread_id = thread_id;
  ctx.stream_mode = static_cast<std::uint8_t>(config.stream_mode);
  ctx.store = set.long_term_store;
  ctx.checkpoint_store = set.store;
  ctx.tool_gate = set.tool_gate;
  ctx.tool_controller = set.tool_controller;
  // Streamed runs bypass the cache: a replayed result cannot replay the
  // tokens the node streamed.
  const bool use_cache = !streamed && !set.cache_policies.empty();
  // A new id for each run, so Execution-scoped cache keys never match across runs.
  const std::string execution_id = use_cache ? Checkpoint::generate_id() : std::string();
  // A streamed call without a callback gets no sink, but it still bypasses the cache.
  if (streamed && sink) {
    rs->sink = std::make_shared<SinkState>();
    rs->sink->user = std::move(sink);
    rs->sink->mode = ctx.stream_mode;
    // Node events pass only when the run is still open and the event's mode is selected.
    rs->node_sink = [s = rs->sink](const GraphEvent& e) {
      if (s->open.load() && (s->mode & event_bits(e.type))) s->user(e);
    };
  }
  // Its destructor runs on every exit from the coroutine, closing the sink before the caller's
  // callback could be reached late.
  struct CloseSink {
    std::shared_ptr<SinkState> s;
    ~CloseSink() {
      if (s) s->open.store(false);
    }
  } close_sink{rs->sink};

  RunState st;
  st.thread_id = thread_id;
  const auto& store = set.store;
  // An archive from another owner scope is refused before anything is loaded or saved.
  if (ctx.native_history_archive && !meta.owner_scope.empty() &&
      meta.owner_scope != ctx.native_history_archive->owner_scope())
    throw std::invalid_argument("the native history archive belongs to another owner scope");
  // The last capture archived and its reference: checkpoints that share a
  // capture share one record.
  MessageCapture archived;
  std::string archived_ref;
  // Checkpoints are built only when there is a store to keep them.
  auto save = [&](auto&& make) {
    if (!store) return;
    Checkpoint cp = make();
    // Only a non-empty typed capture of the "messages" channel is archived.
    if (ctx.native_history_archive && cp.typed_capture)
      if (auto c = cp.typed_capture->channels.find("messages");
          c != cp.typed_capture->channels.end() && c->second && !c->second->empty()) {
        // Compared by pointer: a step that left the history untouched saves nothing new and reuses
        // the last reference.
        if (c->second != archived) {
          auto saved = ctx.native_history_archive->save(*c->second, thread_id);
          // Durable stores drop the capture, so an unarchived one would be lost.
          if (auto* e = std::get_if<osk::Error>(&saved))
            throw GraphRuntimeError("native history archive save failed for thread '" + thread_id +
                                    "': " + osk::to_string(e->kind) + ": " + e->safe_message);
          archived = c->second;
          archived_ref = std::move(std::get<std::string>(saved));
        }
        cp.metadata["native_ref"] = archived_ref;
      }
    // When the newest id is known the save is conditional on it; on success this checkpoint
    // becomes both the parent and the newest.
    if (st.latest)
      store->save_if_latest(cp, *st.latest);
    else
      store->save(cp);
    st.checkpoint_id = cp.id;
    st.latest = cp.id;
  };

  // Durable stores keep only the JSON form, so a checkpoint that references
  // an archived capture gets it back from the archive; a reference that does
  // not load fails the run rather than continue with the typed history lost.
  auto restore_history = [&](const Checkpoint& cp) {
    // Does nothing without an archive, without a reference, or without a "messages" channel.
    auto ref = cp.metadata.find("native_ref");
    auto slot = channel_index.find("messages");
    if (!ctx.native_history_archive || ref == cp.metadata.end() || slot == channel_index.end()) return;
    const std::string failed = "native history archive load failed for thread '" + thread_id + "': ";
    if (!ref->is_string()) throw GraphRuntimeError(failed + "native_ref is not a reference");
    MessageCapture& capture = st.channels.captures[slot->second];
    // A capture already present, from a checkpoint built in this process, is kept rather than
    // loaded again; its reference is still recorded, so the next save reuses it.
    if (!capture) {
      auto loaded = ctx.native_history_archive->load(ref->get_ref<const std::string&>(), thread_id);
      if (auto* e = std::get_if<osk::Error>(&loaded))
        throw GraphRuntimeError(failed + osk::to_string(e->kind) + ": " + e->safe_message);
      capture = std::make_shared<const std::vector<osk::Message>>(std::move(std::get<std::vector<osk::Message>>(loaded)));
    }
    archived = capture;
    archived_ref = ref->get<std::string>();
  };

  // Set when resuming an interrupt taken before or inside a node, so the first step skips the
  // before-interrupt check that would otherwise stop on the same node again.
  bool skip_before = false;
  std::string resumed_from;  // interrupt checkpoint whose pending writes apply
  // Results of tasks that completed in the interrupted step, by pending task id.
  std::map<std::string, PendingWrite> pending;

  if (!resume_cp) {
    std::optional<Checkpoint> latest;
    // With resume_if_exists the newest checkpoint is loaded; "" records that the thread has none.
    if (config.resume_if_exists && store) {
      latest = store->load_latest(thread_id);
      st.latest = latest ? latest->id : std::string();
    } else if (store) {
      st.latest = store->latest_id(thread_id);
    }
    if (latest) {
      st.channels = channels_from(*latest);
      st.last_step = latest->step;
      st.checkpoint_id = latest->id;
      st.barriers = latest->barrier_state;
      restore_history(*latest);
    } else {
      st.channels = fresh_channels();
    }
    json writes_meta = json::object();
    // Input is applied through the channel's reducer; for a reducing channel, {"messages": [...]}
    // is added to the restored history rather than replacing it.
    if (!config.input.is_null()) {
      if (!config.input.is_object()) throw std::invalid_argument("run input must be a JSON object");
      for (auto it = config.input.begin(); it != config.input.end(); ++it) {
        ChannelWrite w;
        w.channel = it.key();
        w.value = it.value();
        if (!channel_index.count(w.channel))
          throw GraphRuntimeError("input names undeclared channel '" + w.channel + "'");
        apply_write(st.channels, w, "__input__");
        writes_meta["__input__"].push_back(w.channel);
      }
    }
    // Applied after the plain input, so it replaces any "messages" value the input wrote.
    if (config.provider_messages) {
      // The typed history replaces the messages channel; its chat projection
      // is the channel's value.
      ChannelWrite w;
      w.channel = "messages";
      w.mode = ChannelWrite::Mode::OVERWRITE;
      w.value = json::array();
      for (const auto& m : *config.provider_messages) w.value.push_back(to_json(project_message(m)));
      w.provider_messages = std::make_shared<const std::vector<osk::Message>>(*config.provider_messages);
      if (!channel_index.count(w.channel))
        throw GraphRuntimeError("provider_messages need a declared 'messages' channel");
      apply_write(st.channels, w, "__input__");
      writes_meta["__input__"].push_back(w.channel);
    }
    ChannelState state(layout, std::make_shared<ChannelValues>(st.channels), ctx.provider_outcomes);
    // A new input starts routing from START, dropping any half-filled barriers the restored
    // checkpoint carried.
    st.barriers.clear();
    st.tasks = start_tasks(state, st.barriers);
    // The input checkpoint keeps the last step number, -1 on a new thread, since no step ran.
    save([&] { return make_checkpoint(st, CheckpointPhase::Completed, "input", "", st.last_step, std::move(writes_meta), ctx); });
  } else {
    const Checkpoint& cp = *resume_cp;
    // Without a caller-known newest id the run asks the store, so a resume of an older checkpoint
    // is saved on top of the newest one.
    if (store) st.latest = resume_latest ? std::move(resume_latest) : store->latest_id(thread_id);
    st.channels = channels_from(cp);
    st.last_step = cp.step;
    st.checkpoint_id = cp.id;
    st.barriers = cp.barrier_state;
    restore_history(cp);
    st.tasks = tasks_from(cp);
    ctx.resume_value = resume_value;
    skip_before = cp.interrupt_phase == CheckpointPhase::Before || cp.interrupt_phase == CheckpointPhase::NodeInterrupt;
    // Pending writes are loaded only for an interrupt inside a node, and only when there is a
    // store.
    if (cp.interrupt_phase == CheckpointPhase::NodeInterrupt && store) {
      resumed_from = cp.id;
      for (auto& pw : store->get_writes(thread_id, cp.id)) pending.emplace(pw.task_id, std::move(pw));
    }
    // The answer joins the conversation as a user turn, except when it
    // answers a tool gate: a user turn between the model's tool calls and
    // their results would make the conversation invalid for every provider.
    const CompiledNode* interrupted = graph.node(cp.current_node);
    const bool gate_answer = cp.interrupt_phase == CheckpointPhase::NodeInterrupt && interrupted &&
                             interrupted->type == "tool_dispatch";
    // A string answer is the message text; any other value becomes its JSON text, so {"ok":true}
    // becomes "{\"ok\":true}".
    if (!resume_value.is_null() && !gate_answer) {
      if (auto i = channel_index.find("messages"); i != channel_index.end()) {
        json msg = json::object();
        msg["role"] = "user";
        msg["content"] = resume_value.is_string() ? resume_value.get<std::string>() : resume_value.dump();
        ChannelWrite w;
        // A typed history gets the turn too, so it is not lost to the JSON form.
        if (const auto& typed = st.channels.captures[i->second]) {
          auto turns = std::make_shared<std::vector<osk::Message>>(*typed);
          osk::Message& turn = turns->emplace_back();
          turn.role = osk::Role::User;
          turn.parts.emplace_back(osk::Text{msg["content"].get<std::string>()});
          w.provider_messages = std::move(turns);
        }
        json cur = *st.channels.values[i->second];
        // A value that is not an array is replaced by a new list.
        if (!cur.is_array()) cur = json::array();
        cur.push_back(std::move(msg));
        w.channel = "messages";
        w.value = std::move(cur);
        // Overwrites with the whole list so the user turn lands once, whatever reducer the channel
        // has.
        w.mode = ChannelWrite::Mode::OVERWRITE;
        apply_write(st.channels, w, "__resume__");
      }
    }
  }

  RunResult result;
  Stop stop = Stop::None;
  int steps_run = 0;
  const auto executor = co_await asio::this_coro::executor;

  while (true) {
    // Cancellation throws out of the run; no checkpoint is saved for the step not yet started.
    if (ctx.cancel_token) ctx.cancel_token->throw_if_cancelled("step boundary");
    // No next tasks ends the run normally.
    if (st.tasks.empty()) break;
    // Deadline or budget stops at a safe point; the last saved checkpoint still holds these tasks
    // as next work.
    if ((ctx.deadline && steady_now_ns() >= *ctx.deadline) ||
        (ctx.budget_cancel_token && ctx.budget_cancel_token->is_cancelled())) {
      stop = Stop::SafePoint;
      break;
    }
    // Counts only the steps of this call, not those already on the thread.
    if (steps_run >= config.max_steps) {
      stop = Stop::StepLimit;
      break;
    }
    // Steps continue the thread's numbering: a checkpoint at step 4 resumes with step 5.
    const std::int64_t step = st.last_step + 1;
    ctx.step = static_cast<std::int32_t>(step);
    // The path must be rebuilt the same way as at the interrupt, since pending writes are matched
    // by checkpoint id and path.
    for (std::size_t i = 0; i < st.tasks.size(); ++i)
      st.tasks[i].path = pending_task_path(step, i, st.tasks[i].def->name);

    // Only the first task in order that interrupts before is reported; its checkpoint keeps the
    // step's tasks, so a resume runs the same step.
    if (!skip_before) {
      auto hit = std::find_if(st.tasks.begin(), st.tasks.end(),
                              [&](const Task& t) { return graph.interrupts_before(t.def->name); });
      if (hit != st.tasks.end()) {
        json value = json::object();
        value["reason"] = "interrupt_before";
        value["value"] = nullptr;
        save([&] {
          return make_checkpoint(st, CheckpointPhase::Before, "interrupt", hit->def->name, st.last_step, json::object(), ctx);
        });
        if (rs->wants(bit(StreamMode::EVENTS))) {
          json d = value;
          d["phase"] = "Before";
          rs->emit(GraphEvent::Type::INTERRUPT, hit->def->name, std::move(d));
        }
        result.interrupted = true;
        result.interrupt_node = hit->def->name;
        result.interrupt_value = std::move(value);
        stop = Stop::Interrupt;
        break;
      }
    }
    skip_before = false;

    // Run the step's tasks against the state as of its start.
    auto snapshot = std::make_shared<const ChannelValues>(st.channels);
    ChannelState base(layout, snapshot, ctx.provider_outcomes);
    // Send tasks each get an overlay of their input on the shared snapshot; plain tasks share
    // `base`.
    std::list<ChannelState> overlays;  // stable addresses; nothing allocated without Sends
    std::vector<const GraphState*> views;
    for (const auto& t : st.tasks) {
      if (!t.is_send) {
        views.push_back(&base);
        continue;
      }
      overlays.emplace_back(layout, snapshot, ctx.provider_outcomes, t.send_input);
      views.push_back(&overlays.back());
    }
    std::vector<TaskOutcome> outs(st.tasks.size());
    std::vector<std::size_t> to_run;
    std::vector<std::optional<std::string>> cache_keys(st.tasks.size());
    std::optional<json> step_values;  // made once, when a cached node runs
    // Tasks that completed before the interrupt take their saved result and do not run again.
    for (std::size_t i = 0; i < st.tasks.size(); ++i) {
      if (!resumed_from.empty()) {
        auto it = pending.find(pending_task_id(resumed_from, st.tasks[i].path));
        if (it != pending.end()) {
          outs[i].kind = TaskOutcome::Kind::Ok;
          outs[i].result = result_from_pending(it->second);
          continue;
        }
      }
      // A cached node whose inputs make a key and hit the cache takes the stored result.
      if (use_cache) {
        auto policy = set.cache_policies.find(st.tasks[i].def->name);
        if (policy != set.cache_policies.end()) {
          // The values are rendered once per step, and only if a cached node needs them.
          if (!step_values) step_values = values_json(st.channels);
          cache_keys[i] = cache_key(policy->second, st.tasks[i], *views[i], *step_values, ctx, execution_id);
          if (cache_keys[i]) {
            if (auto hit = node_cache.lookup(*cache_keys[i])) {
              outs[i].kind = TaskOutcome::Kind::Ok;
              outs[i].result = std::move(*hit);
              continue;
            }
          }
        }
      }
      to_run.push_back(i);
    }
    // Tasks run in parallel only with a pool and more than one task to run; otherwise they run in
    // turn on the run's executor.
    if (set.pool && to_run.size() > 1) {
      // Counts the spawned tasks; each completion calls `done`, and the run resumes on its own
      // executor from `wait`.
      auto join = std::make_shared<Join>(executor, to_run.size());
      for (std::size_t i : to_run) {
        asio::co_spawn(set.pool->executor(), run_task(*rs, st.tasks[i], *views[i], step, retry_for(*st.tasks[i].def, set)),
                       [join, &outs, i](std::exception_ptr e, TaskOutcome o) {
                         // An exception that escapes the task coroutine is recorded as a failure.
                         if (e) {
                           outs[i].kind = TaskOutcome::Kind::Failed;
                           outs[i].error = e;
                         } else {
                           outs[i] = std::move(o);
                         }
                         join->done();
                       });
      }
      co_await join->wait();
    } else {
      for (std::size_t i : to_run) {
        outs[i] = co_await run_task(*rs, st.tasks[i], *views[i], step, retry_for(*st.tasks[i].def, set));
        // Tasks after the failure are left Pending.
        if (outs[i].kind == TaskOutcome::Kind::Failed) break;  // fail fast when tasks run in turn
      }
    }
    // Only completed results are cached: failures and interrupts run again.
    for (std::size_t i : to_run)
      if (cache_keys[i] && outs[i].kind == TaskOutcome::Kind::Ok) node_cache.insert(*cache_keys[i], outs[i].result);
    // A real failure fails the run; a safe-point stop abandons the step,
    // which stays the checkpoint's next work.
    bool safe_point = false;
    // The first real failure in task order is thrown; the step's writes are not applied and no
    // checkpoint is saved.
    for (const auto& o : outs)
      if (o.kind == TaskOutcome::Kind::Failed) {
        if (!is_safe_point(o.error)) std::rethrow_exception(o.error);
        safe_point = true;
      }
    // Checked after the tasks, so a step whose tasks finished is still discarded if the run was
    // cancelled meanwhile.
    if (ctx.cancel_token) ctx.cancel_token->throw_if_cancelled("step end");
    if (safe_point) {
      stop = Stop::SafePoint;
      break;
    }

    // Only the first interrupt in task order is reported, even when several tasks interrupted.
    auto first_int = std::find_if(outs.begin(), outs.end(),
                                  [](const TaskOutcome& o) { return o.kind == TaskOutcome::Kind::Interrupted; });
    if (first_int != outs.end()) {
      const Task& t = st.tasks[first_int - outs.begin()];
      json value = json::object();
      value["reason"] = first_int->interrupt_reason;
      value["value"] = first_int->interrupt_value;
      if (!first_int->interrupt_tool_call.is_null()) value["tool_call"] = first_int->interrupt_tool_call;
      // The checkpoint keeps the step's tasks and last step; each completed task's result is
      // stored against the new checkpoint id before it is saved.
      if (store) {
        Checkpoint cp =
            make_checkpoint(st, CheckpointPhase::NodeInterrupt, "interrupt", t.def->name, st.last_step, json::object(), ctx);
        for (std::size_t i = 0; i < outs.size(); ++i) {
          if (outs[i].kind != TaskOutcome::Kind::Ok) continue;
          PendingWrite pw;
          pw.task_path = st.tasks[i].path;
          pw.task_id = pending_task_id(cp.id, pw.task_path);
          pw.node_name = st.tasks[i].def->name;
          pw.writes = channel_writes_to_json(outs[i].result.writes);
          pw.command = command_to_json(outs[i].result.command);
          pw.sends = sends_to_json(outs[i].result.sends);
          pw.native_result = std::make_shared<const NodeResult>(outs[i].result);
          pw.step = step;
          pw.timestamp = unix_millis();
          store->put_writes(thread_id, cp.id, pw);
        }
        // The checkpoint is already built, so it is only moved in.
        save([&] { return std::move(cp); });
      }
      if (rs->wants(bit(StreamMode::EVENTS))) {
        json d = value;
        d["phase"] = "NodeInterrupt";
        rs->emit(GraphEvent::Type::INTERRUPT, t.def->name, std::move(d));
      }
      result.interrupted = true;
      result.interrupt_node = t.def->name;
      result.interrupt_value = std::move(value);
      stop = Stop::Interrupt;
      break;
    }

    // Apply in task order: the node's writes, then its command's updates.
    json writes_meta = json::object();
    const bool updates = rs->wants(bit(StreamMode::UPDATES));
    for (std::size_t i = 0; i < st.tasks.size(); ++i) {
      const std::string& name = st.tasks[i].def->name;
      const NodeResult& r = outs[i].result;
      json written = json::array();
      auto apply = [&](const ChannelWrite& w) {
        apply_write(st.channels, w, name);
        // Channel names are gathered only when there is a checkpoint to record them in.
        if (store) written.push_back(w.channel);  // checkpoint metadata only
        if (updates) {
          json d = json::object();
          d["step"] = step;
          d["channel"] = w.channel;
          d["value"] = w.value;
          d["mode"] = mode_name(w.mode);
          rs->emit(GraphEvent::Type::CHANNEL_WRITE, name, std::move(d));
        }
      };
      for (const auto& w : r.writes) apply(w);
      if (r.command)
        for (const auto& w : r.command->updates) apply(w);
      // The end event lists the node's writes followed by its command's updates.
      if (rs->wants(bit(StreamMode::EVENTS))) {
        json d = json::object();
        d["step"] = step;
        d["task_id"] = st.tasks[i].path;
        json ws = channel_writes_to_json(r.writes);
        if (r.command)
          for (auto& w : channel_writes_to_json(r.command->updates)) ws.push_back(std::move(w));
        d["writes"] = std::move(ws);
        rs->emit(GraphEvent::Type::NODE_END, name, std::move(d));
      }
      if (store)
        for (const auto& c : written) writes_meta[name].push_back(c);
      st.trace.push_back(name);
    }

    // Route on the post-apply state.
    // Routing reads the channels in place: conditions see the state only for
    // the length of their call, and nothing writes the channels meanwhile.
    ChannelState after(layout, std::shared_ptr<const ChannelValues>(std::shared_ptr<void>(), &st.channels),
                       ctx.provider_outcomes);
    // Barrier progress is recorded into the run's state, so it reaches the step's checkpoint.
    std::vector<Task> next = route_step(st.tasks, outs, after, st.barriers);
    if (rs->wants(bit(StreamMode::VALUES))) {
      json d = json::object();
      d["step"] = step;
      d["values"] = values_json(st.channels);
      rs->emit(GraphEvent::Type::CHANNEL_WRITE, "", std::move(d));
    }

    // An after-interrupt is taken only when there is next work; the first task in order that has
    // one is named.
    const CompiledNode* stop_after = nullptr;
    if (!next.empty())
      for (const auto& t : st.tasks)
        if (graph.interrupts_after(t.def->name)) {
          stop_after = t.def;
          break;
        }
    // The checkpoint below holds the next step's tasks, so a resume after an After interrupt
    // continues with them.
    st.tasks = std::move(next);
    st.last_step = step;
    ++steps_run;
    // Copied before the clearing below; the interrupted step's writes are removed only after the
    // new checkpoint is saved.
    const std::string pending_parent = resumed_from;
    save([&] {
      return make_checkpoint(st, stop_after ? CheckpointPhase::After : CheckpointPhase::Completed, "loop",
                             stop_after ? stop_after->name : std::string(), step, std::move(writes_meta), ctx);
    });
    if (!pending_parent.empty() && store) store->clear_writes(thread_id, pending_parent);
    resumed_from.clear();
    pending.clear();
    // The resume value is visible only to the first step after a resume.
    ctx.resume_value.reset();

    if (stop_after) {
      json value = json::object();
      value["reason"] = "interrupt_after";
      value["value"] = nullptr;
      if (rs->wants(bit(StreamMode::EVENTS))) {
        json d = value;
        d["phase"] = "After";
        rs->emit(GraphEvent::Type::INTERRUPT, stop_after->name, std::move(d));
      }
      result.interrupted = true;
      result.interrupt_node = stop_after->name;
      result.interrupt_value = std::move(value);
      stop = Stop::Interrupt;
      break;
    }
  }

  // The output holds the channels as of the last applied step.
  result.output = output_json(st.channels, stop == Stop::SafePoint, stop == Stop::StepLimit);
  result.checkpoint_id = st.checkpoint_id;
  result.execution_trace = std::move(st.trace);
  // Read from this run's own accounts.
  result.provider_outcomes = ctx.accounts.front().outcomes->snapshot();
  result.usage = ctx.accounts.front().usage->authority_snapshot().reports;
  // The typed history is returned only when "messages" still has a capture.
  if (auto i = channel_index.find("messages"); i != channel_index.end() && st.channels.captures[i->second])
    result.native_messages = *st.channels.captures[i->second];
  co_return result;
}

// ----- GraphEngine

GraphEngine::GraphEngine(std::shared_ptr<const Topology> topology, std::shared_ptr<CheckpointStore> store)
    : impl_(std::make_shared<Impl>(std::move(topology), std::move(store))) {}

// Compiles without a node registry and sets no long-term store.
std::unique_ptr<GraphEngine> GraphEngine::compile(const json& definition, const NodeContext& context,
                                                  std::shared_ptr<CheckpointStore> store) {
  return std::make_unique<GraphEngine>(compile_topology(definition, context, nullptr), std::move(store));
}

// Compiles against the given registry and attaches the long-term store.
std::unique_ptr<GraphEngine> GraphEngine::build(const json& definition, EngineConfig config, EngineResources resources) {
  auto topology = compile_topology(definition, config.context, resources.registry.get());
  auto engine = std::make_unique<GraphEngine>(std::move(topology), std::move(config.checkpoint_store));
  engine->set_store(std::move(resources.store));
  return engine;
}

GraphEngine::~GraphEngine() = default;

namespace {

// Runs the coroutine on an io_context local to this call, on the caller's thread, and returns once
// it completes. A failure is rethrown here; otherwise the result is set.
template <class Coro>
RunResult drive(Coro coro) {
  asio::io_context io;
  std::optional<RunResult> out;
  std::exception_ptr err;
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, RunResult r) {
    if (e)
      err = e;
    else
      out = std::move(r);
  });
  io.run();
  if (err) std::rethrow_exception(err);
  return std::move(*out);
}

}  // namespace

// A plain synchronous run with empty metadata.
RunResult GraphEngine::run(const RunConfig& config) { return run(config, RunMetadata{}); }

RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata) {
  return drive(impl_->execute(config, metadata, nullptr, false, std::nullopt, nullptr));
}

// Counts as streamed even with an empty callback, which bypasses the cache; events go nowhere.
RunResult GraphEngine::run_stream(const RunConfig& config, GraphEventSink sink) {
  return drive(impl_->execute(config, RunMetadata{}, std::move(sink), true, std::nullopt, nullptr));
}

// Streamed only when a callback is given; runs on whatever executor awaits it.
asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config, RunMetadata metadata, GraphEventSink sink) {
  const bool streamed = static_cast<bool>(sink);
  return impl_->execute(std::move(config), std::move(metadata), std::move(sink), streamed, std::nullopt, nullptr);
}

namespace {

// A thread without checkpoints, or one whose newest checkpoint has no next tasks, cannot be
// resumed.
Checkpoint resumable(std::optional<Checkpoint> cp, const std::string& what) {
  if (!cp) throw std::runtime_error("no checkpoint to resume for " + what);
  if (cp->next_nodes.empty()) throw std::runtime_error("nothing to resume for " + what + ": the run has completed");
  return std::move(*cp);
}

}  // namespace

// Resumes the thread's newest checkpoint and passes its id as the newest, so the run need not ask
// the store again.
RunResult GraphEngine::resume(const std::string& thread_id, json resume_value, GraphEventSink sink) {
  check_thread_id(thread_id);
  auto store = get_checkpoint_store();
  if (!store) throw std::runtime_error("resume needs a checkpoint store");
  Checkpoint cp = resumable(store->load_latest(thread_id), "thread '" + thread_id + "'");
  RunConfig config;
  config.thread_id = thread_id;
  const bool streamed = static_cast<bool>(sink);
  std::string latest = cp.id;
  return drive(impl_->execute(std::move(config), RunMetadata{}, std::move(sink), streamed, std::move(cp),
                              std::move(resume_value), std::move(latest)));
}

// An empty checkpoint id resumes the newest checkpoint of the config's thread; otherwise that
// exact checkpoint is loaded.
asio::awaitable<RunResult> GraphEngine::resume_async(RunConfig config, std::string checkpoint_id, json resume_value,
                                                     GraphEventSink sink, RunMetadata metadata) {
  check_thread_id(config.thread_id);
  auto store = get_checkpoint_store();
  if (!store) throw std::runtime_error("resume needs a checkpoint store");
  std::optional<Checkpoint> found = checkpoint_id.empty() ? store->load_latest(config.thread_id)
                                                          : store->load_by_id(checkpoint_id);
  Checkpoint cp = resumable(std::move(found),
                            checkpoint_id.empty() ? "thread '" + config.thread_id + "'" : "checkpoint '" + checkpoint_id + "'");
  // A checkpoint from another thread is refused when the config names a thread.
  if (!config.thread_id.empty() && cp.thread_id != config.thread_id)
    throw std::runtime_error("checkpoint '" + cp.id + "' does not belong to thread '" + config.thread_id + "'");
  const bool streamed = static_cast<bool>(sink);
  // Resuming the newest checkpoint builds on it; resuming an older one
  // branches from it on top of whatever is newest when the run starts.
  std::optional<std::string> latest;
  // Left unset for an explicit id, so the run asks the store for the newest id before saving.
  if (checkpoint_id.empty()) latest = cp.id;
  co_return co_await impl_->execute(std::move(config), std::move(metadata), std::move(sink), streamed, std::move(cp),
                                    std::move(resume_value), std::move(latest));
}

// Drives the asynchronous resume on a local io_context; an explicit checkpoint id is required.
RunResult GraphEngine::resume_from(RunConfig config, const std::string& checkpoint_id, json resume_value,
                                   GraphEventSink sink, RunMetadata metadata, RunResources) {
  if (checkpoint_id.empty()) throw std::invalid_argument("resume_from needs a checkpoint id");
  return drive(resume_async(std::move(config), checkpoint_id, std::move(resume_value), std::move(sink), std::move(metadata)));
}

// A count below 1 is raised to 1. The old pool is held in `old`, declared outside the locked
// block, so it is released after the lock is dropped.
void GraphEngine::set_worker_count(std::size_t n) {
  if (n < 1) n = 1;
  std::shared_ptr<WorkerPool> old;
  {
    std::lock_guard lock(impl_->mu);
    // Refused while any run holds a thread, since runs use the pool they copied at start.
    if (impl_->active_runs > 0) throw std::runtime_error("cannot resize the worker pool while a run is in progress");
    if (n == impl_->workers) return;
    old = std::move(impl_->pool);
    impl_->workers = n;
    // One worker keeps no pool, so tasks run in turn; two or more get a new pool, registered for
    // shutdown.
    if (n >= 2) {
      impl_->pool = std::make_shared<WorkerPool>(n);
      support::shutdown_registry::add(impl_->pool);
    }
  }
}

// An unknown hardware concurrency, reported as 0, falls back to 4 workers.
void GraphEngine::set_worker_count_auto() {
  unsigned n = std::thread::hardware_concurrency();
  set_worker_count(n == 0 ? 4 : n);
}

std::size_t GraphEngine::worker_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->workers;
}

// Takes effect for runs started afterwards; running ones use their copy.
void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
  std::lock_guard lock(impl_->mu);
  impl_->runtime_retry = policy;
}

// This per-node setting outranks the node's own policy.
void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
  std::lock_guard lock(impl_->mu);
  impl_->node_retry[node_name] = policy;
}

void GraphEngine::set_checkpoint_store(std::shared_ptr<CheckpointStore> store) {
  std::shared_ptr<CheckpointStore> old;  // released unlocked: a Python store's holder takes the GIL
  std::lock_guard lock(impl_->mu);
  // `old` is declared before the guard, so it is destroyed after the lock is released.
  old = std::exchange(impl_->store, std::move(store));
}

std::shared_ptr<CheckpointStore> GraphEngine::get_checkpoint_store() const {
  std::lock_guard lock(impl_->mu);
  return impl_->store;
}

void GraphEngine::set_store(std::shared_ptr<Store> store) {
  std::shared_ptr<Store> old;  // released unlocked: a Python store's holder takes the GIL
  std::lock_guard lock(impl_->mu);
  old = std::exchange(impl_->long_term_store, std::move(store));
}

std::shared_ptr<Store> GraphEngine::get_store() const {
  std::lock_guard lock(impl_->mu);
  return impl_->long_term_store;
}

// Unknown nodes are refused. Disabling a node with no policy changes nothing; enabling replaces
// any earlier policy.
void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy) {
  if (!impl_->graph.node(node_name)) throw std::invalid_argument("unknown node '" + node_name + "'");
  CacheKeyPolicy old;  // its callable is released unlocked
  std::lock_guard lock(impl_->mu);
  auto it = impl_->cache_policies.find(node_name);
  if (it != impl_->cache_policies.end()) {
    old = std::move(it->second);
    if (!enabled) impl_->cache_policies.erase(it);
  }
  if (enabled) impl_->cache_policies[node_name] = std::move(policy);
}

void GraphEngine::set_tool_gate(ToolGate gate) {
  // An empty gate clears the current one.
  std::shared_ptr<const ToolGate> next = gate ? std::make_shared<const ToolGate>(std::move(gate)) : nullptr;
  std::lock_guard lock(impl_->mu);
  // The old gate may hold a Python callable; `next` carries it out of the
  // lock, where its holder may take the interpreter lock.
  std::swap(impl_->tool_gate, next);
}

void GraphEngine::set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller) {
  std::lock_guard lock(impl_->mu);
  impl_->tool_controller = std::move(controller);
}

// Clears stored results; enabled policies stay.
void GraphEngine::clear_node_cache() { impl_->node_cache.clear(); }

void GraphEngine::set_node_cache_max_entries(std::uint64_t max_entries) {
  impl_->node_cache.set_max_entries(max_entries);
}

const NodeCache& GraphEngine::node_cache() const { return impl_->node_cache; }

std::string GraphEngine::get_graph_name() const { return impl_->graph.name; }

const Topology& GraphEngine::topology() const { return impl_->graph; }

// Takes the thread as a state write rather than a run; it is released when the last copy of the
// returned pointer goes.
std::shared_ptr<void> GraphEngine::claim_thread(const std::string& thread_id) const {
  return std::make_shared<Impl::ThreadClaim>(impl_, thread_id, false);
}

// Builds the checkpoint a state update would produce, without saving it. Writes go through each
// channel's reducer, and the step number stays the base's, or -1 without a base.
Checkpoint GraphEngine::prepare_update(const std::optional<Checkpoint>& base, const std::string& thread_id,
                                       const stable_vector<ChannelWrite>& writes, const std::string& as_node) const {
  RunState st;
  st.thread_id = thread_id;
  std::int64_t step = -1;
  if (base) {
    st.channels = impl_->channels_from(*base);
    st.checkpoint_id = base->id;
    st.barriers = base->barrier_state;
    // Without `as_node` the base's pending tasks are kept as the next work.
    st.tasks = impl_->tasks_from(*base);
    step = base->step;
  } else {
    st.channels = impl_->fresh_channels();
  }
  json written = json::array();
  const std::string writer = as_node.empty() ? std::string("__update__") : as_node;
  for (const auto& w : writes) {
    impl_->apply_write(st.channels, w, writer);
    written.push_back(w.channel);
  }
  if (!as_node.empty()) {
    // Checked after the writes are applied, so an unknown node fails only once the writes have
    // been checked.
    impl_->node_or_throw(as_node, "update_state");
    ChannelState state(impl_->layout, std::make_shared<ChannelValues>(st.channels));
    st.tasks.clear();
    // The update counts as a completion of `as_node`: its successors replace the next work and
    // barriers record it, as after a real step.
    impl_->route_completion(as_node, state, st.tasks, st.barriers);
  }
  json meta = json::object();
  meta[writer] = std::move(written);
  // An empty run context, so the metadata carries no run id.
  Checkpoint cp = impl_->make_checkpoint(st, CheckpointPhase::Updated, "update", as_node, step, std::move(meta), RunContext{});
  return cp;
}

// Gives each channel's value and version with the global version, without the run flags.
json GraphEngine::serialize_checkpoint(const Checkpoint& cp) const {
  ChannelValues cv = impl_->channels_from(cp);
  json out = impl_->output_json(cv, false, false);
  out.erase("_tarnel");
  return out;
}

}  // namespace tarnel::graph
