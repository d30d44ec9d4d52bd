// The link between a thread's checkpoints and its archived typed history
// (native_link.hpp), and what a run does with it: it reads the history back
// through the archive, keeps the link where it cannot archive, and refuses
// at its start a resume whose model calls could only fail for want of it.

#include "native_link.hpp"

#include <algorithm>

#include "osk/native_archive.hpp"
#include "run.hpp"
#include "tarnel/graph/message_writes.hpp"
#include "tarnel/provider/provider.hpp"
#include "tarnel/provider/provider_errors.hpp"

namespace tarnel::graph::exec {

namespace {

std::size_t unchanged_prefix(const json& before, const json& after, std::size_t limit) {
  if (!before.is_array() || !after.is_array()) return 0;
  const std::size_t n = std::min({limit, before.size(), after.size()});
  std::size_t i = 0;
  while (i < n && before[i] == after[i]) ++i;
  return i;
}

// The portable form of `messages` from index `from` on.
std::optional<std::vector<osk::Message>> portable_from(const json& messages, std::size_t from) {
  json rest = json::array();
  for (std::size_t i = from; i < messages.size(); ++i) rest.push_back(messages[i]);
  return portable_messages_if_any(rest);
}

}  // namespace

std::optional<NativeLink> native_link(const json& metadata, const ChannelValue& conversation) {
  if (!metadata.is_object()) return std::nullopt;
  auto ref = metadata.find(kNativeRefKey);
  if (ref == metadata.end() || !ref->is_string()) return std::nullopt;
  NativeLink link;
  link.ref = ref->get<std::string>();
  link.conversation = conversation;
  const json& value = *conversation;
  link.messages = value.is_array() ? value.size() : 0;
  if (auto n = metadata.find(kNativeRefMessagesKey); n != metadata.end() && n->is_number_unsigned()) {
    link.messages = std::min(n->get<std::size_t>(), link.messages);
    link.whole = false;
  }
  return link;
}

void keep_native_link(const NativeLink& link, const json& now, json& metadata) {
  const std::size_t kept = unchanged_prefix(*link.conversation, now, link.messages);
  if (kept == 0) return;
  metadata[kNativeRefKey] = link.ref;
  metadata[kNativeRefMessagesKey] = kept;
}

MessageCapture linked_capture(std::vector<osk::Message> record, const NativeLink& link, const json& conversation) {
  if (!link.whole) {
    const std::size_t kept = std::min(link.messages, record.size());
    record.erase(record.begin() + static_cast<std::ptrdiff_t>(kept), record.end());
    auto rest = portable_from(conversation, kept);
    if (!rest) return nullptr;
    record.insert(record.end(), std::make_move_iterator(rest->begin()), std::make_move_iterator(rest->end()));
  }
  return chain_append<osk::Message>(nullptr, std::move(record));
}

MessageCapture kept_capture(const MessageCapture& capture, const json& before, const json& after) {
  if (!capture || !before.is_array() || !after.is_array() || capture->size != before.size()) return nullptr;
  if (unchanged_prefix(before, after, before.size()) == before.size()) {  // only added to: shares the capture
    auto rest = portable_from(after, before.size());
    return rest ? chain_append(capture, std::move(*rest)) : nullptr;
  }
  const std::vector<osk::Message> was = chain_items(capture.get());
  std::vector<osk::Message> typed;
  typed.reserve(after.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (i < before.size() && after[i] == before[i]) {
      typed.push_back(was[i]);
      continue;
    }
    auto read = portable_from(after, i);
    if (!read || read->empty()) return nullptr;
    typed.push_back(std::move(read->front()));
  }
  return chain_append<osk::Message>(nullptr, std::move(typed));
}

KeptHistory::KeptHistory(const Checkpoint* base, const ChannelValues& channels, std::optional<std::size_t> slot) {
  if (!base || !slot) return;
  slot_ = slot;
  before_ = channels.values[*slot];
  capture_ = channels.captures[*slot];
  link_ = native_link(base->metadata, before_);
}

void KeptHistory::keep_capture(ChannelValues& after) const {
  if (!slot_ || !capture_) return;
  MessageCapture& capture = after.captures[*slot_];
  if (!capture) capture = kept_capture(capture_, *before_, *after.values[*slot_]);
}

void KeptHistory::keep_link(const ChannelValues& after, json& metadata) const {
  if (link_) keep_native_link(*link_, *after.values[*slot_], metadata);
}

// Durable stores keep only the JSON form, so a checkpoint that references an
// archived capture gets it back from the archive; a reference that does not
// load fails the run rather than continue with the typed history lost. A run
// without the archive keeps the link for the checkpoints it saves.
void Run::restore_history(const Checkpoint& cp) {
  const auto slot = engine_.conversation_slot;
  auto ref = cp.metadata.find(kNativeRefKey);
  if (!slot || ref == cp.metadata.end()) return;
  link_ = native_link(cp.metadata, st_.channels.values[*slot]);
  if (!ctx_.native_history_archive) return;
  const std::string failed = "native history archive load failed for thread '" + st_.thread_id + "': ";
  if (!link_) throw GraphRuntimeError(failed + "native_ref is not a reference");
  MessageCapture& capture = st_.channels.captures[*slot];
  if (!capture) {
    auto loaded = ctx_.native_history_archive->load(link_->ref, st_.thread_id);
    if (auto* e = std::get_if<osk::Error>(&loaded))
      throw GraphRuntimeError(failed + osk::to_string(e->kind) + ": " + e->safe_message);
    capture = linked_capture(std::move(std::get<std::vector<osk::Message>>(loaded)), *link_,
                             *st_.channels.values[*slot]);
  }
  if (!link_->whole) return;  // the record holds part of it: the next save archives the whole
  archived_ = capture;
  archived_ref_ = link_->ref;
}

// A checkpoint the run could not archive the history for keeps the link it
// started with, over the messages it carried over unchanged.
void Run::keep_link(Checkpoint& cp) const {
  if (!link_ || cp.metadata.contains(kNativeRefKey)) return;
  keep_native_link(*link_, *st_.channels.values[*engine_.conversation_slot], cp.metadata);
}

// A run that starts from a thread whose history is archived, without the
// archive and without this process's copy of that history, is refused before
// anything runs when a model node of the graph would refuse the conversation
// for the native data it lost (a tool loop with thinking on goes back to the
// Messages API only whole): its tools would run, and be paid for, before a
// model call that cannot go out. Through an interposition controller the
// feed's own copy may go out instead, so such a run goes on.
void Run::refuse_lost_history() const {
  const auto slot = engine_.conversation_slot;
  if (!link_ || ctx_.native_history_archive || ctx_.interposition || !slot || st_.channels.captures[*slot]) return;
  ChannelState state(engine_.layout, std::shared_ptr<const ChannelValues>(std::shared_ptr<void>(), &st_.channels));
  for (const auto& node : engine_.graph.nodes) {
    std::optional<std::string> refused = node.node->lost_history_refusal(state);
    if (!refused) continue;
    osk::Error error;
    error.kind = osk::ErrorKind::ReplayIneligible;
    error.safe_message = *refused;
    throw ProviderOutcomeError("provider call failed (ReplayIneligible) for thread '" + st_.thread_id + "': " +
                                   *refused,
                               failure_outcome(std::move(error)));
  }
}

}  // namespace tarnel::graph::exec
