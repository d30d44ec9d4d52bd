/*
 * Keeps each thread's native checkpoint data (typed capture and native state) and its pending
 * writes' native results in memory, so that records loaded back from a checkpoint store can get
 * them again by id. keep and keep_write add entries and then trim the total to the budget; restore
 * and restore_writes copy the held shared pointers back into loaded records; forget_writes and
 * forget_thread drop entries. The size is what MemoLedger counts as reached, plus a fixed overhead
 * per entry. Trimming evicts superseded checkpoints oldest first, then whole threads, least
 * recently touched first. Every call that reads or changes the memo does so under mu_, which also
 * guards the ledger.
 */
#include "tarnel/checkpoint/native_checkpoint_memo.hpp"

#include "memo_ledger.hpp"
#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph {

namespace {

// An entry's own share of the memo beside what it holds: its keys and the
// nodes of the maps and lists that index it.
constexpr std::size_t kEntryBytes = 192;

// Both keys are counted twice. For example, a checkpoint whose id has 36 characters is charged 192
// + 2 * (36 + 36) = 336 bytes; a write keyed by a 36-character parent and a 10-character task is
// charged 192 + 2 * 46 = 284.
std::size_t entry_bytes(const std::string& a, const std::string& b) { return kEntryBytes + 2 * (a.size() + b.size()); }

}  // namespace

// With a budget of 0, keep and keep_write never create a thread, so nothing is ever held.
NativeCheckpointMemo::NativeCheckpointMemo(std::size_t budget_bytes)
    : budget_(budget_bytes), ledger_(std::make_unique<MemoLedger>()) {}

NativeCheckpointMemo::~NativeCheckpointMemo() = default;

// ages_ runs from the most recently touched thread to the least, and each thread stores its own
// position in it. A hit moves that position to the front without invalidating it. A miss adds a
// new thread only when create is set; otherwise it returns end().
NativeCheckpointMemo::Threads::iterator NativeCheckpointMemo::touch(const std::string& thread_id, bool create) {
  auto it = threads_.find(thread_id);
  if (it != threads_.end()) {
    ages_.splice(ages_.begin(), ages_, it->second.age);
    return it;
  }
  if (!create) return threads_.end();
  ages_.push_front(thread_id);
  it = threads_.try_emplace(thread_id).first;
  it->second.age = ages_.begin();
  return it;
}

// The entry's ledger hold, overhead and place in old_ all go together, so old_ never names an
// erased checkpoint.
void NativeCheckpointMemo::erase_checkpoint(Thread& thread, std::unordered_map<std::string, Entry>::iterator entry) {
  ledger_->release(entry->second.native.typed_capture.get());
  entry_bytes_ -= entry_bytes(entry->first, entry->first);
  if (entry->second.old) old_.erase(*entry->second.old);
  if (thread.newest == entry->first) thread.newest.clear();
  thread.checkpoints.erase(entry);
}

void NativeCheckpointMemo::erase_write(Thread& thread,
                                       std::map<WriteKey, std::shared_ptr<const NodeResult>>::iterator write) {
  ledger_->release(write->second.get());
  entry_bytes_ -= entry_bytes(write->first.first, write->first.second);
  thread.writes.erase(write);
}

// writes is ordered by (parent, task), and an empty task id sorts first, so lower_bound lands on
// the parent's first write. Advancing with w++ before erasing keeps the loop's iterator valid.
void NativeCheckpointMemo::erase_writes_under(Thread& thread, const std::string& parent_id) {
  auto& writes = thread.writes;
  for (auto w = writes.lower_bound({parent_id, std::string()}); w != writes.end() && w->first.first == parent_id;)
    erase_write(thread, w++);
}

// Erasing entry by entry releases each ledger hold and removes each old_ link before the thread
// itself goes.
void NativeCheckpointMemo::drop(Threads::iterator it) {
  Thread& thread = it->second;
  while (!thread.checkpoints.empty()) erase_checkpoint(thread, thread.checkpoints.begin());
  while (!thread.writes.empty()) erase_write(thread, thread.writes.begin());
  ages_.erase(thread.age);
  threads_.erase(it);
}

void NativeCheckpointMemo::trim() {
  // old_ lists superseded checkpoints in the order they were superseded, so its front is evicted
  // first, together with the writes under it. Only when no superseded checkpoint is left does the
  // least recently touched thread go as a whole.
  while (ledger_->bytes() + entry_bytes_ > budget_ && !threads_.empty()) {
    if (old_.empty()) {
      drop(threads_.find(ages_.back()));
      continue;
    }
    auto [thread_id, checkpoint_id] = old_.front();
    auto it = threads_.find(thread_id);
    Thread& thread = it->second;
    erase_checkpoint(thread, thread.checkpoints.find(checkpoint_id));
    erase_writes_under(thread, checkpoint_id);
    if (thread.checkpoints.empty() && thread.writes.empty()) drop(it);
  }
}

