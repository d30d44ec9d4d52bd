#include "node_writes.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "tarnel/graph/run.hpp"

namespace tarnel::graph::exec {

namespace {

// An update_state edit without `as_node`, or a resume's claim of one (the
// claim keeps its phase and node).
bool plain_edit(const Checkpoint& cp) {
  return cp.interrupt_phase == CheckpointPhase::Updated && cp.current_node.empty();
}

// Whether `thread` may be a Send's child thread, whose id ends "#<i>"
// ("<t>::<node>#<i>"): only those keep the record, so no other thread's
// resume reads an older checkpoint for it.
bool send_child_id(std::string_view thread) {
  const auto hash = thread.rfind('#');
  if (hash == std::string_view::npos || hash + 1 == thread.size()) return false;
  return std::all_of(thread.begin() + hash + 1, thread.end(), [](char c) { return c >= '0' && c <= '9'; });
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
        !send_child_id(at->thread_id) || subgraph_family(at->thread_id, at->metadata).empty())
      return std::nullopt;
    const std::string parent = at->parent_id;
    earlier = store->load_by_id(parent);
    if (!earlier || earlier->thread_id != cp.thread_id) return std::nullopt;
    at = &*earlier;
  }
}

}  // namespace tarnel::graph::exec
