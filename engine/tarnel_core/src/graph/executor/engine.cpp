// The GraphEngine facade: building an engine, the run and resume entry
// points (sync runs drive a run-local io_context on the caller's thread) and
// the engine's settings. State updates are made in update.cpp.
// g++ 12 misreports asio's coroutine frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <thread>
#include <tuple>
#include <utility>

#include "claim.hpp"
#include "run.hpp"
#include "tarnel/cancel/cancel_scope.hpp"
#include "tarnel/support/run_to_completion.hpp"
#include "tarnel/support/shared_driver.hpp"
#include "tarnel/support/shutdown.hpp"

namespace tarnel::graph {

using exec::RunState;
using exec::WorkerPool;

GraphEngine::Impl::ThreadClaim::ThreadClaim(std::shared_ptr<Impl> i, std::string t, bool is_run)
    : impl(std::move(i)), thread(std::move(t)), run(is_run) {
  std::lock_guard lock(impl->mu);
  auto& threads = impl->active_threads;
  auto& spare = impl->spare_claim;
  std::map<std::string, bool>::iterator held;
  bool fresh = false;
  if (spare.empty()) {
    std::tie(held, fresh) = threads.emplace(thread, run);
  } else {
    spare.key() = thread;
    spare.mapped() = run;
    auto placed = threads.insert(std::move(spare));
    held = placed.position;
    fresh = placed.inserted;
    if (!fresh) spare = std::move(placed.node);
  }
  if (!fresh)
    throw std::runtime_error("thread '" + thread + "' already has a " + (held->second ? "run" : "state update") +
                             " in progress");
  if (run) ++impl->active_runs;
}

GraphEngine::Impl::ThreadClaim::~ThreadClaim() {
  std::lock_guard lock(impl->mu);
  auto entry = impl->active_threads.extract(thread);
  if (impl->spare_claim.empty()) impl->spare_claim = std::move(entry);
  if (run) --impl->active_runs;
}

GraphEngine::Impl::Settings GraphEngine::Impl::settings() const {
  std::lock_guard lock(mu);
  return set;
}


GraphEngine::GraphEngine(std::shared_ptr<const Topology> topology, std::shared_ptr<CheckpointStore> store)
    : impl_(std::make_shared<Impl>(std::move(topology), std::move(store))) {}

std::unique_ptr<GraphEngine> GraphEngine::compile(const json& definition, const NodeContext& context,
                                                  std::shared_ptr<CheckpointStore> store) {
  return std::make_unique<GraphEngine>(compile_topology(definition, context, nullptr), std::move(store));
}

std::unique_ptr<GraphEngine> GraphEngine::build(const json& definition, EngineConfig config, EngineResources resources) {
  auto topology = compile_topology(definition, config.context, resources.registry.get());
  auto engine = std::make_unique<GraphEngine>(std::move(topology), std::move(config.checkpoint_store));
  engine->set_store(std::move(resources.store));
  return engine;
}

GraphEngine::~GraphEngine() = default;

// The run fills in the result where the caller receives it: the returned
// record is this function's, constructed in the caller's return slot. The
// host's interrupt (Ctrl-C) cancels the run through `config`'s cancel token
// (cancel_on_interrupt); the entry points hand over a config of the call's
// own when the host may interrupt it, so a run without a token gets one.
template <class... Args>
RunResult GraphEngine::Impl::run_sync(RunConfig& config, Args&&... args) {
  RunResult result;
  const std::function<void()> on_interrupt = cancel_on_interrupt(config.cancel_token);
  support::run_to_completion(execute(result, config, std::forward<Args>(args)...), "run", on_interrupt);
  return result;
}

// Reads the caller's config in place unless the host may interrupt the run.
template <class... Args>
RunResult GraphEngine::Impl::run_sync(const RunConfig& config, Args&&... args) {
  if (support::host_may_interrupt()) {
    RunConfig own = config;
    return run_sync(own, std::forward<Args>(args)...);
  }
  RunResult result;
  support::run_to_completion(execute(result, config, std::forward<Args>(args)...), "run");
  return result;
}

RunResult GraphEngine::run(const RunConfig& config) { return run(config, RunMetadata{}); }

RunResult GraphEngine::run(const RunConfig& config, const RunMetadata& metadata) {
  return impl_->run_sync(config, metadata, nullptr, false, nullptr, nullptr);
}

RunResult GraphEngine::run(RunConfig&& config, const RunMetadata& metadata) {
  return impl_->run_sync(config, metadata, nullptr, false, nullptr, nullptr);
}

RunResult GraphEngine::run_stream(const RunConfig& config, GraphEventSink sink) {
  return impl_->run_sync(config, RunMetadata{}, std::move(sink), true, nullptr, nullptr);
}

asio::awaitable<RunResult> GraphEngine::run_async(RunConfig config, RunMetadata metadata, GraphEventSink sink) {
  const bool streamed = static_cast<bool>(sink);
  RunResult result;
  co_await impl_->execute(result, config, metadata, std::move(sink), streamed, nullptr, nullptr);
  co_return result;
}

namespace {

// A value answers a question only: one given to a run that stopped without
// asking (it failed, or hit its step limit) would become a turn nobody meant.
// While a writer holds the thread, its run has not ended: a second answer is
// refused as held (`store`: the resume's own, none for a nested run), also
// on a subgraph's child thread that finished while its parent's run goes on.
Checkpoint resumable(std::optional<Checkpoint> cp, const std::string& what, const json& resume_value,
                     CheckpointStore* store) {
  if (!cp) throw std::runtime_error("no checkpoint to resume for " + what);
  const bool answer = !resume_value.is_null();
  if (cp->next_nodes.empty()) {
    if (answer && store) refuse_while_held(*store, *cp);
    throw std::runtime_error("nothing to resume for " + what + ": the run has completed");
  }
  if (!answer || exec::asks_question(*cp)) return std::move(*cp);
  if (store) refuse_while_held(*store, *cp);
  throw std::runtime_error("no question waits at checkpoint '" + cp->id + "' of thread '" + cp->thread_id +
                           "': the run stopped without asking, so a resume value has nothing to answer and "
                           "nothing was run; resume(thread_id) without a value recovers the run");
}

}  // namespace

RunResult GraphEngine::resume(const std::string& thread_id, json resume_value, GraphEventSink sink) {
  check_thread_id(thread_id);
  auto store = get_checkpoint_store();
  if (!store) throw std::runtime_error("resume needs a checkpoint store");
  Checkpoint cp = resumable(store->load_latest(thread_id), "thread '" + thread_id + "'", resume_value, store.get());
  RunConfig config;
  config.thread_id = thread_id;
  const bool streamed = static_cast<bool>(sink);
  std::string latest = cp.id;
  return impl_->run_sync(config, RunMetadata{}, std::move(sink), streamed, &cp, std::move(resume_value),
                         std::move(latest));
}

asio::awaitable<RunResult> GraphEngine::resume_async(RunConfig config, std::string checkpoint_id, json resume_value,
                                                     GraphEventSink sink, RunMetadata metadata) {
  check_thread_id(config.thread_id);
  auto store = get_checkpoint_store();
  if (!store) throw std::runtime_error("resume needs a checkpoint store");
  std::optional<Checkpoint> found;
  auto load = [&] {
    CancelScope cancelled_with(config.cancel_token);  // a store's wait ends with the run
    found = checkpoint_id.empty() ? store->load_latest(config.thread_id) : store->load_by_id(checkpoint_id);
  };
  // On a thread that drives other runs too, the load waits on a store thread.
  if (support::on_shared_driver() && store->on_store_threads())
    co_await exec::Run::on_store_thread(store.get(), config.cancel_token, load);
  else
    load();
  Checkpoint cp = resumable(std::move(found),
                            checkpoint_id.empty() ? "thread '" + config.thread_id + "'" : "checkpoint '" + checkpoint_id + "'",
                            resume_value, config.enclosing_accounts.empty() ? store.get() : nullptr);
  if (!config.thread_id.empty() && cp.thread_id != config.thread_id)
    throw std::runtime_error("checkpoint '" + cp.id + "' does not belong to thread '" + config.thread_id + "'");
  const bool streamed = static_cast<bool>(sink);
  // Resuming the newest checkpoint builds on it; resuming an older one
  // branches from it on top of whatever is newest when the run starts.
  std::optional<std::string> latest;
  if (checkpoint_id.empty()) latest = cp.id;
  RunResult result;
  co_await impl_->execute(result, config, metadata, std::move(sink), streamed, &cp, std::move(resume_value),
                          std::move(latest));
  co_return result;
}

RunResult GraphEngine::resume_from(RunConfig config, const std::string& checkpoint_id, json resume_value,
                                   GraphEventSink sink, RunMetadata metadata, RunResources) {
  if (checkpoint_id.empty()) throw std::invalid_argument("resume_from needs a checkpoint id");
  const std::function<void()> on_interrupt = cancel_on_interrupt(config.cancel_token);
  return support::run_to_completion(
      resume_async(std::move(config), checkpoint_id, std::move(resume_value), std::move(sink), std::move(metadata)),
      "run", on_interrupt);
}

void GraphEngine::set_worker_count(std::size_t n) {
  support::checked_thread_count(n, "worker count");
  if (n < 1) n = 1;
  std::shared_ptr<WorkerPool> old;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->active_runs > 0) throw std::runtime_error("cannot resize the worker pool while a run is in progress");
    if (n == impl_->workers) return;
    old = std::move(impl_->set.pool);
    impl_->workers = n;
    if (n >= 2) {
      impl_->set.pool = std::make_shared<WorkerPool>(n);
      support::shutdown_registry::add(impl_->set.pool);
    }
  }
}

