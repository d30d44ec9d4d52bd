// A run that goes on from a checkpoint is refused before anything runs (no
// task, gate or tool; nothing saved) when the model call it would make next
// in its conversation is certain, and would be refused for native data the
// conversation lost: a tool loop with thinking on goes back to the Messages
// API only whole, so the round's tools would run, and be paid for, before a
// model call that cannot go out. The call is certain when it is one of the
// tasks the run starts with, or when the graph's edges alone lead to it
// from those tasks; where a condition, a Command or a Send (user code)
// chooses the way on, the round runs and a call that then cannot go out
// fails where it is made. The request judged is the one the run sends after
// the round it goes on with: the round's results (not known yet: stand-ins),
// joined by whatever user message the run sends beside them (an operator's
// note already in the conversation, answers held for the round). Through an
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

// A node that makes a model call of its conversation (a tool node holds one
// too, but calls no model).
bool calls_model(const CompiledNode& node) { return !node.conversation_channel.empty() && !node.dispatches_tools; }

}  // namespace

std::optional<std::size_t> lost_reply(const ChannelValue& conversation, const MessageCapture& capture) {
  if (capture) {
    for (const auto* chunk = capture.get(); chunk; chunk = chunk->prev.get())
      for (std::size_t k = chunk->items.size(); k-- > 0;)
        if (calls_tools(chunk->items[k]) && !chunk->items[k].native) return chunk->size - chunk->items.size() + k;
    return std::nullopt;
  }
  // Told without making the JSON form, for the conversations that hold none.
  if (!conversation.find_last([](const json& m) { return calls_tools(m); })) return std::nullopt;
  const json& messages = *conversation;
  for (std::size_t i = messages.size(); i-- > 0;)
    if (calls_tools(messages[i])) return i;
  return std::nullopt;
}

// The nodes whose model call is the run's next one, where the graph fixes
// which: the model nodes among the tasks the run starts with, else the
// nodes the static edges of those tasks lead to. None where user code may
// choose the way on (a condition, a node that may return a Command or
// Sends) or a barrier may fire or not.
std::vector<const CompiledNode*> Run::next_model_calls() const {
  std::vector<const CompiledNode*> next;
  for (const Task& task : st_.tasks)
    if (calls_model(*task.def)) next.push_back(task.def);
  if (!next.empty()) return next;
  for (const Task& task : st_.tasks) {
    const auto& edges = engine_.edges_of(task.def->name);
    if (!task.def->node->routed_by_edges() || !edges.conditionals.empty() || !edges.barriers.empty()) return {};
    for (const CompiledNode* target : edges.static_targets)
      if (target) next.push_back(target);
  }
  return next;
}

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

// Whether the record the thread links holds the conversation's reply `at`,
// which lost its native data, where the run was given no archive: the
// archive then gives it back. The link covers the conversation the run
// started with; the messages the run left as they were keep their place in
// the record.
bool Run::reply_archived(std::optional<std::size_t> at) const {
  if (!link_ || ctx_.native_history_archive || !at) return false;
  const std::vector<std::size_t> kept =
      kept_messages(*link_->conversation, *st_.channels.values[*engine_.conversation_slot]);
  if (*at >= kept.size() || kept[*at] >= link_->held.size()) return false;
  return link_->held[kept[*at]] != kNotKept;
}

// The routes that go on with a tool loop that lost its thinking: the
// archive where the record the thread links holds the reply that lost it
// and the run was given none, from the thread's newest checkpoint; else
// thinking off or a checkpoint before the round (giving the archive, or the
// call just made, would fail the same way).
std::string Run::lost_history_routes(bool archived, bool new_turn) const {
  if (archived && new_turn)
    return "Run the new message with config.native_history_archive set (resume_if_exists) to go on with it.";
  const bool answered = ctx_.resume_value && !ctx_.resume_value->is_null();  // else no question waits
  if (archived)
    return "Go on with it through resume_from(config, '" + st_.checkpoint_id + (answered ? "', answer)" : "')") +
           " with config.native_history_archive set.";
  return "The loop goes on only with thinking off for its model node, or from a checkpoint before the round "
         "(resume_from with that checkpoint's id; from there the round's tools run, also those that ran "
         "already).";
}

// What a model call of the run that its conversation's lost thinking
// refused says beside the provider's reason: the routes; none where the
// conversation lost no reply (the refusal has another cause).
std::string Run::lost_history_at_call() const {
  const auto slot = engine_.conversation_slot;
  if (!slot) return {};
  const std::optional<std::size_t> at = lost_reply(st_.channels.values[*slot], st_.channels.captures[*slot]);
  if (!at) return {};
  return lost_history_routes(reply_archived(at), false);
}

// Why the loop's reasoning is gone, and the routes that go on.
std::string Run::lost_history_text(bool new_turn) const {
  const std::size_t slot = *engine_.conversation_slot;
  const bool archived = reply_archived(lost_reply(st_.channels.values[slot], st_.channels.captures[slot]));
  std::string text = "thinking is on and the tool loop this run goes on with has lost its thinking: ";
  if (archived)
    text += "this process no longer holds the native data of the reply that opened it (another process or store "
            "object saved the thread, or the store's memo budget let its typed history go), and the run was given "
            "no native history archive, which holds it";
  else if (ctx_.native_history_archive)
    text += "the native history archive record this checkpoint links does not hold the reply that opened it (no "
            "run with the archive saved it, an edit rewrote it, or another model family made it)";
  else
    text += "this process no longer holds the native data of the reply that opened it (another process or store "
            "object saved the thread, the store's memo budget let its typed history go, an edit rewrote the "
            "reply, or another model family made it), and the checkpoint links no native history archive record "
            "that holds it";
  return text + ". Nothing was run or saved. " + lost_history_routes(archived, new_turn);
}

void Run::refuse_lost_history(bool new_turn) const {
  const auto slot = engine_.conversation_slot;
  if (!slot || ctx_.interposition) return;
  if (!lost_reply(st_.channels.values[*slot], st_.channels.captures[*slot])) return;
  const std::vector<const CompiledNode*> next = next_model_calls();
  if (next.empty()) return;
  const ChannelValues after = after_the_round();
  ChannelState state(engine_.layout, std::shared_ptr<const ChannelValues>(std::shared_ptr<void>(), &after));
  for (const CompiledNode* node : next) {
    if (!node->node->lost_history_refusal(state)) continue;
    osk::Error error;
    error.kind = osk::ErrorKind::ReplayIneligible;
    error.safe_message = lost_history_text(new_turn);
    std::string what = "provider call failed (ReplayIneligible) for thread '" + st_.thread_id + "': " +
                       error.safe_message;
    throw ProviderOutcomeError(std::move(what), failure_outcome(std::move(error)));
  }
}

}  // namespace tarnel::graph::exec
