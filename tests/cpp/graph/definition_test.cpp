/*
 * Tests how a JSON graph definition is turned into a compiled topology, checked for mistakes, and
 * upgraded from the legacy layout, plus the built-in reducers, conditions, registries and ToolSet.
 * Fixture supplies a registry whose two node types build NamedNode objects and count each
 * creation, so a test can see whether a rejected definition instantiated anything. MapState serves
 * channel reads from a JSON object, which lets conditions be called directly without a running
 * graph. GraphCompiler::parse checks shape and throws GraphDefinitionError with E1 or E2.
 * GraphValidator::validate instead collects graph-level findings, each with a code, severity,
 * JSONPath and the offending witness value.
 */
#include <gtest/gtest.h>

#include <map>

#include "tarnel/graph/state.hpp"
#include "tarnel/graph/topology.hpp"
#include "tarnel/graph/values.hpp"

namespace tarnel::graph {
namespace {

// Does nothing when run and reports only the name it was built with, so a test can tell which
// definition key produced a node.
class NamedNode : public GraphNode {
 public:
  explicit NamedNode(std::string name) : name_(std::move(name)) {}
  asio::awaitable<NodeResult> run(NodeInput) override { co_return NodeResult{}; }
  std::string get_name() const override { return name_; }

 private:
  std::string name_;
};

// Only get carries data: a missing channel reads as JSON null, and every other accessor returns an
// empty list or zero.
class MapState : public GraphState {
 public:
  explicit MapState(json channels) : channels_(std::move(channels)) {}
  json get(const std::string& channel) const override {
    auto it = channels_.find(channel);
    return it == channels_.end() ? json() : *it;
  }
  stable_vector<ChatMessage> get_messages() const override { return {}; }
  json serialize() const override { return channels_; }
  std::vector<std::string> channel_names() const override { return {}; }
  std::uint64_t channel_version(const std::string&) const override { return 0; }
  std::uint64_t global_version() const override { return 0; }

 private:
  json channels_;
};

// A registry whose "fetch" and "merge" types build plain nodes and count how
// often they were made.
struct Fixture {
  GraphRegistry registry;
  // Counts factory calls across every compile made with this fixture. For example, compiling
  // example() adds three, one each for a, b and join.
  int created = 0;
  Fixture() {
    for (const char* type : {"fetch", "merge"}) {
      // The lambda captures this, so the Fixture must outlive any compile that uses its registry.
      // Both types share one factory that ignores config and context.
      registry.register_type(type, [this](const std::string& name, const json&, const NodeContext&) {
        ++created;
        return std::make_unique<NamedNode>(name);
      });
    }
  }
};

// Two start edges fan out to a and b. The array-valued from makes a barrier that fires join once
// both have run. join then routes by the route channel back to a or to the end. The
// clean-definition test shows that x-owner, an x- prefixed key, raises no finding.
json example() {
  return json::parse(R"({"schema_version": 1, "name": "bot",
    "channels": {"messages": {"reducer": "append"}, "route": {"default": "chat"}},
    "nodes": {"a": {"type": "fetch"}, "b": {"type": "fetch"}, "join": {"type": "merge", "retry_policy": {"max_retries": 2}}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "__start__", "to": "b"}, {"from": ["a", "b"], "to": "join"}],
    "conditional_edges": [{"from": "join", "condition": "route_channel", "channel": "route",
                           "routes": {"chat": "a", "done": "__end__"}}],
    "interrupt_before": ["join"], "x-owner": "support"})");
}

// Keeps only the codes, in report order, so a test can compare the whole set of findings as one
// vector.
std::vector<std::string> codes(const ValidationReport& report) {
  std::vector<std::string> out;
  for (const auto& d : report.diagnostics) out.push_back(d.code);
  return out;
}