void GraphEngine::set_worker_count_auto() {
  unsigned n = std::thread::hardware_concurrency();
  set_worker_count(n == 0 ? 4 : n);
}

std::size_t GraphEngine::worker_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->workers;
}

void GraphEngine::set_retry_policy(const RetryPolicy& policy) {
  std::lock_guard lock(impl_->mu);
  impl_->set.runtime_retry = policy;
}

void GraphEngine::set_node_retry_policy(const std::string& node_name, const RetryPolicy& policy) {
  std::lock_guard lock(impl_->mu);
  impl_->set.node_retry[node_name] = policy;
}

void GraphEngine::set_checkpoint_store(std::shared_ptr<CheckpointStore> store) {
  std::shared_ptr<CheckpointStore> old;  // released unlocked: a Python store's holder takes the GIL
  std::lock_guard lock(impl_->mu);
  old = std::exchange(impl_->set.store, std::move(store));
}

std::shared_ptr<CheckpointStore> GraphEngine::get_checkpoint_store() const {
  std::lock_guard lock(impl_->mu);
  return impl_->set.store;
}

void GraphEngine::set_store(std::shared_ptr<Store> store) {
  std::shared_ptr<Store> old;  // released unlocked: a Python store's holder takes the GIL
  std::lock_guard lock(impl_->mu);
  old = std::exchange(impl_->set.long_term_store, std::move(store));
}

