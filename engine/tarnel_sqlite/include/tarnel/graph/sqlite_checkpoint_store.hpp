// Durable checkpoints in one SQLite file, shared safely between processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/checkpoint/thread_hold.hpp"
#include "tarnel/checkpoint/native_checkpoint_memo.hpp"

namespace tarnel::graph {

// One connection behind a mutex; WAL, synchronous=FULL, a 5 s busy timeout
// and BEGIN IMMEDIATE for writes, so processes sharing the file serialise
// their writes instead of failing. Channel values are content-addressed
// blobs shared by every checkpoint that holds them.
class SqliteCheckpointStore : public CheckpointStore {
 public:
  // Opens `db_path` literally (created if missing; ":memory:" for a
  // private in-memory database) and creates the schema. Throws
  // std::runtime_error on an open or DDL failure, or when the file holds a
  // newer schema. What the file cannot hold stays in a memo of at most
  // `memo_budget_bytes` (NativeCheckpointMemo; 0: none). A writer's hold on
  // a thread lapses `hold_period` after its last renewal (thread_hold.hpp).
  explicit SqliteCheckpointStore(std::string db_path,
                                 std::size_t memo_budget_bytes = NativeCheckpointMemo::kDefaultBudgetBytes,
                                 std::chrono::milliseconds hold_period = kDefaultHoldPeriod);
  ~SqliteCheckpointStore() override;

  void save(const Checkpoint& checkpoint) override;
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
  std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
  void delete_thread(const std::string& thread_id) override;
  std::optional<std::string> latest_id(const std::string& thread_id) override;
  std::optional<json> load_metadata(const std::string& checkpoint_id) override;
  void save_if_latest(const Checkpoint& checkpoint, const std::string& expected_latest) override;
  void save_holding(const Checkpoint& checkpoint, const std::string& expected_latest,
                    const ThreadHold& hold) override;
  void take_hold(const std::string& thread_id, const ThreadHold& hold) override;
  void drop_hold(const std::string& thread_id, const ThreadHold& hold) override;
  std::chrono::milliseconds hold_period() const;
  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override;
  std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                       const std::string& parent_checkpoint_id) override;
  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
  bool takes_shared_values() const override;

  // Distinct channel-value blobs currently held.
  std::size_t blob_count() const;
  // What this store object keeps in process memory beside its records.
  const NativeCheckpointMemo& native_memo() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::graph
