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
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tarnel/checkpoint/checkpoint.hpp"

namespace tarnel::graph {

// Keyed by what the stored records carry: a checkpoint by its thread and id
// (ids are globally unique, so a record another process wrote never finds an
// entry), a pending write by its thread, parent checkpoint and task id. Holds
// the threads used last, at most `max_threads` of them: saving or loading a
// thread's records makes it the newest, and the oldest is dropped whole when
// the bound is passed. Thread-safe.
class NativeCheckpointMemo {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 4096;

  explicit NativeCheckpointMemo(std::size_t max_threads = kDefaultMaxThreads);

  // What a checkpoint carries replaces what the memo held for its id; one
  // that carries nothing drops the entry.
  void keep(const Checkpoint& checkpoint);
  // Gives loaded checkpoints what their saves carried.
  void restore(Checkpoint& checkpoint);
  void restore(std::vector<Checkpoint>& checkpoints);

  void keep_write(const std::string& thread_id, const std::string& parent_id, const PendingWrite& write);
  void restore_writes(const std::string& thread_id, const std::string& parent_id, std::vector<PendingWrite>& writes);
  void forget_writes(const std::string& thread_id, const std::string& parent_id);

  // The thread and its subgraph children's threads (child_thread_prefix).
  void forget_thread(const std::string& thread_id);

  std::size_t thread_count() const;

 private:
  struct Native {
    std::shared_ptr<const CheckpointTypedCapture> typed_capture;
    std::shared_ptr<const CheckpointNativeState> native_state;
  };
  struct Thread {
    std::unordered_map<std::string, Native> checkpoints;
    // (parent checkpoint id, task id) -> the write's native result.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<const NodeResult>> writes;
    std::list<std::string>::iterator age;
  };
  using Threads = std::unordered_map<std::string, Thread>;

  // The thread's entry, made the newest; created when `create`, else null
  // when absent. Under mu_.
  Thread* touch(const std::string& thread_id, bool create);
  void drop(Threads::iterator it);

  const std::size_t max_threads_;
  mutable std::mutex mu_;
  Threads threads_;
  std::list<std::string> ages_;  // newest first
};

}  // namespace tarnel::graph
