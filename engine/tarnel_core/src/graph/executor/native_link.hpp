// A checkpoint's link to the archived typed history of its conversation:
// metadata "native_ref" names the archive record, and "native_ref_messages",
// when present, how many leading messages of the conversation the record
// holds (absent: all of them, as every archiving run writes it). A run or an
// update that cannot archive (no archive, no typed capture) keeps the link
// for the leading messages it leaves unchanged, so a later run given the
// archive gets their native replay data back.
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

struct NativeLink {
  std::string ref;
  std::size_t messages = 0;   // the conversation's leading messages the record holds
  bool whole = true;          // the record is the whole conversation it was read with
  ChannelValue conversation;  // that conversation, as JSON
};

// The link `metadata` carries for `conversation`; none without a reference.
std::optional<NativeLink> native_link(const json& metadata, const ChannelValue& conversation);

// Writes `link` into `metadata` for the conversation `now`, over the leading
// messages `now` keeps as the link read them; nothing when it keeps none.
void keep_native_link(const NativeLink& link, const json& now, json& metadata);

// The typed history the archive gives `conversation`: the record's messages
// the link covers, then the rest read from the JSON form (null when that
// rest is no conversation).
MessageCapture linked_capture(std::vector<osk::Message> record, const NativeLink& link, const json& conversation);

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
