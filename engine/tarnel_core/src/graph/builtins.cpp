// The built-in node types, reducers and conditions.
#include <stdexcept>

#include "builtin_nodes.hpp"
#include "model_nodes.hpp"

#include "tarnel/values/channel_value.hpp"
#include "tarnel/graph/definition.hpp"
#include "tarnel/graph/registry.hpp"
#include "tarnel/graph/state.hpp"
#include "tarnel/graph/subgraph.hpp"

namespace tarnel::graph {

namespace {

// Builds an object schema from the listed properties and sets "additionalProperties" to false, so
// any config key outside the list is not allowed by the schema.
json object_schema(std::initializer_list<std::pair<const char*, json>> properties) {
  json props = json::object();
  for (const auto& [name, schema] : properties) props[name] = schema;
  json s = json::object();
  s["type"] = "object";
  s["properties"] = std::move(props);
  s["additionalProperties"] = false;
  return s;
}

json typed(const char* type) {
  json s = json::object();
  s["type"] = type;
  return s;
}

// Same as the one-argument form, plus a "default" entry. The built-in types use it for the
// conversation channel name and for "use_tools".
json typed(const char* type, json default_value) {
  json s = typed(type);
  s["default"] = std::move(default_value);
  return s;
}

json string_array() {
  json s = typed("array");
  s["items"] = typed("string");
  return s;
}

// Wraps the current value in a ChannelValue and appends to it. A null current value starts a new
// list, and an incoming array is spread item by item. Example: current ["a"] with incoming
// ["b","c"] gives ["a","b","c"], and with incoming "b" gives ["a","b"]. A current value that is
// neither null nor an array throws a runtime_error naming its type.
json append_reducer(const json& current, const json& incoming) {
  return *ChannelValue(current).appended(incoming);
}

// Ignores the current value, so the channel holds the last write.
json overwrite_reducer(const json&, const json& incoming) { return incoming; }

// Matches only when the std::function holds exactly this plain function pointer. A lambda or other
// wrapper around the same function does not match, because target<>() then yields null.
bool is_builtin(const Reducer& reducer, json (*builtin)(const json&, const json&)) {
  auto* fn = reducer.target<json (*)(const json&, const json&)>();
  return fn && *fn == builtin;
}

// The built-in model and tool nodes hold their conversation in the channel
// their "messages_channel" names.
NodeTraits conversation_traits(bool dispatches_tools = false) {
  // Built with the config key that names the channel, the default channel used when that key is
  // absent, and whether the node dispatches tools.
  return NodeTraits{"messages_channel", MESSAGES_CHANNEL, dispatches_tools};
}

// "true" when the conversation's last message is an assistant turn asking
// for tools.
std::string asks_for_tools(const json& messages) {
  // A missing, non-list or empty conversation gives "false" rather than throwing. Conditions
  // return labels, so a boolean result is spelled as "true" or "false".
  if (!messages.is_array() || messages.empty()) return "false";
  const json& last = messages.back();
  if (!last.is_object()) return "false";
  auto role = last.find("role");
  auto calls = last.find("tool_calls");
  // Needs all four checks together. For example, {"role":"assistant","tool_calls":[]} gives
  // "false", and a "tool" message carrying tool_calls also gives "false".
  const bool yes = role != last.end() && *role == "assistant" && calls != last.end() && calls->is_array() &&
                   !calls->empty();
  return yes ? "true" : "false";
}

// Reads the default conversation channel. A compiled graph whose conversation lives elsewhere gets
// this swapped out by conversation_condition.
std::string has_tool_calls(const GraphState& state, const json&) {
  json spare;
  return asks_for_tools(state.read(MESSAGES_CHANNEL, spare));
}

// The channel is named by the edge's "channel" parameter and defaults to "route". A string is
// returned as is, a boolean becomes "true" or "false", and null becomes the empty label. Any other
// value is dumped as JSON, so 3 becomes "3" and {"a":1} becomes its JSON text.
std::string route_channel(const GraphState& state, const json& params) {
  std::string channel = "route";
  if (params.is_object()) {
    auto it = params.find("channel");
    if (it != params.end() && it->is_string()) channel = it->get<std::string>();
  }
  json spare;
  const json& value = state.read(channel, spare);
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  if (value.is_null()) return "";
  return value.dump();
}

}  // namespace

const std::map<std::string, NodeType>& builtin_node_types() {
  // The map is allocated once and never freed, so references to it stay valid for the whole run,
  // including during static destruction.
  static const auto* types = new std::map<std::string, NodeType>{
      {"llm_call", NodeType{&make_llm_call_node, NodeOrigin::Builtin,
                            object_schema({{"model", typed("string")},
                                           {"instructions", typed("string")},
                                           {"messages_channel", typed("string", MESSAGES_CHANNEL)},
                                           {"use_tools", typed("boolean", true)},
                                           {"controls", typed("object")}}),
                            json::object(), conversation_traits()}},
      {"tool_dispatch", NodeType{&make_tool_dispatch_node, NodeOrigin::Builtin,
                                 object_schema({{"messages_channel", typed("string", MESSAGES_CHANNEL)}}),
                                 json::object(), conversation_traits(true)}},
      {"intent_classifier", NodeType{&make_intent_classifier_node, NodeOrigin::Builtin,
                                     object_schema({{"intents", string_array()},
                                                    {"channel", typed("string", "route")},
                                                    {"messages_channel", typed("string", MESSAGES_CHANNEL)},
                                                    {"fallback", typed("string")}}),
                                     json::object(), conversation_traits()}},
      {"subgraph", NodeType{subgraph_node_creator(), NodeOrigin::Builtin,
                            object_schema({{"graph", typed("object")},
                                           {"inputs", string_array()},
                                           {"outputs", string_array()}})}},
  };
  return *types;
}

// Reducers are chosen by these names in a channel's "reducer" field.
const std::map<std::string, Reducer>& builtin_reducers() {
  static const auto* reducers = new std::map<std::string, Reducer>{
      {"overwrite", &overwrite_reducer},
      {"append", &append_reducer},
  };
  return *reducers;
}

// Lets the compiler flag channels that use the built-in append, so it can store that as a flag on
// the compiled channel.
bool is_builtin_append(const Reducer& reducer) { return is_builtin(reducer, &append_reducer); }

// Only the built-in has_tool_calls is rebound, and only when the channel differs from
// MESSAGES_CHANNEL. Every other condition, including a user condition wrapped in a lambda, is
// returned unchanged. The returned lambda copies the channel name, so it does not depend on the
// caller's string.
Condition conversation_condition(Condition condition, const std::string& channel) {
  auto* fn = condition.target<std::string (*)(const GraphState&, const json&)>();
  if (!fn || *fn != &has_tool_calls || channel == MESSAGES_CHANNEL) return condition;
  return [channel](const GraphState& state, const json&) {
    json spare;
    return asks_for_tools(state.read(channel, spare));
  };
}

// Conditions are looked up by these names in a conditional edge's "condition" field.
const std::map<std::string, Condition>& builtin_conditions() {
  static const auto* conditions = new std::map<std::string, Condition>{
      {"has_tool_calls", &has_tool_calls},
      {"route_channel", &route_channel},
  };
  return *conditions;
}

}  // namespace tarnel::graph
