/*
 * Decision rules for context store implementations: argument checks for owners, feeds and history
 * windows, the outcome of appending a history record or storing an artifact, and the building and
 * matching of history range handles. None of them touch storage. Callers look up the current head,
 * the id held at a sequence, whether a message id is taken or the artifact text already held, and
 * pass these in. verify_range compares a range a caller presents with one built for the stored
 * window.
 */
#include "tarnel/context/context_store_rules.hpp"

#include <stdexcept>

#include "tarnel/context/history_window.hpp"
#include "tarnel/support/base64.hpp"

namespace tarnel::context_rules {

using support::percent_encode;

void check_owner(std::string_view owner_id) {
  if (owner_id.empty()) throw std::invalid_argument("context store: owner_id must not be empty");
}

void check_feed(const ContextStoreFeed& feed) {
  check_owner(feed.owner_id);
  if (feed.feed_id.empty()) throw std::invalid_argument("context store: feed_id must not be empty");
}

// Order matters: a record already held at its own sequence is AlreadyPresent before the sequence
// check, so repeating an append does not conflict. Otherwise the record must be the head plus one,
// e.g. head 4 takes only sequence 5. It must also name the head record as its predecessor. A
// record at sequence 1 must name none.
ContextStoreAppendResult decide_append(const ContextStoreFeed& feed, const ContextStoreHead& head,
                                       const RuntimeHistoryRecord& record,
                                       const std::optional<std::string>& expected_head_id,
                                       const std::optional<std::string>& id_at_sequence, bool message_id_taken) {
  using R = ContextStoreAppendResult;
  if (record.feed_id() != feed.feed_id) return R::Conflict;
  if (id_at_sequence && *id_at_sequence == record.id()) return R::AlreadyPresent;
  if (record.sequence() != head.sequence + 1) return R::Conflict;
  const auto& predecessor = record.predecessor_id();
  if (record.sequence() == 1 ? predecessor.has_value() : predecessor != head.record_id) return R::Conflict;
  // Only a caller that passes an expected head is held to it; an empty optional skips this check.
  if (expected_head_id && expected_head_id != head.record_id) return R::Conflict;
  if (message_id_taken) return R::Conflict;
  return R::Appended;
}

// Checks that the records form an unbroken chain starting after before_id. The first record's
// predecessor must equal before_id, and each later one must name the record before it. An empty
// span counts as linked.
bool linked(std::span<const RuntimeHistoryRecord> records, const std::optional<std::string>& before_id) {
  std::optional<std::string> expected = before_id;
  for (const auto& record : records) {
    if (record.predecessor_id() != expected) return false;
    expected = record.id();
  }
  return true;
}

// 0..0 is the empty window and passes whatever the head is. Any other window must lie within
// 1..head. So with head 0 every non-empty window throws, and so does 3..2.
void check_window(std::uint64_t from, std::uint64_t through, std::uint64_t head_sequence) {
  if (from == 0 && through == 0) return;
  if (from >= 1 && from <= through && through <= head_sequence) return;
  throw std::invalid_argument("context store: history window " + std::to_string(from) + ".." +
                              std::to_string(through) + " is outside 1.." + std::to_string(head_sequence));
}

ContextHistoryRange make_range(const ContextStoreFeed& feed, std::uint64_t from, std::uint64_t through,
                               const std::vector<std::string>& record_ids) {
  ContextHistoryRange range;
  range.owner_id = feed.owner_id;
  range.feed_id = feed.feed_id;
  range.from_sequence = from;
  range.through_sequence = through;
  range.digest = history_window_digest(feed.owner_id, feed.feed_id, from, through, record_ids);
  // The URI names the window by its owner, its feed and its bounds; e.g. window 3..7 ends in /3-7.
  range.artifact_uri = "tarnel-context:history/" + percent_encode(feed.owner_id) + "/" +
                       percent_encode(feed.feed_id) + "/" + std::to_string(from) + "-" + std::to_string(through);
  return range;
}

// Rebuilds the feed a range was made for, and rejects a range with an empty owner or feed id.
ContextStoreFeed feed_of(const ContextHistoryRange& range) {
  ContextStoreFeed feed{range.owner_id, range.feed_id};
  check_feed(feed);
  return feed;
}

// Both the digest and the URI must match. The message quotes the stored window's URI, not the
// asked one.
void verify_range(const ContextHistoryRange& asked, const ContextHistoryRange& actual) {
  if (asked.digest != actual.digest || asked.artifact_uri != actual.artifact_uri)
    throw std::invalid_argument("context store: history range does not match the stored window " +
                                actual.artifact_uri);
}

// Joins the canonical record texts, each followed by a newline. No records give an empty string.
std::string hydrate_text(const std::vector<RuntimeHistoryRecord>& records) {
  std::string text;
  for (const auto& record : records) {
    text += record.serialize_canonical();
    text += '\n';
  }
  return text;
}

// Storing is idempotent by content: the same canonical text already held is AlreadyPresent, and
// different text already held is Conflict.
ContextArtifactPutResult decide_put(const ContextArtifact& artifact, const std::optional<std::string>& held_text) {
  if (!held_text) return ContextArtifactPutResult::Stored;
  if (*held_text == artifact.serialize_canonical()) return ContextArtifactPutResult::AlreadyPresent;
  return ContextArtifactPutResult::Conflict;
}

}  // namespace tarnel::context_rules
