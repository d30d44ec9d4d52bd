// The link between a thread's checkpoints and its archived typed history
// (native_link.hpp), and what a run does with it: it reads the history back
// through the archive and keeps the link where it cannot archive
// (lost_history.cpp refuses a run whose model calls could only fail for
// want of it).

#include "native_link.hpp"

#include <algorithm>

#include "osk/native_archive.hpp"
#include "run.hpp"
#include "tarnel/checkpoint/stored_count.hpp"
#include "tarnel/graph/message_writes.hpp"

namespace tarnel::graph::exec {

namespace {

// The portable form of message `i` of `messages`; none for one it cannot
// state.
std::optional<osk::Message> portable_at(const json& messages, std::size_t i) {
  auto read = portable_messages_if_any(json::array({messages[i]}));
  if (!read || read->size() != 1) return std::nullopt;
  return std::move(read->front());
}

// `held` (a record index per message) as the metadata keys say it.
void write_link(const std::string& ref, const std::vector<std::size_t>& held, json& metadata) {
  json spans = json::array();
  for (std::size_t i = 0; i < held.size();) {
    if (held[i] == kNotKept) {
      ++i;
      continue;
    }
    std::size_t n = 1;
    while (i + n < held.size() && held[i + n] != kNotKept && held[i + n] == held[i] + n) ++n;
    spans.push_back(json::array({i, held[i], n}));
    i += n;
  }
  if (spans.empty()) return;
  const json& first = spans.front();
  const std::size_t leading = first[0] == 0 && first[1] == 0 ? first[2].get<std::size_t>() : 0;
  metadata[kNativeRefKey] = ref;
  metadata[kNativeRefMessagesKey] = leading;
  if (spans.size() > 1 || leading == 0) metadata[kNativeRefSpansKey] = std::move(spans);
}

// Span [at, from, count] of a link into `held`; a malformed one holds nothing.
void read_span(const json& span, std::vector<std::size_t>& held) {
  if (!span.is_array() || span.size() != 3) return;
  const auto at = stored_count(span[0]), from = stored_count(span[1]), count = stored_count(span[2]);
  if (!at || !from || !count || *at >= held.size()) return;
  const std::uint64_t n = std::min<std::uint64_t>(*count, held.size() - *at);
  for (std::uint64_t k = 0; k < n; ++k) held[*at + k] = *from + k;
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
  const std::size_t n = value.is_array() ? value.size() : 0;
  link.held.assign(n, kNotKept);
  std::size_t leading = n;
  if (auto spans = metadata.find(kNativeRefSpansKey); spans != metadata.end() && spans->is_array()) {
    link.whole = false;
    leading = 0;
    for (const json& span : *spans) read_span(span, link.held);
  } else if (auto count = metadata.find(kNativeRefMessagesKey); count != metadata.end()) {
    link.whole = false;
    leading = std::min<std::uint64_t>(stored_count(*count).value_or(0), n);
  }
  for (std::size_t i = 0; i < leading; ++i) link.held[i] = i;
  return link;
}

void keep_native_link(const NativeLink& link, const json& now, json& metadata) {
  std::vector<std::size_t> held = kept_messages(*link.conversation, now);
  for (std::size_t& at : held)
    if (at != kNotKept) at = at < link.held.size() ? link.held[at] : kNotKept;
  write_link(link.ref, held, metadata);
}

std::vector<std::size_t> kept_messages(const json& before, const json& after) {
  std::vector<std::size_t> kept(after.is_array() ? after.size() : 0, kNotKept);
  if (!before.is_array() || kept.empty()) return kept;
  const std::size_t m = before.size();
  const std::size_t n = after.size();
  std::size_t head = 0;
  for (; head < std::min(m, n) && before[head] == after[head]; ++head) kept[head] = head;
  std::size_t tail = 0;
  for (; tail < std::min(m, n) - head && before[m - 1 - tail] == after[n - 1 - tail]; ++tail)
    kept[n - 1 - tail] = m - 1 - tail;
  std::size_t from = head;
  for (std::size_t j = head; j < n - tail; ++j)
    for (std::size_t i = from; i < m - tail; ++i)
      if (before[i] == after[j]) {
        kept[j] = i;
        from = i + 1;
        break;
      }
  return kept;
}

MessageCapture linked_capture(std::vector<osk::Message> record, const NativeLink& link, const json& conversation,
                              const MessageCapture& known) {
  const std::vector<osk::Message> had =
      known && known->size == link.held.size() ? chain_items(known.get()) : std::vector<osk::Message>();
  if (link.whole && had.empty()) return chain_append<osk::Message>(nullptr, std::move(record));
  std::vector<osk::Message> typed;
  typed.reserve(link.held.size());
  for (std::size_t i = 0; i < link.held.size(); ++i) {
    if (link.held[i] < record.size()) {
      typed.push_back(record[link.held[i]]);
      continue;
    }
    if (!had.empty()) {
      typed.push_back(had[i]);
      continue;
    }
    auto read = portable_at(conversation, i);
    if (!read) return nullptr;
    typed.push_back(std::move(*read));
  }
  return chain_append<osk::Message>(nullptr, std::move(typed));
}

MessageCapture kept_capture(const MessageCapture& capture, const json& before, const json& after) {
  if (!capture || !before.is_array() || !after.is_array() || capture->size != before.size()) return nullptr;
  const std::vector<std::size_t> kept = kept_messages(before, after);
  std::size_t leading = 0;
  while (leading < kept.size() && kept[leading] == leading) ++leading;
  if (leading == before.size()) {  // only added to: shares the capture
    json rest = json::array();
    for (std::size_t i = leading; i < after.size(); ++i) rest.push_back(after[i]);
    auto read = portable_messages_if_any(rest);
    return read ? chain_append(capture, std::move(*read)) : nullptr;
  }
  const std::vector<osk::Message> was = chain_items(capture.get());
  std::vector<osk::Message> typed;
  typed.reserve(after.size());
  for (std::size_t i = 0; i < after.size(); ++i) {
    if (kept[i] != kNotKept) {
      typed.push_back(was[kept[i]]);
      continue;
    }
    auto read = portable_at(after, i);
    if (!read) return nullptr;
    typed.push_back(std::move(*read));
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
  // This process's copy goes as it is unless it lost a reply the record
  // holds: read back from the JSON form once the memo had let it go.
  const auto lost = capture ? lost_reply(st_.channels.values[*slot], capture) : std::nullopt;
  if (!capture || (lost && *lost < link_->held.size() && link_->held[*lost] != kNotKept)) {
    auto loaded = ctx_.native_history_archive->load(link_->ref, st_.thread_id);
    if (auto* e = std::get_if<osk::Error>(&loaded))
      throw GraphRuntimeError(failed + osk::to_string(e->kind) + ": " + e->safe_message);
    capture = linked_capture(std::move(std::get<std::vector<osk::Message>>(loaded)), *link_,
                             *st_.channels.values[*slot], capture);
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

}  // namespace tarnel::graph::exec
