// A run that goes on from a checkpoint is refused before anything runs (no
// task, gate or tool; nothing saved) when a model node of the graph would
// refuse the conversation the run is about to send for native data it lost:
// a tool loop with thinking on goes back to the Messages API only whole, so
// the round's tools would run, and be paid for, before a model call that
// cannot go out. The request judged is the one the run sends after the round
// it goes on with: the round's results (not known yet: stand-ins), joined by
// whatever user message the run sends beside them (an operator's note
// already in the conversation, answers held for the round). Through an
// interposition controller the feed's own copy may go out instead, so such
// a run goes on.

#include "run.hpp"
#include "tarnel/chat/chat.hpp"
#include "tarnel/provider/message_conversion.hpp"
#include "tarnel/provider/provider.hpp"
#include "tarnel/provider/provider_errors.hpp"

namespace tarnel::graph::exec {

namespace {

bool calls_tools(const osk::Message& m) {
  if (m.role != osk::Role::Assistant) return false;
  for (const osk::Part& part : m.parts)
    if (const auto* call = std::get_if<osk::ToolCall>(&part); call && call->kind == osk::ToolCallKind::ClientExecuted)
      return true;
  return false;
}

bool calls_tools(const json& m) {
  if (!m.is_object() || m.value("role", json()) != "assistant") return false;
  auto calls = m.find("tool_calls");
  return calls != m.end() && calls->is_array() && !calls->empty();
}

// Whether the conversation holds a tool-calling reply without its native
// replay data: the only turn a model call refuses for want of it. Without a
// typed history no reply has it.
bool lacks_native(const ChannelValue& conversation, const MessageCapture& capture) {
  if (!capture) return conversation.find_last([](const json& m) { return calls_tools(m); }) != nullptr;
  return chain_find_last(capture.get(), [](const osk::Message& m) { return calls_tools(m) && !m.native; }) != nullptr;
}

// A stand-in for a call's result: the request it goes into is prepared to be
// judged, never sent.
ChatMessage result_of(const ToolCall& call) {
  ChatMessage m;
  m.role = "tool";
  m.tool_call_id = call.id;
  m.tool_name = call.name;
  m.tool_status = "succeeded";
  m.content = "result";
  return m;
}

}  // namespace

// The channels as the model nodes read them once the round the conversation
// leaves open has its results, with the answers held for it after them.
ChannelValues Run::after_the_round() const {
  ChannelValues after = st_.channels;
  const std::size_t slot = *engine_.conversation_slot;
  json turns = json::array();
  std::vector<osk::Message> typed;
  for (const ToolCall& call : unanswered_tool_calls(*after.values[slot])) {
    const ChatMessage result = result_of(call);
    turns.push_back(to_json(result));
    typed.push_back(portable_message(result));
  }
  if (turns.empty()) return after;  // no round waits: the answers are in already
  if (engine_.messages_slot == slot)
    for (const std::string& text : held_answers_) {
      turns.push_back({{"role", "user"}, {"content", text}});
      osk::Message& turn = typed.emplace_back();
      turn.role = osk::Role::User;
      turn.parts.emplace_back(osk::Text{text});
    }
  after.values[slot] = after.values[slot].appended(turns);
  if (after.captures[slot]) after.captures[slot] = chain_append(after.captures[slot], std::move(typed));
  return after;
}

// Why the loop's reasoning is gone, and the routes that go on: the archive
// where the thread links a record that holds the loop's last tool-calling
// reply and the run was given none; else thinking off or a checkpoint
// before the round (giving the archive, or the call just made, would fail
// the same way).
std::string Run::lost_history_text(bool new_turn) const {
  const std::size_t slot = *engine_.conversation_slot;
  const bool typed = static_cast<bool>(st_.channels.captures[slot]);
  bool archived = false;
  if (link_ && !typed && !ctx_.native_history_archive) {
    const json& messages = *st_.channels.values[slot];
    for (std::size_t i = std::min(messages.size(), link_->held.size()); i-- > 0;)
      if (calls_tools(messages[i])) {
        archived = link_->held[i] != kNotKept;
        break;
      }
  }
  std::string text = "thinking is on and the tool loop this run goes on with has lost its thinking: ";
  if (typed)
    text += "the typed history holds a tool-calling reply without it (another model family made it, an edit "
            "replaced it, or the native history archive record the checkpoint links does not hold it)";
  else if (archived)
    text += "this process does not hold the thread's typed history, and the run was given no native history "
            "archive, which holds it";
  else if (ctx_.native_history_archive)
    text += "this process does not hold the thread's typed history, and the native history archive holds no "
            "record of the loop's replies for this checkpoint";
  else
    text += "this process does not hold the thread's typed history, and the checkpoint links no native history "
            "archive record that holds it";
  text += ". Nothing was run or saved. ";
  if (archived && new_turn)
    return text + "Run the new message with config.native_history_archive set (resume_if_exists) to go on with it.";
  if (archived)
    return text + "Go on with it through resume_from(config, '" + st_.checkpoint_id +
           "', answer) with config.native_history_archive set.";
  return text + "The loop goes on only with thinking off for its model node, or from a checkpoint before the round "
                "(resume_from with that checkpoint's id).";
}

void Run::refuse_lost_history(bool new_turn) const {
  const auto slot = engine_.conversation_slot;
  if (!slot || ctx_.interposition) return;
  if (!lacks_native(st_.channels.values[*slot], st_.channels.captures[*slot])) return;
  const ChannelValues after = after_the_round();
  ChannelState state(engine_.layout, std::shared_ptr<const ChannelValues>(std::shared_ptr<void>(), &after));
  for (const auto& node : engine_.graph.nodes) {
    if (!node.node->lost_history_refusal(state)) continue;
    osk::Error error;
    error.kind = osk::ErrorKind::ReplayIneligible;
    error.safe_message = lost_history_text(new_turn);
    std::string what = "provider call failed (ReplayIneligible) for thread '" + st_.thread_id + "': " +
                       error.safe_message;
    throw ProviderOutcomeError(std::move(what), failure_outcome(std::move(error)));
  }
}

}  // namespace tarnel::graph::exec
