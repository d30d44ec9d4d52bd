/*
 * Keeps one built graph engine per generation id, and wraps each unmanaged node type that declares
 * effects so that a shared Watch counts its in-flight runs per core thread. engine() derives the
 * id from the bundle and core and returns the cached engine for it. If there is none, it builds an
 * engine whose registry routes those node types through WatchedNode. Every engine the cache builds
 * reports to the same watch_. take_ambiguous reads and clears a thread's mark, and forget clears
 * the mark without reading it.
 */
#include "tarnel/program/generation_cache.hpp"

#include <set>

#include "tarnel/cancel/cancel_token.hpp"
#include "tarnel/graph/run_context.hpp"
#include "tarnel/program/records.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::program {

// Which core threads have an unmanaged effectful node running, and which had
// one running while their run was cancelled.
struct EngineGenerationCache::Watch {
  // Guards both running and ambiguous; take_ambiguous and forget lock this same mutex rather than
  // the cache's own.
  std::mutex mu;
  // Counts in-flight watched nodes per thread id, because more than one can run on a thread at
  // once. An entry is erased when its count reaches zero, so any entry present means at least one
  // node is still running.
  std::map<std::string, int> running;
  // Threads whose watched node left while the run's token was cancelled; a mark stays until
  // take_ambiguous or forget erases it.
  std::set<std::string> ambiguous;

  void enter(const std::string& thread) {
    std::lock_guard lock(mu);
    ++running[thread];
  }
  void leave(const std::string& thread, bool cancelled) {
    std::lock_guard lock(mu);
    // Decrements only an existing entry. Example: two enters give 2; one leave gives 1; a second
    // leave erases the entry.
    if (auto it = running.find(thread); it != running.end() && --it->second == 0) running.erase(it);
    // The mark is set whether or not the count reached zero.
    if (cancelled) ambiguous.insert(thread);
  }
};

namespace {

using Watch = EngineGenerationCache::Watch;

// Runs the node it wraps and tells the watch when it is in flight.
class WatchedNode final : public graph::GraphNode {
 public:
  WatchedNode(std::unique_ptr<graph::GraphNode> inner, std::shared_ptr<Watch> watch)
      : inner_(std::move(inner)), watch_(std::move(watch)) {}

  asio::awaitable<graph::NodeResult> run(graph::NodeInput input) override {
    // Also runs when the coroutine is abandoned mid-way, as a cancelled run's is.
    struct Leave {
      Watch& watch;
      const graph::RunContext& ctx;
      // Cancellation is read when the node leaves, so a node that finished after its token was
      // cancelled still marks the thread; a null token counts as not cancelled.
      ~Leave() { watch.leave(ctx.thread_id, ctx.cancel_token && ctx.cancel_token->is_cancelled()); }
    };
    // enter comes before Leave is constructed, so each enter is paired with exactly one leave,
    // whether the inner run returns, throws or is abandoned.
    watch_->enter(input.ctx.thread_id);
    Leave leave{*watch_, input.ctx};
    co_return co_await inner_->run(input);
  }

  std::string get_name() const override { return inner_->get_name(); }

 private:
  std::unique_ptr<graph::GraphNode> inner_;
  std::shared_ptr<Watch> watch_;
};

// Only Node executables that are Unmanaged and declare at least one effect are wrapped; reducers,
// conditions, other guarantees and effect-free nodes run as registered.
bool watched(const Executable& e) {
  return e.manifest.kind == ExecutableKind::Node && e.manifest.execution_guarantee == ExecutionGuarantee::Unmanaged &&
         !e.manifest.declared_effects.empty();
}

std::shared_ptr<graph::GraphRegistry> watched_registry(const RegistrySnapshot& registry,
                                                       const std::shared_ptr<Watch>& watch) {
  // Starts from the snapshot's plain registry, then registers a wrapping creator under each
  // watched type's name, with the same origin, config schema and node effects.
  std::shared_ptr<graph::GraphRegistry> out(registry.make_graph_registry());
  for (const auto& e : registry.executables()) {
    if (!watched(e)) continue;
    // The lambda holds a copy of the original creator and a shared pointer to the watch, so the
    // watch stays alive while any engine's creator holds it.
    graph::NodeCreator creator = [inner = e.node_creator, watch](const std::string& name, const json& config,
                                                                 const graph::NodeContext& ctx) {
      return std::make_unique<WatchedNode>(inner(name, config, ctx), watch);
    };
    out->register_type(e.manifest.type_name,
                       graph::NodeType{std::move(creator), graph::NodeOrigin::Scoped, e.config_schema, e.node_effects});
  }
  return out;
}

}  // namespace

std::shared_ptr<Watch> EngineGenerationCache::make_watch() { return std::make_shared<Watch>(); }

std::string EngineGenerationCache::generation_id(const ProgramBundle& bundle, const SealedCoreDefinition& core) {
  // The id is the sha256 reference of canonical JSON over the bundle id, core name, registry
  // fingerprint and build id; a change in any of the four gives a new id and a new engine.
  return sha256_ref(support::dump_canonical(json{{"bundle_id", bundle.id()},
                                                 {"core", core.name},
                                                 {"registry_fingerprint", bundle.registry_fingerprint()},
                                                 {"build_id", bundle.build_id()}}));
}

std::shared_ptr<graph::GraphEngine> EngineGenerationCache::engine(const ProgramBundle& bundle,
                                                                  const SealedCoreDefinition& core,
                                                                  const RegistrySnapshot& registry,
                                                                  const graph::EngineConfig& config) {
  const auto id = generation_id(bundle, core);
  {
    std::lock_guard lock(mu_);
    // The lock is released before building, so two callers can build the same id at once.
    if (auto it = engines_.find(id); it != engines_.end()) return it->second;
  }
  std::shared_ptr<graph::GraphEngine> built =
      graph::GraphEngine::build(core.definition, config, graph::EngineResources{nullptr, watched_registry(registry, watch_)});
  std::lock_guard lock(mu_);
  // try_emplace keeps whichever engine was inserted first; a later builder's engine is dropped,
  // and that caller receives the cached one.
  return engines_.try_emplace(id, std::move(built)).first->second;
}

// Returns true when the thread was marked, clearing the mark, or when a watched node is still
// running on it. The running count is never cleared here. Example: one node in flight and no
// cancellation gives true with nothing erased.
bool EngineGenerationCache::take_ambiguous(const std::string& thread_id) {
  std::lock_guard lock(watch_->mu);
  const bool marked = watch_->ambiguous.erase(thread_id) > 0;
  return marked || watch_->running.count(thread_id) > 0;
}

void EngineGenerationCache::forget(const std::string& thread_id) {
  std::lock_guard lock(watch_->mu);
  // Clears only the mark; running counts are left for the nodes' own leave calls.
  watch_->ambiguous.erase(thread_id);
}

}  // namespace tarnel::program
