// Checkpoint persistence: the store interface and the in-memory store.
//
// Every operation is synchronous and finishes on the calling thread: stores
// are called with the interpreter lock held (state queries, updates, fork)
// as well as from engine threads, so an operation never waits for another
// thread that may need that lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarnel/checkpoint/checkpoint.hpp"

namespace tarnel::graph {

// A conditional save found that another writer had advanced the thread
// since the saver last read it. Nothing was saved; the thread's newest
// checkpoint is intact and a run can be resumed from it.
class CheckpointConflict : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ThreadHold;  // thread_hold.hpp

class CheckpointStore {
 public:
  CheckpointStore() = default;
  virtual ~CheckpointStore();
  CheckpointStore(const CheckpointStore&) = delete;
  CheckpointStore& operator=(const CheckpointStore&) = delete;

  // Inserts the checkpoint, or replaces the one with the same id (saves are
  // idempotent; a replaced checkpoint keeps its place in the history). An id
  // that belongs to another thread is refused. The base refuses every save.
  virtual void save(const Checkpoint& checkpoint);
  // The newest checkpoint of the thread by insertion.
  virtual std::optional<Checkpoint> load_latest(const std::string& thread_id);
  virtual std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id);
  // Newest first by insertion, at most `limit`; limit <= 0 gives nothing.
  virtual std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit);
  // Drops the thread's checkpoints and pending writes, and those of its
  // subgraph children's threads (deleted_with) in the engine's stores.
  virtual void delete_thread(const std::string& thread_id);

  // The id of the thread's newest checkpoint ("" when it has none), or
  // nothing when the store cannot tell without loading it (the base, and so
  // stores written in Python).
  virtual std::optional<std::string> latest_id(const std::string& thread_id);
  // The metadata of the checkpoint with this id, or nothing when there is
  // none: what a run reads of a thread's newest checkpoint to learn its
  // family (subgraph_family), without the channel values. The base loads
  // the whole checkpoint (load_by_id), as a store written in Python must.
  virtual std::optional<json> load_metadata(const std::string& checkpoint_id);
  // Saves only while the thread's newest checkpoint is `expected_latest`
  // ("" = the thread has none) or is this checkpoint itself (a repeated
  // save); otherwise throws CheckpointConflict and keeps nothing. The engine's
  // stores check and save in one step, holding no lock between saves. The
  // base saves unconditionally: a store written in Python has no atomic form.
  virtual void save_if_latest(const Checkpoint& checkpoint, const std::string& expected_latest);

  // Holds (thread_hold.hpp). save_holding saves as save_if_latest for the
  // writer holding the thread with `hold`: while another live writer holds
  // it, the save is refused with ThreadHeld and keeps nothing; otherwise it
  // takes or keeps the hold (drops it, when hold.release, in the same step).
  // take_hold takes it without saving; drop_hold lets go of it if `hold`
  // still has it. The base keeps holds in this process only (the in-memory
  // store, stores written in Python): writers of other processes are not
  // kept apart.
  virtual void save_holding(const Checkpoint& checkpoint, const std::string& expected_latest,
                            const ThreadHold& hold);
  virtual void take_hold(const std::string& thread_id, const ThreadHold& hold);
  virtual void drop_hold(const std::string& thread_id, const ThreadHold& hold);

  // Inserts or replaces the write with the same task id.
  virtual void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                          const PendingWrite& write);
  // In insertion order.
  virtual std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                               const std::string& parent_checkpoint_id);
  virtual void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id);

  // Whether the thread carries persisted managed-budget obligations. Stores
  // without managed-budget support have none.
  virtual bool requires_managed_budget(const std::string& thread_id);
  // True when loaded checkpoints and writes always carry their engine-side
  // data; durable stores give it back in the saving process only.
  virtual bool retains_native_checkpoint() const;
  // True when an awaitable run hands this store's work to a store thread,
  // so that its waits hold that run alone (the durable stores). False for a
  // store the run calls in place, on the thread that drives it: one that
  // never waits (it keeps everything in process memory), and one written in
  // Python, whose calls from awaitable runs thus never overlap.
  virtual bool on_store_threads() const;
  // True when save reads Checkpoint::shared_values, so the engine need not
  // make the JSON form of the values for it. Stores written in Python read
  // channel_values.
  virtual bool takes_shared_values() const;
};

// Refuses what no store may keep: an empty id or thread id, a thread id
// check_thread_id refuses, a record layout newer than this engine's, or a
// JSON document (a channel value, the versions, the metadata) nested deeper
// than support::kMaxStoredJsonDepth. Throws std::invalid_argument.
void check_checkpoint_for_save(const Checkpoint& checkpoint);
// The same for a pending write: an empty task id or a document nested too
// deep.
void check_pending_write_for_save(const PendingWrite& write);

