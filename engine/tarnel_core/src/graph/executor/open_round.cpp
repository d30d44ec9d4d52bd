// A new turn on a thread whose conversation stopped inside a tool round (a
// gate's question, a stop before the tool node, a step limit): the calls the
// round left without a result are closed before the turn's input joins the
// conversation, so no request ever carries a call without its result.

#include <set>

#include "run.hpp"
#include "tarnel/chat/chat.hpp"
#include "tarnel/provider/message_conversion.hpp"

namespace tarnel::graph::exec {

namespace {

constexpr const char* kNotRunStatus = "skipped";

// The call ids that tool messages of the input's own write to `channel`
// answer: a caller that brings the round's results continues it.
std::set<std::string> answered_by_input(const json& input, const std::string& channel) {
  std::set<std::string> ids;
  if (!input.is_object()) return ids;
  auto written = input.find(channel);
  if (written == input.end() || !written->is_array()) return ids;
  for (const auto& m : *written) {
    if (!m.is_object() || m.value("role", json()) != "tool") continue;
    if (auto id = m.find("tool_call_id"); id != m.end() && id->is_string()) ids.insert(id->get<std::string>());
  }
  return ids;
}

ChatMessage not_run(const ToolCall& call) {
  ChatMessage m;
  m.role = "tool";
  m.tool_call_id = call.id;
  m.tool_name = call.name;
  m.tool_status = kNotRunStatus;
  m.content = "tool '" + call.name + "' was not run: the conversation went on without its result";
  return m;
}

}  // namespace

// Each open call gets a tool message saying it was not run, in the JSON form
// and in the typed history alike; the tool itself never runs (the pending
// work of the stopped checkpoint, a gate's question included, is dropped
// with the rest of the new turn's start).
void Run::close_open_round(const json& input, json* writes_meta) {
  const auto slot = engine_.conversation_slot;
  if (!slot) return;
  const std::string& channel = engine_.graph.channels[*slot].name;
  const std::set<std::string> brought = answered_by_input(input, channel);
  json messages = json::array();
  auto typed = std::make_shared<std::vector<osk::Message>>();
  for (const ToolCall& call : unanswered_tool_calls(*st_.channels.values[*slot])) {
    if (brought.count(call.id)) continue;
    const ChatMessage closed = not_run(call);
    messages.push_back(to_json(closed));
    typed->push_back(portable_message(closed));
  }
  if (messages.empty()) return;
  ChannelWrite w;
  w.channel = channel;
  w.value = std::move(messages);
  w.provider_messages = std::move(typed);
  admit(w, "__input__", writes_meta);
}

}  // namespace tarnel::graph::exec