TEST(GraphCompile, BuildsTopologyFromDefinition) {
  Fixture f;
  auto topo = GraphCompiler::compile(example(), NodeContext{}, &f.registry);
  EXPECT_EQ(f.created, 3);
  EXPECT_EQ(topo->name, "bot");
  EXPECT_EQ(topo->identity.size(), 64u);
  ASSERT_EQ(topo->channels.size(), 2u);
  EXPECT_EQ(topo->channel("messages")->reducer_name, "append");
  EXPECT_EQ(topo->channel("route")->default_value, "chat");
  EXPECT_EQ(topo->node("join")->retry_policy->max_retries, 2);
  EXPECT_EQ(topo->node("a")->node->get_name(), "a");
  EXPECT_EQ(topo->static_edges_from(START_NODE).size(), 2u);
  // static_edges_from counts only the two plain start edges. The barrier is kept apart in
  // barriers, and it can be looked up by any of its sources, here b.
  ASSERT_EQ(topo->barriers.size(), 1u);
  EXPECT_EQ(topo->barriers_with_source("b").front()->target, "join");
  ASSERT_EQ(topo->conditional_edges.size(), 1u);
  const auto& cond = topo->conditional_edges[0];
  EXPECT_EQ(cond.params, json::parse(R"({"channel": "route"})"));
  // route maps a label to its target node, and an unknown label yields nullptr rather than
  // throwing. The condition reads the channel named in params and returns its value "done" as the
  // label.
  EXPECT_EQ(*cond.route("done"), END_NODE);
  EXPECT_EQ(cond.route("nope"), nullptr);
  EXPECT_EQ(cond.condition(MapState(json::parse(R"({"route": "done"})")), cond.params), "done");
  EXPECT_TRUE(topo->interrupts_before("join"));
  EXPECT_FALSE(topo->interrupts_after("join"));
}

// A chain __start__ -> nodes in order, over the given channels (append).
json chain(const std::vector<std::string>& channels, const std::vector<std::pair<std::string, json>>& nodes) {
  json def = json::parse(R"({"schema_version": 1, "name": "chain", "channels": {}, "nodes": {}, "edges": []})");
  for (const auto& c : channels) def["channels"][c] = json::parse(R"({"reducer": "append"})");
  std::string from = START_NODE;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const std::string name = "n" + std::to_string(i);
    // Nodes are named n0, n1 and so on by position. Each is linked from the previous one, starting
    // at START_NODE, and no edge to the end is added.
    def["nodes"][name] = json::object({{"type", nodes[i].first}, {"config", nodes[i].second}});
    def["edges"].push_back(json::object({{"from", from}, {"to", name}}));
    from = name;
  }
  return def;
}

// When the nodes agree on one declared channel, that channel wins even over a declared messages.
// Otherwise messages is used if declared. In the fifth case the llm_call nodes name chat and
// notes, so they disagree and messages is chosen. The sixth case has the same split without
// messages and yields an empty name.
TEST(GraphCompile, NodeTraitsNameTheConversationChannel) {
  const json chat = json::parse(R"({"messages_channel": "chat"})");
  const json notes = json::parse(R"({"messages_channel": "notes"})");
  const json classify = json::parse(R"({"intents": ["a"], "channel": "chat"})");
  struct Case {
    std::vector<std::string> channels;
    std::vector<std::pair<std::string, json>> nodes;
    std::string conversation;
  };
  const std::vector<Case> cases = {
      {{"chat"}, {{"llm_call", chat}, {"tool_dispatch", chat}}, "chat"},
      {{"messages", "chat"}, {{"llm_call", chat}}, "chat"},             // the nodes' channel wins
      {{"messages", "route"}, {{"intent_classifier", classify}}, "messages"},  // its default
      {{"messages"}, {{"fetch", json::object()}}, "messages"},        // no conversational node
      {{"messages", "chat", "notes"}, {{"llm_call", chat}, {"llm_call", notes}}, "messages"},
      {{"chat", "notes"}, {{"llm_call", chat}, {"llm_call", notes}}, ""},
      {{"chat"}, {{"llm_call", json::object()}}, ""},                   // names an undeclared channel
  };
  Fixture f;
  for (const auto& c : cases) {
    auto topo = GraphCompiler::compile(chain(c.channels, c.nodes), {}, &f.registry);
    EXPECT_EQ(topo->conversation_channel, c.conversation) << chain(c.channels, c.nodes).dump();
    // messages_channel is tied to a channel literally called messages, not to the conversation
    // channel. In the chat-only cases the conversation is chat, yet this pointer is null.
    EXPECT_EQ(topo->messages_channel() != nullptr, topo->has_channel("messages"));
  }
  // Each llm_call and tool_dispatch node records the channel from its own config. Only
  // tool_dispatch sets dispatches_tools, and fetch gets neither trait.
  auto topo = GraphCompiler::compile(chain({"chat"}, {{"llm_call", chat}, {"tool_dispatch", chat}, {"fetch", json::object()}}),
                                     {}, &f.registry);
  ASSERT_EQ(topo->nodes.size(), 3u);
  EXPECT_EQ(topo->node("n0")->conversation_channel, "chat");
  EXPECT_FALSE(topo->node("n0")->dispatches_tools);
  EXPECT_EQ(topo->node("n1")->conversation_channel, "chat");
  EXPECT_TRUE(topo->node("n1")->dispatches_tools);
  EXPECT_EQ(topo->node("n2")->conversation_channel, "");
  EXPECT_FALSE(topo->node("n2")->dispatches_tools);
}