// Refuses a thread id that is not valid UTF-8 or holds a NUL byte
// (std::invalid_argument): a node could not read it back as text, and not
// every store can keep it. Runs, state operations and every store call
// check it before anything is saved.
void check_thread_id(const std::string& thread_id);

// The threads of a thread's subgraph children, and theirs in turn, begin
// with "<thread>::" ("<thread>::<node>", "<thread>::<node>#<i>"): they live
// and are deleted with it.
std::string child_thread_prefix(const std::string& thread_id);
bool is_child_thread(std::string_view thread_id, std::string_view prefix);

// What makes a thread a subgraph's child thread is not its id (a user may
// choose "acme::a" for a thread of its own) but the engine having written
// it for a subgraph run: every checkpoint it writes there carries this
// metadata member, naming the first thread of the family, whose runs' hold
// the child is written under (the parent's thread, or that thread's own
// family's first thread when the parent is a child itself).
inline constexpr const char* kSubgraphOfKey = "subgraph_of";
// The family's first thread that `metadata`, of a checkpoint of
// `thread_id`, records; "" for a thread of its own: no record, or one that
// names no thread whose children's prefix `thread_id` begins with (a copy a
// user forked elsewhere).
std::string subgraph_family(const std::string& thread_id, const json& metadata);
// Whether delete_thread(`deleted`) deletes `thread_id`, whose newest
// checkpoint carries `metadata`: the thread itself, and the child threads
// its subgraph runs (and those of its family above it) wrote under its
// children's prefix. A thread of its own under that prefix stays.
bool deleted_with(const std::string& deleted, const std::string& thread_id, const json& metadata);

// Throws CheckpointConflict for a save expecting `expected_latest` on a
// thread whose newest checkpoint is `latest`.
[[noreturn]] void throw_checkpoint_conflict(const std::string& thread_id, const std::string& latest,
                                            const std::string& expected_latest);

// The copy a fork of `source_thread_id` into `new_thread_id` saves: the
// given checkpoint (the newest when `checkpoint_id` is empty) under a new id,
// as fork_copy makes it; nothing is saved. Refuses a target thread that
// already has checkpoints, a missing source and a checkpoint of another
// thread.
Checkpoint fork_checkpoint(CheckpointStore& store, const std::string& source_thread_id,
                           const std::string& new_thread_id, const std::string& checkpoint_id);
// Saves fork_checkpoint's copy onto the empty `new_thread_id`; returns its
// id. The copy alone: GraphEngine::fork copies the subgraph children it
// records too.
std::string fork_thread(CheckpointStore& store, const std::string& source_thread_id,
                        const std::string& new_thread_id, const std::string& checkpoint_id);
// The copy a fork saves: `source` under a new id in `thread_id`, with
// parent_id = the source id and metadata.source = "fork". A fork of a
// resume's claim is no claim: the copy drops kClaimKey; nor is a copy a
// subgraph's child thread unless its writer says so: it drops kSubgraphOfKey.
Checkpoint fork_copy(Checkpoint source, const std::string& thread_id);

// The metadata member of the checkpoint a resume saves to claim the stopped
// checkpoint it continues (graph-runs.md): {"of": the stopped checkpoint's
// id, "by"?: the process whose run holds it}. A claim without "by" was
// released by its run.
inline constexpr const char* kClaimKey = "claim";

// Keeps everything in process memory, engine-side data included. Channel
// values equal to the thread's previous checkpoint are shared, not copied.
class InMemoryCheckpointStore : public CheckpointStore {
 public:
  InMemoryCheckpointStore();
  ~InMemoryCheckpointStore() override;

  void save(const Checkpoint& checkpoint) override;
  std::optional<Checkpoint> load_latest(const std::string& thread_id) override;
  std::optional<Checkpoint> load_by_id(const std::string& checkpoint_id) override;
  std::vector<Checkpoint> list(const std::string& thread_id, std::int32_t limit) override;
  void delete_thread(const std::string& thread_id) override;
  std::optional<std::string> latest_id(const std::string& thread_id) override;
  std::optional<json> load_metadata(const std::string& checkpoint_id) override;
  void save_if_latest(const Checkpoint& checkpoint, const std::string& expected_latest) override;
  void put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                  const PendingWrite& write) override;
  std::vector<PendingWrite> get_writes(const std::string& thread_id,
                                       const std::string& parent_checkpoint_id) override;
  void clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) override;
  bool retains_native_checkpoint() const override;
  bool takes_shared_values() const override;
  bool on_store_threads() const override;

  // Distinct channel-value blobs currently held.
  std::size_t blob_count() const;

 private:
  struct State;
  mutable std::mutex mu_;
  std::unique_ptr<State> state_;
};

}  // namespace tarnel::graph