std::shared_ptr<Store> GraphEngine::get_store() const {
  std::lock_guard lock(impl_->mu);
  return impl_->set.long_term_store;
}

void GraphEngine::set_node_cache_enabled(const std::string& node_name, bool enabled, CacheKeyPolicy policy) {
  if (!impl_->graph.node(node_name)) throw std::invalid_argument("unknown node '" + node_name + "'");
  CacheKeyPolicy old;  // its callable is released unlocked
  std::lock_guard lock(impl_->mu);
  auto it = impl_->set.cache_policies.find(node_name);
  if (it != impl_->set.cache_policies.end()) {
    old = std::move(it->second);
    if (!enabled) impl_->set.cache_policies.erase(it);
  }
  if (enabled) impl_->set.cache_policies[node_name] = std::move(policy);
}

void GraphEngine::set_tool_gate(ToolGate gate) {
  std::shared_ptr<const ToolGate> next = gate ? std::make_shared<const ToolGate>(std::move(gate)) : nullptr;
  std::lock_guard lock(impl_->mu);
  // The old gate may hold a Python callable; `next` carries it out of the
  // lock, where its holder may take the interpreter lock.
  std::swap(impl_->set.tool_gate, next);
}

void GraphEngine::set_tool_execution_controller(std::shared_ptr<ToolExecutionController> controller) {
  std::lock_guard lock(impl_->mu);
  impl_->set.tool_controller = std::move(controller);
}

void GraphEngine::set_hook_runtime(std::shared_ptr<HookPoints> runtime) {
  std::shared_ptr<HookPoints> old;  // released after unlocking: its last release may take the host's lock
  std::lock_guard lock(impl_->mu);
  old = std::exchange(impl_->set.hook_runtime, std::move(runtime));
}

void GraphEngine::set_runtime_interposition(std::shared_ptr<ModelCallRoute> controller) {
  std::shared_ptr<ModelCallRoute> old;  // released unlocked, like the hook runtime
  std::lock_guard lock(impl_->mu);
  old = std::exchange(impl_->set.interposition, std::move(controller));
}

void GraphEngine::clear_node_cache() { impl_->node_cache.clear(); }

void GraphEngine::set_node_cache_max_entries(std::uint64_t max_entries) {
  impl_->node_cache.set_max_entries(max_entries);
}

const NodeCache& GraphEngine::node_cache() const { return impl_->node_cache; }

std::string GraphEngine::get_graph_name() const { return impl_->graph.name; }

const Topology& GraphEngine::topology() const { return impl_->graph; }

std::shared_ptr<void> GraphEngine::claim_thread(const std::string& thread_id) const {
  return std::make_shared<Impl::ThreadClaim>(impl_, thread_id, false);
}

json GraphEngine::serialize_checkpoint(const Checkpoint& cp) const {
  ChannelValues cv = impl_->channels_from(cp);
  json out = impl_->output(cv, false, false).get();
  out.erase("_tarnel");
  return out;
}

}  // namespace tarnel::graph