// The copy holds the same keys and values, inserted in reverse order. The identity must not depend
// on that order, but changing content such as the name must change it.
TEST(GraphCompile, IdentityFollowsContentNotKeyOrder) {
  Fixture f;
  json reordered = json::object();
  json ex = example();
  std::vector<std::string> keys;
  for (auto& [k, v] : ex.items()) keys.push_back(k);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) reordered[*it] = ex[*it];
  EXPECT_EQ(GraphCompiler::compile(ex, {}, &f.registry)->identity,
            GraphCompiler::compile(reordered, {}, &f.registry)->identity);
  ex["name"] = "other";
  EXPECT_NE(GraphCompiler::compile(ex, {}, &f.registry)->identity,
            GraphCompiler::compile(reordered, {}, &f.registry)->identity);
}

// The topology keeps the reducer that was found at compile time. Re-registering "pick" afterwards
// does not reach it, so the call still returns "first".
TEST(GraphCompile, SnapshotIgnoresLaterRegistrations) {
  Fixture f;
  f.registry.register_reducer("pick", [](const json&, const json&) { return json("first"); });
  json def = example();
  def["channels"]["route"]["reducer"] = "pick";
  auto topo = GraphCompiler::compile(def, {}, &f.registry);
  f.registry.register_reducer("pick", [](const json&, const json&) { return json("second"); });
  EXPECT_EQ(topo->channel("route")->reducer(json(), json()), "first");
}

// The dangling target sits in the fourth edge, hence index 3 in the path. The error must carry E3,
// the JSONPath and the bad name. Compile must also reject the definition before any factory runs,
// so created stays 0.
TEST(GraphCompile, ErrorsNameTheProblem) {
  Fixture f;
  json def = example();
  def["edges"].push_back(json::parse(R"({"from": "a", "to": "ghost"})"));
  try {
    GraphCompiler::compile(def, {}, &f.registry);
    FAIL() << "compile accepted a dangling edge";
  } catch (const GraphDefinitionError& e) {
    EXPECT_EQ(e.code(), "E3");
    EXPECT_NE(std::string(e.what()).find("$.edges[3].to"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("ghost"), std::string::npos);
  }
  EXPECT_EQ(f.created, 0) << "nodes were instantiated for a rejected definition";
}

// Only parse is called, so these cases are shape errors alone. E1 covers a wrong top level: not an
// object, a schema_version other than the number 1, nodes not an object, edges not an array, or a
// non-string name. E2 covers a malformed member, such as a node without type, a negative
// max_retries, an edge missing to, a barrier with fewer than two or repeated sources, or routes
// that are not an object of strings.
TEST(GraphCompile, ShapeErrorsThrow) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([1])", "E1"},
      {R"({"schema_version": 2})", "E1"},
      {R"({"schema_version": "1"})", "E1"},
      {R"({"schema_version": 1, "nodes": []})", "E1"},
      {R"({"schema_version": 1, "edges": {}})", "E1"},
      {R"({"schema_version": 1, "name": 3})", "E1"},
      {R"({"schema_version": 1, "nodes": {"a": {"config": {}}}})", "E2"},
      {R"({"schema_version": 1, "nodes": {"a": {"type": "fetch", "config": 3}}})", "E2"},
      {R"({"schema_version": 1, "nodes": {"a": {"type": "fetch", "retry_policy": {"max_retries": -1}}}})", "E2"},
      {R"({"schema_version": 1, "edges": [{"from": "a"}]})", "E2"},
      {R"({"schema_version": 1, "edges": [{"from": ["a"], "to": "b"}]})", "E2"},
      {R"({"schema_version": 1, "edges": [{"from": ["a", "a"], "to": "b"}]})", "E2"},
      {R"({"schema_version": 1, "edges": [{"from": 1, "to": "b"}]})", "E2"},
      {R"({"schema_version": 1, "conditional_edges": [{"from": "a", "condition": "c", "routes": []}]})", "E2"},
      {R"({"schema_version": 1, "conditional_edges": [{"from": "a", "condition": "c", "routes": {"x": 1}}]})", "E2"},
      {R"({"schema_version": 1, "channels": {"c": 1}})", "E2"},
      {R"({"schema_version": 1, "interrupt_before": [1]})", "E2"},
  };
  for (const auto& [text, code] : cases) {
    try {
      GraphCompiler::parse(json::parse(text));
      ADD_FAILURE() << "accepted " << text;
    } catch (const GraphDefinitionError& e) {
      EXPECT_EQ(e.code(), code) << text << ": " << e.what();
    }
  }
}

