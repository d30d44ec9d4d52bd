// Routing after a step: static edges, barriers and conditional edges of each
// completed task, a command's goto, and Sends.

#include <algorithm>

#include "impl.hpp"

namespace tarnel::graph {

const CompiledNode* GraphEngine::Impl::node_or_throw(const std::string& name, const std::string& from) const {
  const CompiledNode* n = graph.node(name);
  if (!n) throw GraphRuntimeError("node '" + from + "' routed to unknown node '" + name + "'");
  return n;
}

// Appends a plain target to `next`; plain targets coalesce, the first
// position winning.
void GraphEngine::Impl::add_plain(std::vector<Task>& next, const std::string& target, const std::string& from) const {
  if (target == END_NODE) return;
  const CompiledNode* n = node_or_throw(target, from);
  for (const auto& t : next)
    if (!t.is_send && t.def == n) return;
  next.push_back(Task{n, false, nullptr, {}});
}

// Marks `from` as completed in every barrier that waits for it and
// returns those barriers, in definition order.
std::vector<const BarrierEdge*> GraphEngine::Impl::record_completion(const std::string& from,
                                                                     BarrierState& barriers) const {
  std::vector<const BarrierEdge*> waiting = graph.barriers_with_source(from);
  for (const BarrierEdge* b : waiting) barriers[b->key].insert(from);
  return waiting;
}

// Appends the plain successors of `from` (static edges, the barriers it
// judges, then conditional edges, each in definition order) to `next`.
// `judged` are barriers whose completions are already recorded.
void GraphEngine::Impl::route_edges(const std::string& from, const GraphState& state, std::vector<Task>& next,
                                    BarrierState& barriers, const std::vector<const BarrierEdge*>& judged) const {
  for (const StaticEdge* e : graph.static_edges_from(from)) add_plain(next, e->to, from);
  for (const BarrierEdge* b : judged) {
    auto seen = barriers.find(b->key);
    if (seen == barriers.end()) continue;
    const bool all = std::all_of(b->sources.begin(), b->sources.end(),
                                 [&](const std::string& s) { return seen->second.count(s) > 0; });
    if (!all) continue;
    barriers.erase(seen);
    add_plain(next, b->target, from);
  }
  for (const ConditionalEdge* c : graph.conditional_edges_from(from)) {
    const std::string label = c->condition ? c->condition(state, c->params) : std::string();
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
std::vector<GraphEngine::Impl::Task> GraphEngine::Impl::route_step(const std::vector<Task>& tasks,
                                                                   const std::vector<TaskOutcome>& outs,
                                                                   const GraphState& state,
                                                                   BarrierState& barriers) const {
  std::vector<std::vector<const BarrierEdge*>> waiting(tasks.size());
  std::map<const BarrierEdge*, std::size_t> judge_at;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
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
    for (const auto& s : r.sends) next.push_back(Task{node_or_throw(s.target_node, name), true, s.input, {}});
  }
  return next;
}

std::vector<GraphEngine::Impl::Task> GraphEngine::Impl::start_tasks(const GraphState& state,
                                                                    BarrierState& barriers) const {
  std::vector<Task> tasks;
  route_completion(START_NODE, state, tasks, barriers);
  return tasks;
}

}  // namespace tarnel::graph
