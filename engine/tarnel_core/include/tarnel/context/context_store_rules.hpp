// The rules every context store applies, whatever it keeps its rows in, so
// that the in-memory and SQLite stores answer alike.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/context/context_store.hpp"

namespace tarnel::context_rules {

// Empty owner or feed id: std::invalid_argument.
void check_feed(const ContextStoreFeed& feed);
void check_owner(std::string_view owner_id);

// What the store holds that the decision needs: the feed's head, the id of
// the record stored at the new record's sequence (if any) and whether the
// new record's message id is already in the feed.
ContextStoreAppendResult decide_append(const ContextStoreFeed& feed, const ContextStoreHead& head,
                                       const RuntimeHistoryRecord& record,
                                       const std::optional<std::string>& expected_head_id,
                                       const std::optional<std::string>& id_at_sequence, bool message_id_taken);

// Whether consecutive `records` form a hash chain: each names the one
// before it as its predecessor, and the first names `before_id`, the id of
// the record before it (nullopt when the first is at sequence 1).
bool linked(std::span<const RuntimeHistoryRecord> records, const std::optional<std::string>& before_id);

// Checks the bounds against `head_sequence` (std::invalid_argument) and
// names the window of `record_ids`, which are the ids of from..through.
void check_window(std::uint64_t from, std::uint64_t through, std::uint64_t head_sequence);
ContextHistoryRange make_range(const ContextStoreFeed& feed, std::uint64_t from, std::uint64_t through,
                               const std::vector<std::string>& record_ids);

// The feed a range names, after checking it is not empty.
ContextStoreFeed feed_of(const ContextHistoryRange& range);
// Refuses (std::invalid_argument) a range whose fields are not those the
// store computes now for its window.
void verify_range(const ContextHistoryRange& asked, const ContextHistoryRange& actual);

std::string hydrate_text(const std::vector<RuntimeHistoryRecord>& records);

// Stored when nothing is held under the artifact's id, AlreadyPresent for
// the same text, else Conflict.
ContextArtifactPutResult decide_put(const ContextArtifact& artifact, const std::optional<std::string>& held_text);

}  // namespace tarnel::context_rules
