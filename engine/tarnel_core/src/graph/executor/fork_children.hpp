// A fork stands on its own: the checkpoint it copies keeps, for each
// subgraph child its stopped step records, where that child stood on the
// source's child thread. The fork copies each such child checkpoint (with its
// pending writes, and the children it records in turn, at every depth) into
// its own child threads and points its records at the copies, so that no run
// of the fork reads or holds a thread of its source.
#pragma once

#include <string>
#include <vector>

#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph::exec {

// One child checkpoint copied into the fork's thread, with its pending writes.
struct ChildCopy {
  Checkpoint checkpoint;
  std::vector<PendingWrite> writes;
};

// Whether `cp` records a child on a thread that is not one of its own
// thread's children: a fork made by an earlier release keeps the records of
// the thread it was copied from.
bool records_other_threads(const Checkpoint& cp);

// Reads the child checkpoints `cp`'s records name on threads other than its
// own thread's children, and their recorded children in turn, and rewrites
// the records to name copies of them on `cp.thread_id`'s child threads (in
// `family`, kSubgraphOfKey). With `continue_own`, a child thread of `cp`'s
// that already has checkpoints (an earlier resume of the fork copied the
// child there and may have gone on) is continued where it stands instead.
// Returns the copies to save, deepest first; nothing is written. A recorded
// checkpoint that is gone went with its thread's delete_thread: refused with
// std::runtime_error "<who> goes on from checkpoint '<id>' of thread '<t>',
// which was deleted (delete_thread) with its thread: <refused>".
std::vector<ChildCopy> copy_children(CheckpointStore& store, Checkpoint& cp, const std::string& family,
                                     const std::string& who, const std::string& refused, bool continue_own);

// Saves the copies copy_children returned, each on top of its thread's
// newest checkpoint as read just before.
void save_copies(CheckpointStore& store, const std::vector<ChildCopy>& copies);

}  // namespace tarnel::graph::exec
