/*
 * Keeps in memory the native parts of checkpoints and pending writes, which a store cannot hold,
 * so they can be put back on checkpoints loaded later. Entries are grouped by thread id, and ages_
 * orders threads from most to least recently touched. When more than max_threads_ threads hold
 * entries, the least recent ones are dropped. Every public method takes mu_ before touching the
 * maps.
 */
#include "tarnel/checkpoint/native_checkpoint_memo.hpp"

#include <algorithm>

#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph {

// A limit of zero becomes one, so the thread touch has just placed at the front of ages_ is never
// the one its eviction loop removes.
NativeCheckpointMemo::NativeCheckpointMemo(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

NativeCheckpointMemo::Thread* NativeCheckpointMemo::touch(const std::string& thread_id, bool create) {
  auto it = threads_.find(thread_id);
  if (it != threads_.end()) {
    // splice moves the node without invalidating it, so the age iterator stored in the thread
    // stays valid.
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return &it->second;
  }
  // Lookups that carry nothing never add an empty thread or evict anyone.
  if (!create) return nullptr;
  ages_.push_front(thread_id);
  Thread& fresh = threads_[thread_id];
  fresh.age = ages_.begin();
  while (threads_.size() > max_threads_) drop(threads_.find(ages_.back()));
  return &fresh;
}

void NativeCheckpointMemo::drop(Threads::iterator it) {
  ages_.erase(it->second.age);
  threads_.erase(it);
}

void NativeCheckpointMemo::keep(const Checkpoint& checkpoint) {
  // A checkpoint with neither part erases any older entry under its id, so a later restore cannot
  // bring back stale state.
  const bool carries = checkpoint.typed_capture || checkpoint.native_state;
  std::lock_guard lock(mu_);
  Thread* thread = touch(checkpoint.thread_id, carries);
  if (!thread) return;
  if (carries)
    thread->checkpoints[checkpoint.id] = Native{checkpoint.typed_capture, checkpoint.native_state};
  else
    thread->checkpoints.erase(checkpoint.id);
}

void NativeCheckpointMemo::restore(Checkpoint& checkpoint) {
  std::lock_guard lock(mu_);
  Thread* thread = touch(checkpoint.thread_id, false);
  if (!thread) return;
  auto found = thread->checkpoints.find(checkpoint.id);
  if (found == thread->checkpoints.end()) return;
  checkpoint.typed_capture = found->second.typed_capture;
  checkpoint.native_state = found->second.native_state;
}

void NativeCheckpointMemo::restore(std::vector<Checkpoint>& checkpoints) {
  for (auto& checkpoint : checkpoints) restore(checkpoint);
}

void NativeCheckpointMemo::keep_write(const std::string& thread_id, const std::string& parent_id,
                                      const PendingWrite& write) {
  std::lock_guard lock(mu_);
  Thread* thread = touch(thread_id, write.native_result != nullptr);
  if (!thread) return;
  if (write.native_result)
    thread->writes[{parent_id, write.task_id}] = write.native_result;
  else
    thread->writes.erase({parent_id, write.task_id});
}

void NativeCheckpointMemo::restore_writes(const std::string& thread_id, const std::string& parent_id,
                                          std::vector<PendingWrite>& writes) {
  std::lock_guard lock(mu_);
  Thread* thread = touch(thread_id, false);
  if (!thread) return;
  for (auto& write : writes)
    if (auto found = thread->writes.find({parent_id, write.task_id}); found != thread->writes.end())
      write.native_result = found->second;
}

void NativeCheckpointMemo::forget_writes(const std::string& thread_id, const std::string& parent_id) {
  std::lock_guard lock(mu_);
  // A plain find, not touch, so clearing writes leaves the thread's age unchanged.
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return;
  auto& writes = it->second.writes;
  // All keys whose first part is parent_id lie in this range. For parent "a", ("a","t1") sorts
  // after ("a","") and before ("a\0",""), the next possible string after "a".
  writes.erase(writes.lower_bound({parent_id, std::string()}), writes.lower_bound({parent_id + '\0', std::string()}));
}

void NativeCheckpointMemo::forget_thread(const std::string& thread_id) {
  const std::string children = child_thread_prefix(thread_id);
  std::lock_guard lock(mu_);
  for (auto it = threads_.begin(); it != threads_.end();) {
    // The next iterator is taken first because drop erases it.
    auto next = std::next(it);
    if (it->first == thread_id || is_child_thread(it->first, children)) drop(it);
    it = next;
  }
}

std::size_t NativeCheckpointMemo::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

}  // namespace tarnel::graph
