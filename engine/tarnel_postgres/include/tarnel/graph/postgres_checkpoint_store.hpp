// Durable checkpoints in PostgreSQL, shared by any number of processes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/checkpoint/thread_hold.hpp"
#include "tarnel/checkpoint/native_checkpoint_memo.hpp"

namespace tarnel::graph {

// A fixed pool of libpq connections, opened eagerly. Every operation is one
// transaction on one pooled connection; a connection found broken is
// replaced and the (idempotent) operation retried once. The DSN and its
// password never appear in an error text.
class PostgresCheckpointStore : public CheckpointStore {
 public:
  // Throws std::invalid_argument for a pool size of 0, std::runtime_error
  // when a connection or the schema cannot be set up. What the database
  // cannot hold stays in a memo of at most `memo_budget_bytes`
  // (NativeCheckpointMemo; 0: none). A writer's hold on a thread lapses
  // `hold_period` after its last renewal, by the server's clock
  // (thread_hold.hpp).
  PostgresCheckpointStore(std::string conn_str, std::size_t pool_size,
                          std::size_t memo_budget_bytes = NativeCheckpointMemo::kDefaultBudgetBytes,
                          std::chrono::milliseconds hold_period = kDefaultHoldPeriod);
  ~PostgresCheckpointStore() override;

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

  std::size_t pool_size() const;
  std::size_t reconnect_count() const;
  // Distinct channel-value blobs currently held.
  std::size_t blob_count() const;
  // What this store object keeps in process memory beside its records.
  const NativeCheckpointMemo& native_memo() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnel::graph
