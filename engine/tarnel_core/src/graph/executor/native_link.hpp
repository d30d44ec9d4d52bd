// A checkpoint's link to the archived typed history of its conversation:
// metadata "native_ref" names the archive record, and which messages of the
// conversation the record holds is told by
//   - "native_ref_spans", when present: [[at, from, count], ...], the
//     conversation's messages at..at+count-1 are the record's from..;
//   - else "native_ref_messages": the conversation's leading messages, that
//     many of them (an archiving run's record holds the conversation whole,
//     and its checkpoints carry neither key).
// A run or an update that cannot archive (no archive, no typed capture)
// keeps the link for the messages it leaves as they were, wherever they
// stand, so a later run given the archive gets their native replay data
// back. It writes the spans only where the messages kept are not a leading
// run, and "native_ref_messages" always (the leading ones: what an engine
// that does not read spans can use).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/graph/run_context.hpp"

namespace tarnel::graph::exec {

inline constexpr const char* kNativeRefKey = "native_ref";
inline constexpr const char* kNativeRefMessagesKey = "native_ref_messages";
inline constexpr const char* kNativeRefSpansKey = "native_ref_spans";

// No index: a message the record (or an earlier conversation) does not hold.
inline constexpr std::size_t kNotKept = static_cast<std::size_t>(-1);

struct NativeLink {
  std::string ref;
  // For each message of `conversation`, the index of its typed form in the
  // record, or kNotKept.
  std::vector<std::size_t> held;
  bool whole = true;          // the record is the whole conversation it was read with
  ChannelValue conversation;  // that conversation, as JSON
};

// The link `metadata` carries for `conversation`; none without a reference.
std::optional<NativeLink> native_link(const json& metadata, const ChannelValue& conversation);

// Writes `link` into `metadata` for the conversation `now`, over the
// messages `now` keeps as the link read them; nothing when it keeps none.
void keep_native_link(const NativeLink& link, const json& now, json& metadata);

// For each message of `after`, the index of the message of `before` it is
// (equal as JSON, in order: the leading and trailing messages both keep,
// then the others in between), or kNotKept for a message an edit changed
// or added.
std::vector<std::size_t> kept_messages(const json& before, const json& after);

// The typed history the archive gives `conversation`: the record's messages
// the link covers, the others from `known` (the typed history this process
// holds of the same conversation, if any) or else read from the JSON form
// (null when one of them is no message the portable form can state).
MessageCapture linked_capture(std::vector<osk::Message> record, const NativeLink& link, const json& conversation,
                              const MessageCapture& known);

// Where the conversation holds its last tool-calling reply without native
// replay data, the only turn a model call refuses for want of it. Without a
// typed history no reply has it (lost_history.cpp).
std::optional<std::size_t> lost_reply(const ChannelValue& conversation, const MessageCapture& capture);

// The typed history of `after`, a conversation changed from `before` by a
// plain write: each message left as it was keeps its typed form, the others
// are read from their JSON form. Null when `before` had none.
MessageCapture kept_capture(const MessageCapture& capture, const json& before, const json& after);

// What a state update keeps of its base's typed history: the messages it
// leaves unchanged keep their typed form in this process and their link to
// the archive for the others.
class KeptHistory {
 public:
  KeptHistory(const Checkpoint* base, const ChannelValues& channels, std::optional<std::size_t> slot);
  // Before the update's checkpoint is made from `after`.
  void keep_capture(ChannelValues& after) const;
  // Into the update's checkpoint metadata.
  void keep_link(const ChannelValues& after, json& metadata) const;

 private:
  std::optional<std::size_t> slot_;
  ChannelValue before_;
  MessageCapture capture_;
  std::optional<NativeLink> link_;
};

}  // namespace tarnel::graph::exec