// Each patch is applied to the base with merge_patch. Objects merge key by key but arrays are
// replaced, so a patched edges list replaces the base edges entirely. Each expected code must then
// appear at least once with the given severity, path and witness.
TEST(GraphValidate, ReportsEachCatalogCode) {
  struct Case {
    const char* patch;  // merged into a valid base definition
    const char* code;
    const char* severity;
    const char* path;
    json witness;
  };
  // In the first E5 case b is never reached, and the witness is that one source. In the second, b
  // and c are reachable only as alternative routes of one condition, so they cannot both complete,
  // and the witness is the whole list. E9 names __start__ when no edge leaves it, and E10 warns at
  // $ when nothing reaches __end__.
  const std::vector<Case> cases = {
      {R"({"edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "nope"}]})", "E3", "error", "$.edges[1].to",
       "nope"},
      {R"({"interrupt_after": ["zz"]})", "E3", "error", "$.interrupt_after[0]", "zz"},
      {R"({"nodes": {"a": {"type": "fetch"}, "lonely": {"type": "fetch"}}})", "E4", "warning", "$.nodes.lonely",
       "lonely"},
      {R"({"nodes": {"a": {"type": "fetch"}, "b": {"type": "fetch"}, "j": {"type": "fetch"}},
           "edges": [{"from": "__start__", "to": "a"}, {"from": ["a", "b"], "to": "j"}, {"from": "j", "to": "__end__"}]})",
       "E5", "error", "$.edges[1].from[1]", "b"},
      {R"({"nodes": {"a": {"type": "fetch"}, "b": {"type": "fetch"}, "c": {"type": "fetch"}, "j": {"type": "fetch"}},
           "channels": {"route": {}},
           "edges": [{"from": "__start__", "to": "a"}, {"from": ["b", "c"], "to": "j"}, {"from": "j", "to": "__end__"}],
           "conditional_edges": [{"from": "a", "condition": "route_channel", "routes": {"x": "b", "y": "c"}}]})",
       "E5", "error", "$.edges[1].from", json::parse(R"(["b", "c"])")},
      {R"({"nodes": {"a": {"type": "warp"}}})", "E6", "error", "$.nodes.a.type", "warp"},
      {R"({"channels": {"c": {"reducer": "sum"}}})", "E7", "error", "$.channels.c.reducer", "sum"},
      {R"({"conditional_edges": [{"from": "a", "condition": "coin", "routes": {"x": "__end__"}}]})", "E8", "error",
       "$.conditional_edges[0].condition", "coin"},
      {R"({"conditional_edges": [{"from": "a", "condition": "has_tool_calls", "routes": {}}]})", "E8", "error",
       "$.conditional_edges[0].routes", json::object()},
      {R"({"conditional_edges": [{"from": "a", "condition": "route_channel", "channel": "r", "routes": {"x": "__end__"}}]})",
       "E8", "error", "$.conditional_edges[0].channel", "r"},
      {R"({"edges": [{"from": "a", "to": "__end__"}]})", "E9", "error", "$.edges", "__start__"},
      {R"({"edges": [{"from": "__start__", "to": "a"}]})", "E10", "warning", "$", "__end__"},
      {R"({"nodes": {"a": {"type": "fetch"}, "__hidden": {"type": "fetch"}}})", "E11", "error", "$.nodes.__hidden",
       "__hidden"},
      {R"({"channels": {"_tarnel": {}}})", "E11", "error", "$.channels._tarnel", "_tarnel"},
      {R"({"nodes": {"a": {"type": "fetch", "colour": 1}}})", "E11", "error", "$.nodes.a.colour", "colour"},
      {R"({"edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__", "weight": 2}]})", "E11", "error",
       "$.edges[1].weight", "weight"},
      {R"({"colour": "blue"})", "E11", "error", "$.colour", "colour"},
  };
  Fixture f;
  for (const auto& c : cases) {
    json def = json::parse(R"({"schema_version": 1, "nodes": {"a": {"type": "fetch"}},
                               "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "__end__"}]})");
    // Every case starts from a fresh copy of the base, so no patch leaks into the next case.
    def.merge_patch(json::parse(c.patch));
    auto report = GraphValidator::validate(GraphCompiler::parse(def), &f.registry);
    bool found = false;
    for (const auto& d : report.diagnostics) {
      if (d.code != c.code) continue;
      found = true;
      EXPECT_EQ(d.severity, c.severity) << c.patch;
      EXPECT_EQ(d.path, c.path) << c.patch;
      EXPECT_EQ(d.witness, c.witness) << c.patch;
      EXPECT_FALSE(d.message.empty());
    }
    EXPECT_TRUE(found) << c.code << " not reported for " << c.patch << "\n" << report.summary();
  }
}

TEST(GraphValidate, CleanDefinitionHasNoFindings) {
  Fixture f;
  json def = example();
  // With chat routed to __end__ the example produces no diagnostics at all, warnings included.
  def["conditional_edges"][0]["routes"]["chat"] = "__end__";
  auto report = GraphValidator::validate(GraphCompiler::parse(def), &f.registry);
  EXPECT_TRUE(report.diagnostics.empty()) << report.summary();
  EXPECT_FALSE(report.has_errors());
}

TEST(GraphValidate, LoopThroughConditionCompletesBarrierIsNotDead) {
  // b is also reached by a static edge, so the barrier can complete.
  Fixture f;
  json def = json::parse(R"({"schema_version": 1,
    "nodes": {"a": {"type": "fetch"}, "b": {"type": "fetch"}, "c": {"type": "fetch"}, "j": {"type": "fetch"}},
    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"}, {"from": ["b", "c"], "to": "j"},
              {"from": "j", "to": "__end__"}],
    "conditional_edges": [{"from": "a", "condition": "has_tool_calls", "routes": {"true": "b", "false": "c"}}]})");
  auto report = GraphValidator::validate(GraphCompiler::parse(def), &f.registry);
  // Unlike the second E5 case, a also has a static edge to b, so both sources can complete and no
  // code at all is expected.
  EXPECT_EQ(codes(report), std::vector<std::string>{}) << report.summary();
}

TEST(GraphUpgrade, LegacyBecomesStrictLosslessly) {
  json legacy = json::parse(R"({"name": "old", "entry_point": "a", "finish_point": "b", "version": "7",
    "nodes": [{"name": "a", "type": "fetch", "model": "m"}, {"name": "b", "type": "fetch"}],
    "edges": [["a", "b"], {"source": "b", "target": "a", "label": "back"}],
    "conditional_edges": [{"source": "a", "condition": "has_tool_calls", "path_map": {"true": "b"}, "k": 1}]})");
  // entry_point becomes the first edge from __start__, and finish_point becomes the last edge to
  // __end__. The node list becomes an object keyed by name, and pair or source/target edges become
  // from/to. Unrecognised node, edge and top-level keys survive under an x-upgraded- prefix.
  // path_map becomes routes, while the unknown key k inside the conditional edge is kept as is.
  json up = GraphCompiler::upgrade_to_latest(legacy);
  EXPECT_EQ(up, json::parse(R"({"schema_version": 1, "name": "old",
    "edges": [{"from": "__start__", "to": "a"}, {"from": "a", "to": "b"},
              {"from": "b", "to": "a", "x-upgraded-label": "back"}, {"from": "b", "to": "__end__"}],
    "x-upgraded-version": "7",
    "nodes": {"a": {"type": "fetch", "x-upgraded-model": "m"}, "b": {"type": "fetch"}},
    "conditional_edges": [{"from": "a", "condition": "has_tool_calls", "routes": {"true": "b"}, "k": 1}]})"));
  // Upgrading is idempotent, and a schema_version of 0 is upgraded exactly like a definition that
  // has none.
  EXPECT_EQ(GraphCompiler::upgrade_to_latest(up), up);
  json zero = legacy;
  zero["schema_version"] = 0;
  EXPECT_EQ(GraphCompiler::upgrade_to_latest(zero), up);
  // The upgraded form compiles without unknown-key findings.
  Fixture f;
  // parse takes the legacy form directly. Warnings are allowed here, but no errors.
  auto report = GraphValidator::validate(GraphCompiler::parse(legacy), &f.registry);
  EXPECT_FALSE(report.has_errors()) << report.summary();
}

