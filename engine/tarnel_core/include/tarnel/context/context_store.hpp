// Where the durable context runtime keeps, per owner and feed, an
// append-only hash-chained history of records, and per owner a set of
// context artifacts. Bad input is std::invalid_argument; I/O failures and
// stored rows that no longer verify are std::runtime_error.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnel/context/artifact.hpp"
#include "tarnel/context/enums.hpp"
#include "tarnel/context/history_record.hpp"

namespace tarnel {

struct ContextStoreFeed {
  std::string owner_id;
  std::string feed_id;
};

// Sequence 0 with no record id is an empty feed.
struct ContextStoreHead {
  std::uint64_t sequence = 0;
  std::optional<std::string> record_id;
};

// A window of one feed: (0, 0) is the empty window. `digest` names the
// window's record ids; `artifact_uri` is
// tarnel-context:history/<owner>/<feed>/<from>-<through>.
struct ContextHistoryRange {
  std::string owner_id;
  std::string feed_id;
  std::uint64_t from_sequence = 0;
  std::uint64_t through_sequence = 0;
  std::string digest;
  std::string artifact_uri;
};

class ContextStore {
 public:
  virtual ~ContextStore() = default;

  // Appended only when the record continues the feed's chain (its feed id,
  // the next sequence, the head as predecessor, a new message id) and
  // `expected_head_id`, when given, is the head's record id; the same record
  // again is AlreadyPresent; anything else Conflict.
  virtual ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                                  const std::optional<std::string>& expected_head_id) = 0;
  virtual ContextStoreHead history_head(const ContextStoreFeed& feed) const = 0;
  virtual std::optional<RuntimeHistoryRecord> history_record_by_message_id(const ContextStoreFeed& feed,
                                                                           std::string_view message_id) const = 0;
  // (0, 0) or 1 <= from <= through <= head, else std::invalid_argument.
  virtual ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from,
                                               std::uint64_t through) const = 0;
  // Both hydrates re-check the range against the stored records first; a
  // range that does not describe them is std::invalid_argument.
  // One portable canonical text plus "\n" per record.
  virtual std::string hydrate_history(const ContextHistoryRange& range) const = 0;
  virtual std::vector<RuntimeHistoryRecord> hydrate_records(const ContextHistoryRange& range) const = 0;
  // Artifacts are scoped per owner: (owner id, artifact).
  virtual ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) = 0;
  // (owner id, artifact id).
  virtual std::optional<ContextArtifact> get_artifact(std::string_view owner_id,
                                                      std::string_view artifact_id) const = 0;
};

// A store whose contents survive the process.
class DurableContextStore : public ContextStore {};

// Implemented by a store that may be unable to keep a record's native replay
// data (and then refuses such a record), so a caller can find out before it
// pays for a reply it could not record. A store without it keeps records whole.
class NativeReplayCapability {
 public:
  virtual bool keeps_native_replay() const noexcept = 0;

 protected:
  ~NativeReplayCapability() = default;
};

class InMemoryContextStore : public ContextStore {
 public:
  ContextStoreAppendResult append_history(const ContextStoreFeed& feed, const RuntimeHistoryRecord& record,
                                          const std::optional<std::string>& expected_head_id) override;
  ContextStoreHead history_head(const ContextStoreFeed& feed) const override;
  std::optional<RuntimeHistoryRecord> history_record_by_message_id(const ContextStoreFeed& feed,
                                                                   std::string_view message_id) const override;
  ContextHistoryRange snapshot_history(const ContextStoreFeed& feed, std::uint64_t from,
                                       std::uint64_t through) const override;
  std::string hydrate_history(const ContextHistoryRange& range) const override;
  std::vector<RuntimeHistoryRecord> hydrate_records(const ContextHistoryRange& range) const override;
  ContextArtifactPutResult put_artifact(std::string_view owner_id, const ContextArtifact& artifact) override;
  std::optional<ContextArtifact> get_artifact(std::string_view owner_id,
                                              std::string_view artifact_id) const override;

 private:
  using Key = std::pair<std::string, std::string>;
  const std::vector<RuntimeHistoryRecord>* feed_of(const ContextStoreFeed& feed) const;
  std::vector<RuntimeHistoryRecord> window(const ContextHistoryRange& range) const;

  mutable std::mutex mu_;  // guards both maps; never held across a call out
  std::map<Key, std::vector<RuntimeHistoryRecord>> feeds_;  // index = sequence - 1
  std::map<Key, ContextArtifact> artifacts_;                // (owner, artifact id)
};

}  // namespace tarnel
