// A fork's own copies of its source's subgraph children (fork_children.hpp).

#include "fork_children.hpp"

#include <limits>
#include <stdexcept>
#include <string_view>

#include "claim.hpp"
#include "tarnel/checkpoint/stored_count.hpp"
#include "tarnel/graph/run.hpp"

namespace tarnel::graph::exec {

namespace {

// The thread a child record names when it is not one of `own`'s children
// (a child thread prefix), else null.
const std::string* other_thread(const json& record, const std::string& own) {
  if (!record.is_object()) return nullptr;
  auto thread = record.find("thread");
  auto at = record.find("checkpoint");
  if (thread == record.end() || !thread->is_string() || at == record.end() || !at->is_string()) return nullptr;
  const std::string& id = thread->get_ref<const std::string&>();
  return is_child_thread(id, own) ? nullptr : &id;
}

// The last part of the child thread `thread` of node `node`: "<node>", or
// "<node>#<i>" for a task a Send made; "" when it is neither.
std::string child_part(const std::string& thread, const std::string& node) {
  const auto at = thread.rfind("::" + node);
  if (at == std::string::npos) return {};
  std::string_view part(thread);
  part.remove_prefix(at + 2);
  if (part.size() == node.size()) return std::string(part);
  if (part[node.size()] != '#' || part.size() == node.size() + 1) return {};
  for (char c : part.substr(node.size() + 1))
    if (c < '0' || c > '9') return {};
  return std::string(part);
}

// A recorded checkpoint goes only with its thread.
[[noreturn]] void refuse_gone(const std::string& who, const std::string& thread, const std::string& id,
                              const std::string& refused) {
  throw std::runtime_error(who + " goes on from checkpoint '" + id + "' of thread '" + thread +
                           "', which was deleted (delete_thread) with its thread: " + refused);
}

struct Copying {
  CheckpointStore& store;
  const std::string& family;
  const std::string& who;
  const std::string& refused;
  bool continue_own;
  std::vector<ChildCopy> out;

  void children_of(Checkpoint& cp) {
    if (!cp.metadata.is_object()) return;
    auto children = cp.metadata.find(kChildrenKey);
    if (children == cp.metadata.end() || !children->is_array()) return;
    const std::string own = child_thread_prefix(cp.thread_id);
    for (json& record : *children) {
      const std::string* from = other_thread(record, own);
      if (!from) continue;
      const auto index = stored_count(record, "index", std::numeric_limits<std::uint64_t>::max());
      if (index >= cp.next_nodes.size()) continue;
      const std::string part = child_part(*from, cp.next_nodes[index]);
      if (part.empty()) continue;
      const std::string thread = own + part;
      std::string at = continue_own ? newest(thread) : std::string();
      if (at.empty()) at = copy(*from, record.at("checkpoint").get<std::string>(), thread);
      record["thread"] = thread;
      record["checkpoint"] = std::move(at);
    }
  }

  std::string newest(const std::string& thread) {
    if (auto id = store.latest_id(thread)) return *id;
    const auto cp = store.load_latest(thread);
    return cp ? cp->id : std::string();
  }

  // Copies checkpoint `id` of `from` into `thread`; returns the copy's id.
  std::string copy(const std::string& from, const std::string& id, const std::string& thread) {
    std::optional<Checkpoint> child = store.load_by_id(id);
    if (!child) refuse_gone(who, from, id, refused);
    std::vector<PendingWrite> writes = store.get_writes(child->thread_id, claimed_checkpoint_id(*child));
    // A delete that came between the two reads took the writes with it.
    if (writes.empty() && !store.load_metadata(id)) refuse_gone(who, from, id, refused);
    ChildCopy made{fork_copy(std::move(*child), thread), std::move(writes)};
    made.checkpoint.metadata[kSubgraphOfKey] = family;
    for (PendingWrite& pw : made.writes) pw.task_id = pending_task_id(made.checkpoint.id, pw.task_path);
    children_of(made.checkpoint);  // the children it records in turn, saved before it
    std::string made_id = made.checkpoint.id;
    out.push_back(std::move(made));
    return made_id;
  }
};

}  // namespace

bool records_other_threads(const Checkpoint& cp) {
  if (!cp.metadata.is_object()) return false;
  auto children = cp.metadata.find(kChildrenKey);
  if (children == cp.metadata.end() || !children->is_array()) return false;
  const std::string own = child_thread_prefix(cp.thread_id);
  for (const json& record : *children)
    if (other_thread(record, own)) return true;
  return false;
}

std::vector<ChildCopy> copy_children(CheckpointStore& store, Checkpoint& cp, const std::string& family,
                                     const std::string& who, const std::string& refused, bool continue_own) {
  Copying copying{store, family, who, refused, continue_own, {}};
  copying.children_of(cp);
  return std::move(copying.out);
}

void save_copies(CheckpointStore& store, const std::vector<ChildCopy>& copies) {
  for (const ChildCopy& c : copies) {
    const std::string& thread = c.checkpoint.thread_id;
    for (const PendingWrite& pw : c.writes) store.put_writes(thread, c.checkpoint.id, pw);
    if (const auto latest = store.latest_id(thread))
      store.save_if_latest(c.checkpoint, *latest);
    else
      store.save(c.checkpoint);
  }
}

}  // namespace tarnel::graph::exec