// With append, null becomes the new list, a list is extended by the new list's elements, and a
// non-array value is pushed as one item. A scalar current value throws. overwrite simply keeps the
// newer value.
TEST(Reducers, BuiltinsMerge) {
  auto append = *ReducerRegistry::instance().find("append");
  EXPECT_EQ(append(json(), json::parse("[1, 2]")), json::parse("[1, 2]"));
  EXPECT_EQ(append(json::parse("[1]"), json::parse("[2, 3]")), json::parse("[1, 2, 3]"));
  EXPECT_EQ(append(json::parse("[1]"), json::parse(R"({"a": 1})")), json::parse(R"([1, {"a": 1}])"));
  EXPECT_THROW(append(json("text"), json(1)), std::runtime_error);
  auto overwrite = *ReducerRegistry::instance().find("overwrite");
  EXPECT_EQ(overwrite(json(1), json(2)), json(2));
}

// route_channel reads "route" unless params name another channel. A string is returned as is, null
// gives an empty label, and other values give their compact dump, e.g. true gives "true" and 5
// gives "5".
TEST(Conditions, BuiltinsPickLabels) {
  auto route = *ConditionRegistry::instance().find("route_channel");
  const json params = json::object();
  EXPECT_EQ(route(MapState(json::parse(R"({"route": "x"})")), params), "x");
  EXPECT_EQ(route(MapState(json::parse(R"({"route": true})")), params), "true");
  EXPECT_EQ(route(MapState(json::parse(R"({"route": null})")), params), "");
  EXPECT_EQ(route(MapState(json::parse(R"({"route": {"a": [1]}})")), params), R"({"a":[1]})");
  EXPECT_EQ(route(MapState(json::parse(R"({"other": 5})")), json::parse(R"({"channel": "other"})")), "5");

  // Only an assistant message carrying tool_calls gives "true". A user message with tool_calls, a
  // message without them, an empty list or a missing messages channel all give "false".
  auto tools = *ConditionRegistry::instance().find("has_tool_calls");
  auto with = [](const char* messages) { return MapState(json::object({{"messages", json::parse(messages)}})); };
  EXPECT_EQ(tools(with(R"([{"role": "assistant", "content": "", "tool_calls": [{"id": "1"}]}])"), params), "true");
  EXPECT_EQ(tools(with(R"([{"role": "assistant", "content": "hi"}])"), params), "false");
  EXPECT_EQ(tools(with(R"([{"role": "user", "tool_calls": [{"id": "1"}]}])"), params), "false");
  EXPECT_EQ(tools(with("[]"), params), "false");
  EXPECT_EQ(tools(MapState(json::object()), params), "false");
}

// The default registry is self-contained: it sees built-ins but not reducers added to the global
// singleton, while Fallback::Global sees both. The global registration persists for later tests,
// hence its distinct name. The exported reducers list for own still shows only the two built-ins.
TEST(Registries, ScopedFallbackModes) {
  GraphRegistry own;
  GraphRegistry global(GraphRegistry::Fallback::Global);
  ReducerRegistry::instance().register_reducer("registry_test_global",
                                               [](const json&, const json& b) { return b; });
  EXPECT_TRUE(own.find_reducer("append"));
  EXPECT_FALSE(own.find_reducer("registry_test_global"));
  EXPECT_TRUE(global.find_reducer("registry_test_global"));
  EXPECT_TRUE(own.find_type("llm_call"));

  json schema = own.export_effective_schema();
  EXPECT_EQ(schema["topology_schema_version"], 1);
  EXPECT_EQ(schema["fallback"], "self_contained");
  EXPECT_EQ(schema["node_types"]["subgraph"]["origin"], "builtin");
  EXPECT_EQ(schema["reducers"], json::parse(R"(["append", "overwrite"])"));
  own.register_type("mine", [](const std::string& n, const json&, const NodeContext&) { return std::make_unique<NamedNode>(n); });
  EXPECT_EQ(own.export_effective_schema()["node_types"]["mine"]["origin"], "scoped");
  EXPECT_EQ(global.export_effective_schema()["fallback"], "global");
}

// The constructor rejects the null entry before moving from its argument, so the caller's vector
// still holds its one element. A default-built ToolSet is empty.
TEST(ToolSetTest, RefusesNullBeforeTakingAnything) {
  ToolSet::Tools tools;
  tools.push_back(nullptr);
  EXPECT_THROW(ToolSet{std::move(tools)}, std::invalid_argument);
  EXPECT_EQ(tools.size(), 1u);
  EXPECT_TRUE(ToolSet().empty());
}

}  // namespace
}  // namespace tarnel::graph