void NativeCheckpointMemo::keep(const Checkpoint& checkpoint) {
  // A checkpoint without native data never creates a thread. If its thread already exists, it
  // still replaces any entry with the same id, which removes the memo's native data for that id.
  const bool carries = checkpoint.typed_capture || checkpoint.native_state;
  std::lock_guard lock(mu_);
  auto it = touch(checkpoint.thread_id, carries && budget_ > 0);
  if (it == threads_.end()) return;
  Thread& thread = it->second;
  if (auto found = thread.checkpoints.find(checkpoint.id); found != thread.checkpoints.end())
    erase_checkpoint(thread, found);
  if (carries) {
    // The thread's current newest becomes superseded and is queued at the back of old_; the
    // checkpoint being kept becomes the new newest.
    if (auto newest = thread.checkpoints.find(thread.newest); newest != thread.checkpoints.end())
      newest->second.old = old_.insert(old_.end(), {checkpoint.thread_id, thread.newest});
    thread.checkpoints[checkpoint.id] = Entry{Native{checkpoint.typed_capture, checkpoint.native_state}, {}};
    thread.newest = checkpoint.id;
    ledger_->hold(checkpoint.typed_capture.get());
    entry_bytes_ += entry_bytes(checkpoint.id, checkpoint.id);
  }
  trim();
}

// Touching the thread refreshes its age even when the checkpoint isn't held; a miss leaves the
// checkpoint as it is.
void NativeCheckpointMemo::restore(Checkpoint& checkpoint) {
  std::lock_guard lock(mu_);
  auto it = touch(checkpoint.thread_id, false);
  if (it == threads_.end()) return;
  auto found = it->second.checkpoints.find(checkpoint.id);
  if (found == it->second.checkpoints.end()) return;
  checkpoint.typed_capture = found->second.native.typed_capture;
  checkpoint.native_state = found->second.native.native_state;
}

void NativeCheckpointMemo::restore(std::vector<Checkpoint>& checkpoints) {
  for (auto& checkpoint : checkpoints) restore(checkpoint);
}

void NativeCheckpointMemo::keep_write(const std::string& thread_id, const std::string& parent_id,
                                      const PendingWrite& write) {
  std::lock_guard lock(mu_);
  // Same rules as keep: a write without a native result creates nothing and only replaces any
  // earlier write with the same key.
  auto it = touch(thread_id, write.native_result && budget_ > 0);
  if (it == threads_.end()) return;
  Thread& thread = it->second;
  WriteKey key{parent_id, write.task_id};
  if (auto found = thread.writes.find(key); found != thread.writes.end()) erase_write(thread, found);
  if (write.native_result) {
    ledger_->hold(write.native_result.get());
    entry_bytes_ += entry_bytes(key.first, key.second);
    thread.writes.emplace(std::move(key), write.native_result);
  }
  trim();
}

void NativeCheckpointMemo::restore_writes(const std::string& thread_id, const std::string& parent_id,
                                          std::vector<PendingWrite>& writes) {
  std::lock_guard lock(mu_);
  auto it = touch(thread_id, false);
  if (it == threads_.end()) return;
  const auto& held = it->second.writes;
  for (auto& write : writes)
    if (auto found = held.find({parent_id, write.task_id}); found != held.end()) write.native_result = found->second;
}

// Uses find rather than touch, so forgetting does not refresh the thread's age.
void NativeCheckpointMemo::forget_writes(const std::string& thread_id, const std::string& parent_id) {
  std::lock_guard lock(mu_);
  auto it = threads_.find(thread_id);
  if (it == threads_.end()) return;
  erase_writes_under(it->second, parent_id);
}

void NativeCheckpointMemo::forget_thread(const std::string& thread_id) {
  std::lock_guard lock(mu_);
  if (auto it = threads_.find(thread_id); it != threads_.end()) drop(it);
}

std::size_t NativeCheckpointMemo::thread_count() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

// The same total that trim holds to the budget.
std::size_t NativeCheckpointMemo::held_bytes() const {
  std::lock_guard lock(mu_);
  return ledger_->bytes() + entry_bytes_;
}

}  // namespace tarnel::graph
