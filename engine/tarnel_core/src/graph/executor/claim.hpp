// Claims: a resume of a thread's newest checkpoint first saves a copy of it
// (metadata.source "resume", metadata.claim) conditional on that checkpoint
// still being the newest, before any task runs, and takes the thread's hold
// with that save (thread_hold.hpp). Of two resumes of one stopped
// checkpoint, in any processes, one saves its claim and the other fails
// with the store's CheckpointConflict or ThreadHeld, having run nothing.
//
// A resume that finds a claim as the newest checkpoint is refused while its
// run holds the thread, and continues it as recovery once the hold is gone:
// the run ended without saving anything after it, or its holder died.
#pragma once

#include <string>

#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph::exec {

// The id of the stopped checkpoint whose question `cp` carries: what a
// claim claims, else the checkpoint's own id. Its pending writes are the
// stopped step's finished results.
const std::string& claimed_checkpoint_id(const Checkpoint& cp);

// The claim a resume of `cp` saves on top of `newest` (cp itself, or an
// earlier claim of the same checkpoint), made by `holder`. It keeps `cp`'s
// state and metadata, so a later resume continues it as it would `cp`.
Checkpoint claim_copy(const Checkpoint& cp, const std::string& newest, const std::string& run_id,
                      const std::string& holder);

// Whether a resume value may be given to `cp`: the run stopped there on
// purpose (an interrupt before, inside or after a node, its step limit) or an
// update_state edit was made. A checkpoint a run went on from and then
// failed, was cancelled or died, or a safe point, takes none.
bool asks_question(const Checkpoint& cp);

}  // namespace tarnel::graph::exec
