// Context history and artifacts in a SQLite file, which it may share with
// checkpoints and receipt journals and with other processes.
#pragma once

#include <memory>
#include <string>

#include "tarnel/context/context_store.hpp"

namespace osk {
class NativeArchive;
}

namespace tarnel {

class SQLiteContextStore : public DurableContextStore, public NativeReplayCapability {
 public:
  // Opens `database_path` literally (created if missing). Native replay data
  // of records goes into `archive` (owner = the archive's owner scope);
  // without one, a record carrying such data is refused
  // (std::invalid_argument) rather than stored without it. A path containing
  // NUL is std::invalid_argument; open, schema and version failures are
  // std::runtime_error.
  SQLiteContextStore(std::string database_path, std::shared_ptr<osk::NativeArchive> archive);
  ~SQLiteContextStore() override;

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
  // True when the store has a native archive.
  bool keeps_native_replay() const noexcept override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel
