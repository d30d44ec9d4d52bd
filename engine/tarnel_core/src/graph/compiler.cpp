// Compiling a definition into an immutable topology.
#include <algorithm>
#include <set>

#include "tarnel/graph/topology.hpp"
#include "tarnel/values/node_result.hpp"
#include "tarnel/support/digest.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::graph {

namespace {

// Encodes the sources followed by the target as a compact JSON array. For example, from ["a","b"]
// to "c" gives ["a","b","c"]. The replace handler keeps invalid UTF-8 from throwing during the
// dump.
std::string barrier_key(const EdgeDef& e) {
  json key = json::array();
  for (const auto& s : e.from) key.push_back(s);
  key.push_back(e.to);
  return key.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// Scans the routes in their stored order and returns the first label that matches. It returns
// nullptr when no route has the label.
const std::string* ConditionalEdge::route(std::string_view label) const noexcept {
  for (const auto& [l, target] : routes)
    if (l == label) return &target;
  return nullptr;
}

// Looks the name up in the index built by build_indexes. The returned pointer points into the
// channels vector, so it is only good while that vector is left unchanged.
const CompiledChannel* Topology::channel(std::string_view name) const noexcept {
  auto it = channel_index_.find(std::string(name));
  return it == channel_index_.end() ? nullptr : &channels[it->second];
}

const CompiledNode* Topology::node(std::string_view name) const noexcept {
  auto it = node_index_.find(std::string(name));
  return it == node_index_.end() ? nullptr : &nodes[it->second];
}

// Each of these edge queries is a linear scan and returns pointers into the topology's own
// vectors.
std::vector<const StaticEdge*> Topology::static_edges_from(std::string_view from) const {
  std::vector<const StaticEdge*> out;
  for (const auto& e : edges)
    if (e.from == from) out.push_back(&e);
  return out;
}

std::vector<const ConditionalEdge*> Topology::conditional_edges_from(std::string_view from) const {
  std::vector<const ConditionalEdge*> out;
  for (const auto& e : conditional_edges)
    if (e.from == from) out.push_back(&e);
  return out;
}

// A barrier is returned once for each source list that contains the node, whatever position the
// node holds in it.
std::vector<const BarrierEdge*> Topology::barriers_with_source(std::string_view source) const {
  std::vector<const BarrierEdge*> out;
  for (const auto& b : barriers)
    if (std::find(b.sources.begin(), b.sources.end(), source) != b.sources.end()) out.push_back(&b);
  return out;
}

bool Topology::interrupts_before(std::string_view node) const noexcept {
  return std::find(interrupt_before.begin(), interrupt_before.end(), node) != interrupt_before.end();
}

bool Topology::interrupts_after(std::string_view node) const noexcept {
  return std::find(interrupt_after.begin(), interrupt_after.end(), node) != interrupt_after.end();
}

// Must run after channels and nodes are filled in, since channel() and node() rely on these
// indexes. With a duplicate name, emplace keeps the first index.
void Topology::build_indexes() {
  channel_index_.clear();
  node_index_.clear();
  for (std::size_t i = 0; i < channels.size(); ++i) channel_index_.emplace(channels[i].name, i);
  for (std::size_t i = 0; i < nodes.size(); ++i) node_index_.emplace(nodes[i].name, i);
  std::set<std::string> held;
  // Collects the distinct conversation channels of the nodes that actually exist as channels in
  // the graph.
  for (const auto& n : nodes)
    if (has_channel(n.conversation_channel)) held.insert(n.conversation_channel);
  // Exactly one shared channel becomes the graph's conversation channel. For example, two nodes
  // both on "chat" give "chat". With "chat" and "notes" mixed, or with none, it falls back to
  // MESSAGES_CHANNEL if that channel exists, and otherwise to the empty string.
  if (held.size() == 1)
    conversation_channel = *held.begin();
  else
    conversation_channel = messages_channel() ? MESSAGES_CHANNEL : "";
}

std::shared_ptr<const Topology> GraphCompiler::compile(const json& definition, const NodeContext& ctx,
                                                       const GraphRegistry* registry) {
  // parse upgrades legacy definitions first, so validation and everything below see the strict
  // schema.
  GraphDefinition def = parse(definition);
  ValidationReport report = GraphValidator::validate(def, registry);
  if (report.has_errors()) {
    // The error code comes from the first reported error, and the message carries the whole
    // summary.
    throw GraphDefinitionError(report.errors().front().get().code,
                               "graph definition" + (def.name.empty() ? std::string() : " '" + def.name + "'") +
                                   " has errors:\n" + report.summary());
  }

  const RegistryLookup lookup{registry};
  auto topo = std::make_shared<Topology>();
  topo->name = def.name;
  try {
    // Hashes the canonical dump of the upgraded source. A legacy definition and its upgraded form
    // therefore get the same identity. A value that has no canonical JSON form becomes an E2
    // definition error.
    topo->identity = support::sha256_hex(support::dump_canonical(def.source));
  } catch (const support::JsonError& e) {
    throw GraphDefinitionError("E2", std::string("E2 $: the definition holds a value JSON cannot represent: ") + e.what());
  }
  topo->context = ctx;
  topo->interrupt_before = def.interrupt_before;
  topo->interrupt_after = def.interrupt_after;
  topo->retry_policy = def.retry_policy;

  // Resolve every name first (the validator saw them all), so a registration
  // racing with this compile cannot leave a half-built graph behind.
  for (const auto& c : def.channels) {
    auto reducer = lookup.reducer(c.reducer);
    if (!reducer) throw GraphDefinitionError("E7", "E7 " + c.path + ".reducer: unknown reducer '" + c.reducer + "'");
    // Records whether the reducer is the built-in append before the reducer is moved into the
    // compiled channel.
    const bool appends = is_builtin_append(*reducer);
    topo->channels.push_back(CompiledChannel{c.name, c.reducer, std::move(*reducer), c.default_value, appends});
  }
  for (const auto& c : def.conditional_edges) {
    auto condition = lookup.condition(c.condition);
    if (!condition)
      throw GraphDefinitionError("E8", "E8 " + c.path + ".condition: unknown condition '" + c.condition + "'");
    topo->conditional_edges.push_back(ConditionalEdge{c.from, c.condition, std::move(*condition), c.params, c.routes});
  }
  for (const auto& e : def.edges) {
    if (e.barrier) {
      topo->barriers.push_back(BarrierEdge{e.from, e.to, barrier_key(e)});
    } else {
      // A non-barrier edge was parsed from a single string, so from holds exactly one name.
      topo->edges.push_back(StaticEdge{e.from[0], e.to});
    }
  }
  // Looks up every node type before any creator runs, so an unknown type fails before any node is
  // built.
  std::vector<NodeType> types;
  types.reserve(def.nodes.size());
  for (const auto& n : def.nodes) {
    auto type = lookup.type(n.type);
    if (!type) throw GraphDefinitionError("E6", "E6 " + n.path + ".type: unknown node type '" + n.type + "'");
    types.push_back(std::move(*type));
  }
  // Creators may enter Python; no lock is held here.
  for (std::size_t i = 0; i < def.nodes.size(); ++i) {
    const auto& n = def.nodes[i];
    // Creators receive the context copy stored in the topology, not the caller's ctx.
    std::unique_ptr<GraphNode> node = types[i].creator(n.name, n.config, topo->context);
    if (!node) throw std::runtime_error("node type '" + n.type + "' made no node for '" + n.name + "'");
    topo->nodes.push_back(CompiledNode{n.name, n.type, n.config, n.retry_policy, std::shared_ptr<GraphNode>(std::move(node)),
                                       types[i].traits.conversation_channel(n.config), types[i].traits.dispatches_tools});
  }
  topo->definition = std::move(def.source);
  // Must come after channels and nodes are added and before the node() lookups below.
  topo->build_indexes();
  // A condition reads the conversation of the node it routes from, else the
  // graph's (a node without one, or the entry point).
  for (auto& e : topo->conditional_edges) {
    const CompiledNode* from = topo->node(e.from);
    // The routing node's own conversation channel is used only if that channel exists. Otherwise
    // the graph-wide channel is used, which may be empty.
    const std::string& channel =
        from && topo->has_channel(from->conversation_channel) ? from->conversation_channel : topo->conversation_channel;
    // With an empty channel, the condition is kept as compiled.
    if (!channel.empty()) e.condition = conversation_condition(std::move(e.condition), channel);
  }
  return topo;
}

std::shared_ptr<const Topology> compile_topology(const json& definition, const NodeContext& ctx,
                                                 const GraphRegistry* registry) {
  return GraphCompiler::compile(definition, ctx, registry);
}

}  // namespace tarnel::graph
