// Claims: a resume of a thread's newest checkpoint first saves a copy of it
// (metadata.source "resume", metadata.claim) conditional on that checkpoint
// still being the newest, before any task runs. Of two resumes of one
// stopped checkpoint, in any processes, one saves its claim and the other
// fails with the store's CheckpointConflict, having run nothing.
//
// A claim names the process whose run holds it. A resume that finds a claim
// as the newest checkpoint is refused while that run goes on, and continues
// it as recovery when the run has ended: its process is gone, or the run
// released the claim (it ended without saving anything after it). A process
// can tell that only of processes on its own machine; a claim held by a
// process elsewhere never blocks a resume.
#pragma once

#include <string>

#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph::exec {

// The id of the stopped checkpoint whose question `cp` carries: what a
// claim claims, else the checkpoint's own id. Its pending writes are the
// stopped step's finished results.
const std::string& claimed_checkpoint_id(const Checkpoint& cp);

// Whether `cp` is a claim whose run still goes on.
bool claim_held(const Checkpoint& cp);

// The claim a resume of `cp` saves on top of `newest` (cp itself, or an
// earlier claim of the same checkpoint), held by this process. It keeps
// `cp`'s state and metadata, so a later resume continues it as it would `cp`.
Checkpoint claim_copy(const Checkpoint& cp, const std::string& newest, const std::string& run_id);

// The process's record of the claims its runs hold: a claim is held from
// before its save until its run ends.
void hold_claim(const std::string& claim_id);
void drop_claim(const std::string& claim_id) noexcept;

// A released claim: what a run that ended without superseding its claim
// saves in its place.
void release(Checkpoint& claim);

}  // namespace tarnel::graph::exec
