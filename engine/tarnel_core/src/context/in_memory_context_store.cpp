/*
 * Keeps history feeds and context artifacts in memory, in maps guarded by one mutex. A feed is a
 * vector of records keyed by owner and feed id, and a record's sequence is its position plus one.
 * The context_rules functions decide appends and puts, check windows, and build and verify ranges.
 * This store supplies them with the current head, the record at a given sequence and the stored
 * artifact text. Each vector only grows, by push_back, once decide_append returns Appended.
 */
#include <algorithm>

#include "tarnel/context/context_store.hpp"
#include "tarnel/context/context_store_rules.hpp"

namespace tarnel {

namespace rules = context_rules;

namespace {

// A missing or empty feed gives a default head. Otherwise the head is the record count and the
// last id; for example, three records give head {3, third record's id}.
ContextStoreHead head_of(const std::vector<RuntimeHistoryRecord>* records) {
  if (!records || records->empty()) return {};
  return {records->size(), records->back().id()};
}

std::vector<std::string> ids_of(const std::vector<RuntimeHistoryRecord>& records) {
  std::vector<std::string> ids;
  ids.reserve(records.size());
  for (const auto& record : records) ids.push_back(record.id());
  return ids;
}

}  // namespace

// Returns null for a feed never written; callers treat that as size 0.
const std::vector<RuntimeHistoryRecord>* InMemoryContextStore::feed_of(const ContextStoreFeed& feed) const {
  auto it = feeds_.find({feed.owner_id, feed.feed_id});
  return it == feeds_.end() ? nullptr : &it->second;
}

ContextStoreAppendResult InMemoryContextStore::append_history(const ContextStoreFeed& feed,
                                                              const RuntimeHistoryRecord& record,
                                                              const std::optional<std::string>& expected_head_id) {
  rules::check_feed(feed);
  std::lock_guard lock(mu_);
  // operator[] creates an empty feed on the first append, even when the append is then rejected.
  auto& records = feeds_[{feed.owner_id, feed.feed_id}];
  std::optional<std::string> at;
  // at is the id already held at the record's sequence, if any. For example, sequence 2 in a
  // three-record feed gives records[1].id(), while sequence 4 gives none.
  if (record.sequence() >= 1 && record.sequence() <= records.size()) at = records[record.sequence() - 1].id();
  // taken reports whether another record in this feed already has the message id, which lets the
  // rules refuse duplicates.
  bool taken = std::any_of(records.begin(), records.end(),
                           [&](const auto& held) { return held.message_id() == record.message_id(); });
  auto result = rules::decide_append(feed, head_of(&records), record, expected_head_id, at, taken);
  // Only an Appended decision writes; the decision and the write share the lock.
  if (result == ContextStoreAppendResult::Appended) records.push_back(record);
  return result;
}

ContextStoreHead InMemoryContextStore::history_head(const ContextStoreFeed& feed) const {
  rules::check_feed(feed);
  std::lock_guard lock(mu_);
  return head_of(feed_of(feed));
}

std::optional<RuntimeHistoryRecord> InMemoryContextStore::history_record_by_message_id(
    const ContextStoreFeed& feed, std::string_view message_id) const {
  rules::check_feed(feed);
  std::lock_guard lock(mu_);
  const auto* records = feed_of(feed);
  if (!records) return std::nullopt;
  // A linear scan; the first record with the message id is returned.
  for (const auto& record : *records)
    if (record.message_id() == message_id) return record;
  return std::nullopt;
}

ContextHistoryRange InMemoryContextStore::snapshot_history(const ContextStoreFeed& feed, std::uint64_t from,
                                                           std::uint64_t through) const {
  rules::check_feed(feed);
  std::lock_guard lock(mu_);
  const auto* records = feed_of(feed);
  // A feed never written counts as size 0, so only the empty window can pass there.
  rules::check_window(from, through, records ? records->size() : 0);
  std::vector<std::string> ids;
  // from 0 is the empty window and yields no ids; otherwise the slice is [from - 1, through). For
  // example, from 2 through 4 takes indices 1, 2 and 3.
  if (from != 0) ids = ids_of({records->begin() + static_cast<std::ptrdiff_t>(from - 1),
                               records->begin() + static_cast<std::ptrdiff_t>(through)});
  return rules::make_range(feed, from, through, ids);
}

std::vector<RuntimeHistoryRecord> InMemoryContextStore::window(const ContextHistoryRange& range) const {
  // The feed comes from the range itself; check_window below bounds the range by the feed's
  // current size.
  ContextStoreFeed feed = rules::feed_of(range);
  std::lock_guard lock(mu_);
  const auto* records = feed_of(feed);
  const std::uint64_t from = range.from_sequence, through = range.through_sequence;
  rules::check_window(from, through, records ? records->size() : 0);
  std::vector<RuntimeHistoryRecord> out;
  if (from != 0)
    out.assign(records->begin() + static_cast<std::ptrdiff_t>(from - 1),
               records->begin() + static_cast<std::ptrdiff_t>(through));
  // The range is rebuilt from the records now held and compared with the one given, so a range
  // whose ids or digest do not match the stored records is refused rather than returned.
  rules::verify_range(range, rules::make_range(feed, from, through, ids_of(out)));
  return out;
}

// Both hydrate calls go through window, so each verifies the range first.
std::string InMemoryContextStore::hydrate_history(const ContextHistoryRange& range) const {
  return rules::hydrate_text(window(range));
}

std::vector<RuntimeHistoryRecord> InMemoryContextStore::hydrate_records(const ContextHistoryRange& range) const {
  return window(range);
}

ContextArtifactPutResult InMemoryContextStore::put_artifact(std::string_view owner_id,
                                                            const ContextArtifact& artifact) {
  rules::check_owner(owner_id);
  std::lock_guard lock(mu_);
  // Artifacts are keyed by owner and artifact id, so the same artifact id under two owners gives
  // two entries.
  Key key{std::string(owner_id), artifact.id()};
  auto it = artifacts_.find(key);
  // decide_put gets the canonical text of any artifact already under the key, so it can tell an
  // identical re-put from a conflicting one. Only Stored inserts.
  auto result = rules::decide_put(
      artifact, it == artifacts_.end() ? std::nullopt : std::optional(it->second.serialize_canonical()));
  if (result == ContextArtifactPutResult::Stored) artifacts_.emplace(std::move(key), artifact);
  return result;
}

std::optional<ContextArtifact> InMemoryContextStore::get_artifact(std::string_view owner_id,
                                                                  std::string_view artifact_id) const {
  rules::check_owner(owner_id);
  std::lock_guard lock(mu_);
  auto it = artifacts_.find({std::string(owner_id), std::string(artifact_id)});
  if (it == artifacts_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tarnel
