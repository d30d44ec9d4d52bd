// The engine-side data of checkpoints and pending writes that a durable
// store cannot write (typed message captures, native node results), kept in
// process memory beside the store so that a resume in the process that saved
// them gets them back as the in-memory store would give them.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnel/checkpoint/checkpoint.hpp"

namespace tarnel::graph {

class MemoLedger;

// Keyed by what the stored records carry: a checkpoint by its thread and id
// (ids are globally unique, so a record another process wrote never finds an
// entry), a pending write by its thread, parent checkpoint and task id.
//
// Holds at most `budget_bytes`, counted from what it keeps (typed captures,
// native results, its own entries), each object shared by several entries
// counted once: the checkpoints of a conversation share every message but
// the ones a step added. Past the budget it lets go, in this order: the older
// checkpoints (all but a thread's newest) and the pending writes under them,
// those that became older first; then whole threads, the one saved or loaded
// longest ago first. A thread's newest checkpoint and its pending writes,
// which a resume reads, go last. A budget of 0 keeps nothing. Thread-safe.
class NativeCheckpointMemo {
 public:
  static constexpr std::size_t kDefaultBudgetBytes = std::size_t{256} << 20;

  explicit NativeCheckpointMemo(std::size_t budget_bytes = kDefaultBudgetBytes);
  ~NativeCheckpointMemo();
  NativeCheckpointMemo(const NativeCheckpointMemo&) = delete;
  NativeCheckpointMemo& operator=(const NativeCheckpointMemo&) = delete;

  // What a checkpoint carries replaces what the memo held for its id; one
  // that carries nothing drops the entry. A checkpoint kept becomes its
  // thread's newest.
  void keep(const Checkpoint& checkpoint);
  // Gives loaded checkpoints what their saves carried.
  void restore(Checkpoint& checkpoint);
  void restore(std::vector<Checkpoint>& checkpoints);

  void keep_write(const std::string& thread_id, const std::string& parent_id, const PendingWrite& write);
  void restore_writes(const std::string& thread_id, const std::string& parent_id, std::vector<PendingWrite>& writes);
  void forget_writes(const std::string& thread_id, const std::string& parent_id);

  // One thread a delete dropped (delete_thread calls it for each).
  void forget_thread(const std::string& thread_id);

  std::size_t thread_count() const;
  std::size_t budget_bytes() const { return budget_; }
  // What it holds now, as counted against the budget.
  std::size_t held_bytes() const;

 private:
  struct Native {
    std::shared_ptr<const CheckpointTypedCapture> typed_capture;
    std::shared_ptr<const CheckpointNativeState> native_state;
  };
  using OldList = std::list<std::pair<std::string, std::string>>;  // (thread, checkpoint id)
  struct Entry {
    Native native;
    std::optional<OldList::iterator> old;  // set once a newer checkpoint of its thread was kept
  };
  using WriteKey = std::pair<std::string, std::string>;  // (parent checkpoint id, task id)
  struct Thread {
    std::unordered_map<std::string, Entry> checkpoints;
    std::string newest;
    std::map<WriteKey, std::shared_ptr<const NodeResult>> writes;
    std::list<std::string>::iterator age;
  };
  using Threads = std::unordered_map<std::string, Thread>;

  // The thread's entry, made the newest; created when `create`, else end()
  // when absent. Under mu_.
  Threads::iterator touch(const std::string& thread_id, bool create);
  void drop(Threads::iterator it);
  void erase_checkpoint(Thread& thread, std::unordered_map<std::string, Entry>::iterator entry);
  void erase_write(Thread& thread, std::map<WriteKey, std::shared_ptr<const NodeResult>>::iterator write);
  void erase_writes_under(Thread& thread, const std::string& parent_id);
  // Lets go of entries until the budget holds them.
  void trim();

  const std::size_t budget_;
  mutable std::mutex mu_;
  Threads threads_;
  std::list<std::string> ages_;  // newest first
  OldList old_;                  // oldest first
  std::unique_ptr<MemoLedger> ledger_;
  std::size_t entry_bytes_ = 0;  // the entries' keys and nodes
};

}  // namespace tarnel::graph
