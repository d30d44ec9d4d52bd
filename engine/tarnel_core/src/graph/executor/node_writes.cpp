#include "node_writes.hpp"

#include <set>
#include <string>

#include "tarnel/graph/run.hpp"

namespace tarnel::graph::exec {

namespace {

// An update_state edit without `as_node`, or a resume's claim of one (the
// claim keeps its phase and node).
bool plain_edit(const Checkpoint& cp) {
  return cp.interrupt_phase == CheckpointPhase::Updated && cp.current_node.empty();
}

}  // namespace

std::optional<json> kept_node_writes(CheckpointStore* store, const Checkpoint& cp) {
  const Checkpoint* at = &cp;
  std::optional<Checkpoint> earlier;
  std::set<std::string> seen;  // a corrupt file's loop of parents ends the walk
  for (;;) {
    if (at->metadata.is_object())
      if (auto kept = at->metadata.find(kNodeWritesKey); kept != at->metadata.end()) return *kept;
    if (!store || !plain_edit(*at) || at->parent_id.empty() || !seen.insert(at->id).second ||
        subgraph_family(at->thread_id, at->metadata).empty())
      return std::nullopt;
    const std::string parent = at->parent_id;
    earlier = store->load_by_id(parent);
    if (!earlier || earlier->thread_id != cp.thread_id) return std::nullopt;
    at = &*earlier;
  }
}

}  // namespace tarnel::graph::exec
