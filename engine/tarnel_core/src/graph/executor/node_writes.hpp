// What a Send's child thread keeps of its nodes' writes for its parent
// (kNodeWritesKey), read whichever engine wrote the checkpoint.
#pragma once

#include <optional>

#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph::exec {

// The record `cp` keeps, or none. An edit made without `as_node` writes
// nothing of the nodes', but an engine of an earlier release may have
// dropped the record from it, and edits and claims made over such an edit
// carry none on: for a Send's child thread, the record is then the one of
// the checkpoint those edits were made over, read from `store` (one load
// per edit). None with no store, for any other thread, and when that
// checkpoint keeps none either.
std::optional<json> kept_node_writes(CheckpointStore* store, const Checkpoint& cp);

}  // namespace tarnel::graph::exec
