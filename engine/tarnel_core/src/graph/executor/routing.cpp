// Routing after a step: static edges, barriers and conditional edges of each
// completed task, a command's goto, and Sends.

#include <algorithm>

#include "impl.hpp"

namespace tarnel::graph {

void GraphEngine::Impl::index_edges() {
  edges_from.clear();
  edges_from[START_NODE];
  for (const auto& n : graph.nodes) edges_from[n.name];
  for (auto& [from, edges] : edges_from) {
    for (const StaticEdge* e : graph.static_edges_from(from)) {
      edges.statics.push_back(e);
      edges.static_targets.push_back(e->to == END_NODE ? nullptr : graph.node(e->to));
    }
    edges.barriers = graph.barriers_with_source(from);
    edges.conditionals = graph.conditional_edges_from(from);
  }
}

const GraphEngine::Impl::EdgesFrom& GraphEngine::Impl::edges_of(const std::string& from) const {
  static const EdgesFrom none;
  auto it = edges_from.find(from);
  return it == edges_from.end() ? none : it->second;
}

namespace {

// Appends a plain task of `n` unless one is there already.
void add_node(std::vector<exec::Task>& next, const CompiledNode* n) {
  for (const auto& t : next)
    if (!t.is_send && t.def == n) return;
  next.push_back(exec::Task{n, false, nullptr, {}, {}});
}

// A condition is user code: one that blocks holds only its own run.
std::string judge(const ConditionalEdge& c, const GraphState& state) {
  support::user_code_region user_code;
  return c.condition(state, c.params);
}

}  // namespace

const CompiledNode* GraphEngine::Impl::node_or_throw(const std::string& name, const std::string& from) const {
  const CompiledNode* n = graph.node(name);
  if (!n) throw GraphRuntimeError("node '" + from + "' routed to unknown node '" + name + "'");
  return n;
}

// Appends a plain target to `next`; plain targets coalesce, the first
// position winning.
void GraphEngine::Impl::add_plain(std::vector<Task>& next, const std::string& target, const std::string& from) const {
  if (target == END_NODE) return;
  add_node(next, node_or_throw(target, from));
}

// Marks `from` as completed in every barrier that waits for it and
// returns those barriers, in definition order.
const std::vector<const BarrierEdge*>& GraphEngine::Impl::record_completion(const std::string& from,
                                                                            BarrierState& barriers) const {
  const std::vector<const BarrierEdge*>& waiting = edges_of(from).barriers;
  for (const BarrierEdge* b : waiting) barriers[b->key].insert(from);
  return waiting;
}

// Appends the plain successors of `from` (static edges, the barriers it
// judges, then conditional edges, each in definition order) to `next`.
// `judged` are barriers whose completions are already recorded.
void GraphEngine::Impl::route_edges(const std::string& from, const GraphState& state, std::vector<Task>& next,
                                    BarrierState& barriers, const std::vector<const BarrierEdge*>& judged) const {
  const EdgesFrom& edges = edges_of(from);
  for (std::size_t k = 0; k < edges.statics.size(); ++k) {
    if (const CompiledNode* n = edges.static_targets[k])
      add_node(next, n);
    else
      add_plain(next, edges.statics[k]->to, from);  // END_NODE, or fails on an unknown node
  }
  for (const BarrierEdge* b : judged) {
    auto seen = barriers.find(b->key);
    if (seen == barriers.end()) continue;
    const bool all = std::all_of(b->sources.begin(), b->sources.end(),
                                 [&](const std::string& s) { return seen->second.count(s) > 0; });
    if (!all) continue;
    barriers.erase(seen);
    add_plain(next, b->target, from);
  }
  for (const ConditionalEdge* c : edges.conditionals) {
    const std::string label = c->condition ? judge(*c, state) : std::string();
    const std::string* target = c->route(label);
    if (!target)
      throw GraphRuntimeError("conditional edge from '" + from + "' (condition '" + c->condition_name +
                              "') returned unrouted label '" + label + "'");
    add_plain(next, *target, from);
  }
}

// Routes one completion of `from` on its own (the input step, an update
// made as a node).
void GraphEngine::Impl::route_completion(const std::string& from, const GraphState& state, std::vector<Task>& next,
                                         BarrierState& barriers) const {
  route_edges(from, state, next, barriers, record_completion(from, barriers));
}

namespace {

bool has_goto(const NodeResult& r) { return r.command && !r.command->goto_node.empty(); }

}  // namespace

// Routes a step's tasks in task order. Every completion of the step is
// recorded before any barrier is judged, and the last source in task order
// judges it: a barrier fires at most once per step, at the position of its
// last source, whatever the order of the tasks or the edges.
void GraphEngine::Impl::route_step(const std::vector<Task>& tasks, const std::vector<TaskOutcome>& outs,
                                   const GraphState& state, BarrierState& barriers, std::vector<Task>& next) const {
  // Without barriers in the graph there is nothing to record or judge.
  const bool with_barriers = !graph.barriers.empty();
  std::vector<const std::vector<const BarrierEdge*>*> waiting;
  std::map<const BarrierEdge*, std::size_t> judge_at;
  if (with_barriers) {
    waiting.resize(tasks.size());
    for (std::size_t i = 0; i < tasks.size(); ++i) {
      if (has_goto(outs[i].result)) continue;  // a goto replaces every edge, barriers included
      waiting[i] = &record_completion(tasks[i].def->name, barriers);
      for (const BarrierEdge* b : *waiting[i]) judge_at[b] = i;
    }
  }
  const std::vector<const BarrierEdge*> none;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    const std::string& name = tasks[i].def->name;
    const NodeResult& r = outs[i].result;
    if (has_goto(r)) {
      add_plain(next, r.command->goto_node, name);
    } else if (!with_barriers) {
      route_edges(name, state, next, barriers, none);
    } else {
      std::vector<const BarrierEdge*> judged;
      for (const BarrierEdge* b : *waiting[i])
        if (judge_at[b] == i) judged.push_back(b);
      route_edges(name, state, next, barriers, judged);
    }
    for (const auto& s : r.sends) next.push_back(Task{node_or_throw(s.target_node, name), true, s.input, {}, {}});
  }
}

void GraphEngine::Impl::start_tasks(const GraphState& state, BarrierState& barriers, std::vector<Task>& tasks) const {
  route_completion(START_NODE, state, tasks, barriers);
}

}  // namespace tarnel::graph
