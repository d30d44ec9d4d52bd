/*
 * Defines the base CheckpointStore behaviour, the checks and fork helpers shared by all stores,
 * and the in-memory store. The base refuses writes and finds nothing. For stores without holds of
 * their own, it keeps thread holds in a process-wide map keyed by store and thread. Free functions
 * check checkpoints and pending writes before a store keeps them, relate child threads to a parent
 * through the "<thread>::" prefix, and build conflict errors. InMemoryCheckpointStore keeps each
 * thread's history in order under one mutex, shares unchanged channel values with the previous
 * checkpoint, and counts references per stored value.
 */
#include "tarnel/checkpoint/checkpoint_store.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tarnel/checkpoint/thread_hold.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::graph {

CheckpointStore::~CheckpointStore() = default;

// The base keeps nothing: writes are refused loudly (a silent no-op would
// lose a run's state), reads find nothing.
void CheckpointStore::save(const Checkpoint&) {
  throw std::runtime_error("this checkpoint store does not implement save");
}
// Base reads find nothing and delete does nothing, so a store that overrides only save still reads
// as empty.
std::optional<Checkpoint> CheckpointStore::load_latest(const std::string&) { return std::nullopt; }
std::optional<Checkpoint> CheckpointStore::load_by_id(const std::string&) { return std::nullopt; }
std::vector<Checkpoint> CheckpointStore::list(const std::string&, std::int32_t) { return {}; }
void CheckpointStore::delete_thread(const std::string&) {}
std::optional<std::string> CheckpointStore::latest_id(const std::string&) { return std::nullopt; }
// The base loads the whole checkpoint and keeps only its metadata; the in-memory store reads the
// metadata directly.
std::optional<json> CheckpointStore::load_metadata(const std::string& checkpoint_id) {
  std::optional<Checkpoint> cp = load_by_id(checkpoint_id);
  if (!cp) return std::nullopt;
  return std::move(cp->metadata);
}
// Without a conflict check of its own, the base ignores expected_latest and saves unconditionally.
void CheckpointStore::save_if_latest(const Checkpoint& checkpoint, const std::string&) { save(checkpoint); }

// A store that keeps no holds of its own (the in-memory store, stores
// written in Python) has them kept here, for this process: its writers in
// this process are kept apart, those of other processes are not. Holds end
// with the process, so they never lapse with time. No lock is held across
// the save, which may call into Python.
namespace {

struct LocalHolds {
  std::mutex mu;
  // Keyed by store address and thread id, so the same thread id on two stores is held separately.
  std::map<std::pair<const CheckpointStore*, std::string>, HeldBy> held;
};

LocalHolds& local_holds() {
  static LocalHolds* holds = new LocalHolds;  // holds may end during exit
  return *holds;
}

// Takes or keeps the hold; true when it was taken now.
bool take_local(const CheckpointStore* store, const std::string& thread_id, const ThreadHold& hold) {
  LocalHolds& h = local_holds();
  std::lock_guard lock(h.mu);
  auto [it, fresh] = h.held.try_emplace(std::make_pair(store, thread_id));
  if (!fresh) {
    if (it->second.token == hold.token) return false;
    check_hold(thread_id, it->second, hold, std::chrono::milliseconds(0));
  }
  it->second = HeldBy{hold.token, hold.holder, hold.run_id, 1};
  return true;
}

// delete_thread of a store whose holds are kept here: refused
// (check_delete) while a live writer of this process holds one of the
// `doomed` threads on `store`; else forgets the holds of writers gone. The
// caller holds `h.mu` from before it read which threads are doomed until it
// erased them, so none takes a hold meanwhile.
void forget_doomed_holds(LocalHolds& h, const CheckpointStore* store, const std::vector<std::string>& doomed) {
  using Held = decltype(h.held)::iterator;
  // Iterators are collected first and erased only after check_delete passes, so a refused delete
  // leaves every hold in place.
  std::vector<Held> found;
  std::vector<std::pair<std::string, HeldBy>> holds;
  for (const std::string& t : doomed)
    if (auto it = h.held.find({store, t}); it != h.held.end()) {
      found.push_back(it);
      holds.emplace_back(t, it->second);
    }
  check_delete(holds, std::chrono::milliseconds(0));
  for (Held it : found) h.held.erase(it);
}

// Removes the hold only while this token still owns it, so a stale release cannot drop another
// writer's hold.
void drop_local(const CheckpointStore* store, const std::string& thread_id, const std::string& token) {
  LocalHolds& h = local_holds();
  std::lock_guard lock(h.mu);
  auto it = h.held.find({store, thread_id});
  if (it != h.held.end() && it->second.token == token) h.held.erase(it);
}

}  // namespace

// Takes the hold before saving. If the save throws, a hold taken by this call is dropped, but one
// already held under this token is kept. After a successful save the hold is dropped only when
// hold.release is set.
void CheckpointStore::save_holding(const Checkpoint& checkpoint, const std::string& expected_latest,
                                   const ThreadHold& hold) {
  const bool taken = take_local(this, checkpoint.thread_id, hold);
  try {
    save_if_latest(checkpoint, expected_latest);
  } catch (...) {
    if (taken) drop_local(this, checkpoint.thread_id, hold.token);
    throw;
  }
  if (hold.release) drop_local(this, checkpoint.thread_id, hold.token);
}

void CheckpointStore::take_hold(const std::string& thread_id, const ThreadHold& hold) {
  take_local(this, thread_id, hold);
}

void CheckpointStore::drop_hold(const std::string& thread_id, const ThreadHold& hold) {
  drop_local(this, thread_id, hold.token);
}
// Like save, a write is refused loudly rather than ignored.
void CheckpointStore::put_writes(const std::string&, const std::string&, const PendingWrite&) {
  throw std::runtime_error("this checkpoint store does not implement put_writes");
}
std::vector<PendingWrite> CheckpointStore::get_writes(const std::string&, const std::string&) { return {}; }
void CheckpointStore::clear_writes(const std::string&, const std::string&) {}
bool CheckpointStore::requires_managed_budget(const std::string&) { return false; }
// Capability defaults for a store that keeps nothing. InMemoryCheckpointStore overrides these
// three.
bool CheckpointStore::on_store_threads() const { return true; }
bool CheckpointStore::retains_native_checkpoint() const { return false; }
bool CheckpointStore::takes_shared_values() const { return false; }

namespace {

// Durable stores keep each of these documents as one text and read it back
// with this same bound; the in-memory store refuses the same documents.
[[noreturn]] void refuse_depth(const std::string& what) {
  throw std::invalid_argument(what + " nests deeper than " + std::to_string(support::kMaxStoredJsonDepth) +
                              " levels, more than a checkpoint store keeps");
}

// Any depth json_depth reports above the limit is refused.
void check_depth(const json& document, const std::string& what) {
  constexpr std::size_t limit = support::kMaxStoredJsonDepth;
  if (support::json_depth(document, limit) > limit) refuse_depth(what);
}

}  // namespace

// Shared values report their own depth without building JSON. Object values are checked per
// channel so the error names the channel, and any other values are checked as one document.
void check_checkpoint_for_save(const Checkpoint& cp) {
  if (cp.id.empty()) throw std::invalid_argument("checkpoint id is empty");
  if (cp.thread_id.empty()) throw std::invalid_argument("checkpoint thread_id is empty");
  check_thread_id(cp.thread_id);
  if (cp.schema_version > kCheckpointSchemaVersion)
    throw std::invalid_argument("checkpoint schema_version " + std::to_string(cp.schema_version) +
                                " is newer than this engine supports (" +
                                std::to_string(kCheckpointSchemaVersion) + ")");
  const std::string of = " of checkpoint '" + cp.id + "'";
  if (cp.shared_values) {
    for (const auto& c : *cp.shared_values)
      if (c.value.depth() > support::kMaxStoredJsonDepth) refuse_depth("channel '" + c.name + "'" + of);
  } else if (cp.channel_values.is_object()) {
    for (auto it = cp.channel_values.begin(); it != cp.channel_values.end(); ++it)
      check_depth(it.value(), "channel '" + it.key() + "'" + of);
  } else {
    check_depth(cp.channel_values, "the channel values" + of);
  }
  check_depth(cp.channel_versions, "the channel versions" + of);
  check_depth(cp.metadata, "the metadata" + of);
}

// Only task_id must be non-empty. The three JSON documents are checked for depth alone.
void check_pending_write_for_save(const PendingWrite& w) {
  if (w.task_id.empty()) throw std::invalid_argument("pending write: task_id is empty");
  const std::string of = " of pending write '" + w.task_id + "'";
  check_depth(w.writes, "the writes" + of);
  check_depth(w.command, "the command" + of);
  check_depth(w.sends, "the sends" + of);
}

// The empty id passes here; callers that need a non-empty id refuse it themselves.
void check_thread_id(const std::string& thread_id) {
  if (!support::valid_utf8(thread_id)) throw std::invalid_argument("thread id is not valid UTF-8");
  if (thread_id.find('\0') != std::string::npos) throw std::invalid_argument("thread id contains a NUL byte");
}

std::string child_thread_prefix(const std::string& thread_id) { return thread_id + "::"; }

// A plain prefix test. substr clamps, so an id shorter than the prefix compares unequal. Example:
// "a::b" lies under "a::", while "a" does not.
bool is_child_thread(std::string_view thread_id, std::string_view prefix) {
  return thread_id.substr(0, prefix.size()) == prefix;
}

// Returns the metadata's subgraph-of thread only when this thread id lies under that thread's
// children prefix. A missing, non-string, empty or unrelated value gives the empty string.
// Example: thread "p::c" with family "p" gives "p", and with family "q" gives "".
std::string subgraph_family(const std::string& thread_id, const json& metadata) {
  if (!metadata.is_object()) return {};
  auto it = metadata.find(kSubgraphOfKey);
  if (it == metadata.end() || !it->is_string()) return {};
  const std::string& family = it->get_ref<const std::string&>();
  return !family.empty() && is_child_thread(thread_id, child_thread_prefix(family)) ? family : std::string();
}

// A thread goes with `deleted` when it is that thread itself. It also goes when it is a child of
// `deleted` whose family is `deleted` or an ancestor of it. Example: deleting "p::c" takes
// "p::c::x" with family "p", but not "p::c::x" with no family.
bool deleted_with(const std::string& deleted, const std::string& thread_id, const json& metadata) {
  if (thread_id == deleted) return true;
  const std::string family = subgraph_family(thread_id, metadata);
  return !family.empty() && is_child_thread(thread_id, child_thread_prefix(deleted)) &&
         (family == deleted || is_child_thread(deleted, child_thread_prefix(family)));
}

void throw_checkpoint_conflict(const std::string& thread_id, const std::string& latest,
                               const std::string& expected_latest) {
  auto name = [](const std::string& id) { return id.empty() ? std::string("none") : "'" + id + "'"; };
  // Checkpoints go only with their thread: none left means a delete_thread.
  const bool deleted = latest.empty() && !expected_latest.empty();
  throw CheckpointConflict("another writer advanced thread '" + thread_id + "': its newest checkpoint is " +
                           name(latest) + (deleted ? " (the thread was deleted)" : "") + ", not " +
                           name(expected_latest) + " as this save expected; nothing was saved" +
                           (deleted ? ", and the thread stays deleted" : ", resume from the newest checkpoint"));
}

// Checks both ids, then refuses a target that already has checkpoints (found by listing one). It
// loads the given checkpoint, or the source's newest when the id is empty, checks that it belongs
// to the source thread, and returns a copy.
Checkpoint fork_checkpoint(CheckpointStore& store, const std::string& source_thread_id,
                           const std::string& new_thread_id, const std::string& checkpoint_id) {
  check_thread_id(source_thread_id);
  check_thread_id(new_thread_id);
  if (new_thread_id.empty()) throw std::invalid_argument("fork: new thread id is empty");
  if (!store.list(new_thread_id, 1).empty())
    throw std::runtime_error("fork: thread '" + new_thread_id + "' already has checkpoints");
  std::optional<Checkpoint> src =
      checkpoint_id.empty() ? store.load_latest(source_thread_id) : store.load_by_id(checkpoint_id);
  if (!src) {
    if (checkpoint_id.empty()) throw std::runtime_error("fork: thread '" + source_thread_id + "' has no checkpoint");
    throw std::runtime_error("fork: no checkpoint '" + checkpoint_id + "'");
  }
  if (src->thread_id != source_thread_id)
    throw std::runtime_error("fork: checkpoint '" + checkpoint_id + "' does not belong to thread '" +
                             source_thread_id + "'");
  return fork_copy(std::move(*src), new_thread_id);
}

std::string fork_thread(CheckpointStore& store, const std::string& source_thread_id,
                        const std::string& new_thread_id, const std::string& checkpoint_id) {
  Checkpoint copy = fork_checkpoint(store, source_thread_id, new_thread_id, checkpoint_id);
  // Only onto an empty thread no writer holds: a writer that got there first wins.
  save_briefly_held(store, copy, "");
  return copy.id;
}

// The copy names its source as parent and gets a new id, a new timestamp and "source": "fork". The
// claim and subgraph-of entries are removed, so the new thread carries neither the source's claim
// nor its subgraph family.
Checkpoint fork_copy(Checkpoint copy, const std::string& thread_id) {
  copy.parent_id = copy.id;
  copy.id = Checkpoint::generate_id();
  copy.thread_id = thread_id;
  copy.timestamp = unix_millis();
  if (!copy.metadata.is_object()) copy.metadata = json::object();
  copy.metadata["source"] = "fork";
  copy.metadata.erase(kClaimKey);
  copy.metadata.erase(kSubgraphOfKey);
  return copy;
}

// ---------------------------------------------------------------------------
// InMemoryCheckpointStore

namespace {

struct Entry {
  Checkpoint cp;  // channel values moved out into `values`
  // False when the checkpoint's values were not an object; they are then kept as one value under
  // the empty name.
  bool object_values = false;
  // Detached values: a grown list shares its chunks with the previous
  // checkpoint's, so a long history costs what each step added.
  SharedChannels values;
};

// The previous checkpoint's value of `channel` (at `hint` when the channels
// kept their order), or null.
const ChannelValue* previous_value(const Entry* prev, const std::string& channel, std::size_t hint) {
  // When channels keep their order, the match is found in one comparison; a reordered or new
  // channel costs a linear scan.
  if (!prev) return nullptr;
  const auto& pv = prev->values;
  if (hint < pv.size() && pv[hint].name == channel) return &pv[hint].value;
  for (const auto& c : pv)
    if (c.name == channel) return &c.value;
  return nullptr;
}

// The value to keep: the previous checkpoint's when it is the same value (or
// an equal plain one), else a detached copy of this one.
ChannelValue keep_value(const ChannelValue& value, const ChannelValue* prev) {
  // A value with the same identity is shared as it is. Two unchained values are shared when their
  // JSON is equal. Chained values with different identities are never compared by content.
  if (prev) {
    if (prev->identity_key() == value.identity_key()) return *prev;
    if (!prev->chained() && !value.chained() && prev->get() == value.get()) return *prev;
  }
  return value.detached();
}

ChannelValue keep_json(const json& value, const ChannelValue* prev) {
  if (prev && !prev->chained() && prev->get() == value) return *prev;
  return ChannelValue(value);
}

}  // namespace

struct InMemoryCheckpointStore::State {
  // Per thread, oldest first; ordered, so a thread's children (ids under
  // "<thread>::") are one range.
  std::map<std::string, std::vector<std::shared_ptr<Entry>>, std::less<>> threads;
  std::unordered_map<std::string, std::shared_ptr<Entry>> by_id;
  // How many stored channel values share each identity. The map's size is the number of distinct
  // values held.
  std::unordered_map<const void*, std::size_t> blob_refs;
  // (thread, parent) -> writes in insertion order.
  std::map<std::pair<std::string, std::string>, std::vector<PendingWrite>> writes;

  void retain(const ChannelValue& v) { ++blob_refs[v.identity_key()]; }
  void release(const Entry& e) {
    for (const auto& c : e.values) {
      auto it = blob_refs.find(c.value.identity_key());
      // An entry reaching zero is erased, so blob_count counts only values still kept.
      if (it != blob_refs.end() && --it->second == 0) blob_refs.erase(it);
    }
  }

  // Copies every field except the channel values, which go into `values` one by one, each shared
  // with the previous entry where possible. Each kept value is then counted in blob_refs, and
  // release uncounts it when the entry is replaced or deleted.
  std::shared_ptr<Entry> make_entry(const Checkpoint& cp, const Entry* prev) {
    auto e = std::make_shared<Entry>();
    e->cp.id = cp.id;
    e->cp.thread_id = cp.thread_id;
    e->cp.channel_versions = cp.channel_versions;
    e->cp.parent_id = cp.parent_id;
    e->cp.current_node = cp.current_node;
    e->cp.next_nodes = cp.next_nodes;
    e->cp.interrupt_phase = cp.interrupt_phase;
    e->cp.barrier_state = cp.barrier_state;
    e->cp.metadata = cp.metadata;
    e->cp.typed_capture = cp.typed_capture;
    e->cp.native_state = cp.native_state;
    e->cp.step = cp.step;
    e->cp.timestamp = cp.timestamp;
    e->cp.schema_version = cp.schema_version;
    if (cp.shared_values) {
      e->object_values = true;
      std::size_t i = 0;
      for (const auto& c : *cp.shared_values)
        e->values.push_back({c.name, keep_value(c.value, previous_value(prev, c.name, i++))});
    } else if (cp.channel_values.is_object()) {
      e->object_values = true;
      std::size_t i = 0;
      for (auto it = cp.channel_values.begin(); it != cp.channel_values.end(); ++it)
        e->values.push_back({it.key(), keep_json(it.value(), previous_value(prev, it.key(), i++))});
    } else {
      e->values.push_back({std::string(), keep_json(cp.channel_values, previous_value(prev, "", 0))});
    }
    for (const auto& c : e->values) retain(c.value);
    return e;
  }

  // Gives the empty string for a thread with no checkpoints, which save_if_latest matches against
  // an expected empty id.
  std::string latest_id(const std::string& thread_id) const {
    auto it = threads.find(thread_id);
    return it == threads.end() || it->second.empty() ? std::string() : it->second.back()->cp.id;
  }

  // Under the store's mutex; the checkpoint has been checked.
  void save(const Checkpoint& cp);

  // Both forms: the JSON for readers, the shared values for a run that
  // resumes here, so its next saves share this history instead of copying it.
  // Each load gets its own detached values: a JSON form made from them dies
  // with the load.
  static Checkpoint materialise(const Entry& e) {
    // Raw values give only the JSON form. Object values give both forms, each built from its own
    // detached copy.
    Checkpoint cp = e.cp;
    if (!e.object_values) {
      cp.channel_values = e.values.front().value.get();
      return cp;
    }
    auto shared = std::make_shared<SharedChannels>();
    shared->reserve(e.values.size());
    cp.channel_values = json::object();
    for (const auto& c : e.values) {
      cp.channel_values[c.name] = c.value.detached().get();
      shared->push_back({c.name, c.value.detached()});
    }
    cp.shared_values = std::move(shared);
    return cp;
  }
};

InMemoryCheckpointStore::InMemoryCheckpointStore() : state_(std::make_unique<State>()) {}
InMemoryCheckpointStore::~InMemoryCheckpointStore() = default;

void InMemoryCheckpointStore::save(const Checkpoint& cp) {
  check_checkpoint_for_save(cp);
  std::lock_guard lock(mu_);
  state_->save(cp);
}

// Passes when the newest checkpoint is the expected one, or is this very checkpoint, so saving the
// same checkpoint again does not conflict. Example: with newest 'b' and expected 'a', saving 'c'
// conflicts, while saving 'b' again replaces it.
void InMemoryCheckpointStore::save_if_latest(const Checkpoint& cp, const std::string& expected_latest) {
  check_checkpoint_for_save(cp);
  std::lock_guard lock(mu_);
  std::string latest = state_->latest_id(cp.thread_id);
  if (latest != expected_latest && latest != cp.id) throw_checkpoint_conflict(cp.thread_id, latest, expected_latest);
  state_->save(cp);
}

std::optional<std::string> InMemoryCheckpointStore::latest_id(const std::string& thread_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(mu_);
  return state_->latest_id(thread_id);
}

// A known id is replaced in place in its thread's history, sharing values with the entry just
// before it. A new id is appended after the newest entry. An id already used by another thread is
// refused.
void InMemoryCheckpointStore::State::save(const Checkpoint& cp) {
  State& s = *this;
  auto& history = s.threads[cp.thread_id];
  auto existing = s.by_id.find(cp.id);
  if (existing != s.by_id.end()) {
    if (existing->second->cp.thread_id != cp.thread_id)
      throw std::invalid_argument("checkpoint id '" + cp.id + "' already belongs to another thread");
    auto pos = std::find(history.begin(), history.end(), existing->second);
    const Entry* prev = pos != history.begin() ? (pos - 1)->get() : nullptr;
    auto fresh = s.make_entry(cp, prev);
    // The new entry is built and counted before the old one is released, so values the two share
    // never drop to zero references in between.
    s.release(*existing->second);
    *pos = fresh;
    existing->second = fresh;
    return;
  }
  auto fresh = s.make_entry(cp, history.empty() ? nullptr : history.back().get());
  history.push_back(fresh);
  s.by_id.emplace(cp.id, std::move(fresh));
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_latest(const std::string& thread_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(mu_);
  auto it = state_->threads.find(thread_id);
  if (it == state_->threads.end() || it->second.empty()) return std::nullopt;
  return State::materialise(*it->second.back());
}

// Reads the metadata directly instead of materialising the whole checkpoint as the base does.
std::optional<json> InMemoryCheckpointStore::load_metadata(const std::string& checkpoint_id) {
  std::lock_guard lock(mu_);
  auto it = state_->by_id.find(checkpoint_id);
  if (it == state_->by_id.end()) return std::nullopt;
  return it->second->cp.metadata;
}

std::optional<Checkpoint> InMemoryCheckpointStore::load_by_id(const std::string& checkpoint_id) {
  std::lock_guard lock(mu_);
  auto it = state_->by_id.find(checkpoint_id);
  if (it == state_->by_id.end()) return std::nullopt;
  return State::materialise(*it->second);
}

// Newest first, at most `limit` entries; a zero or negative limit returns nothing.
std::vector<Checkpoint> InMemoryCheckpointStore::list(const std::string& thread_id, std::int32_t limit) {
  check_thread_id(thread_id);
  std::vector<Checkpoint> out;
  if (limit <= 0) return out;
  std::lock_guard lock(mu_);
  auto it = state_->threads.find(thread_id);
  if (it == state_->threads.end()) return out;
  const auto& history = it->second;
  out.reserve(std::min<std::size_t>(history.size(), static_cast<std::size_t>(limit)));
  for (auto e = history.rbegin(); e != history.rend() && out.size() < static_cast<std::size_t>(limit); ++e)
    out.push_back(State::materialise(**e));
  return out;
}

// The holds mutex is taken before the store mutex, and both stay held until the erasures end, so
// no writer of this process takes a hold on a doomed thread meanwhile. Children are scanned as the
// ordered range from "<thread>::". A child goes only when deleted_with says so for the metadata of
// its newest checkpoint.
void InMemoryCheckpointStore::delete_thread(const std::string& thread_id) {
  check_thread_id(thread_id);
  LocalHolds& h = local_holds();
  std::lock_guard holds(h.mu);
  std::lock_guard lock(mu_);
  State& s = *state_;
  std::vector<std::string> doomed{thread_id};
  const std::string children = child_thread_prefix(thread_id);
  for (auto it = s.threads.lower_bound(children); it != s.threads.end() && is_child_thread(it->first, children); ++it)
    if (!it->second.empty() && deleted_with(thread_id, it->first, it->second.back()->cp.metadata))
      doomed.push_back(it->first);
  // Throws before anything is erased when a live hold blocks the delete.
  forget_doomed_holds(h, this, doomed);
  for (const std::string& t : doomed) {
    // The thread's pending writes, keyed (thread, parent), are one range.
    const auto first = s.writes.lower_bound({t, std::string()});
    // Example: with keys (t,"a"), (t,"b") and (u,"a"), lower_bound on (t,"") lands on (t,"a"), and
    // the loop stops at (u,"a").
    auto last = first;
    while (last != s.writes.end() && last->first.first == t) ++last;
    s.writes.erase(first, last);
    auto it = s.threads.find(t);
    if (it == s.threads.end()) continue;
    // Each entry's value references are released and its id removed, so it can no longer be loaded
    // by id.
    for (const auto& e : it->second) {
      s.release(*e);
      s.by_id.erase(e->cp.id);
    }
    s.threads.erase(it);
  }
}

// A write whose task id is already present under this parent replaces that write in place.
// Otherwise it is appended, so get_writes returns writes in the order they were first put.
void InMemoryCheckpointStore::put_writes(const std::string& thread_id, const std::string& parent_checkpoint_id,
                                         const PendingWrite& write) {
  check_thread_id(thread_id);
  check_pending_write_for_save(write);
  std::lock_guard lock(mu_);
  auto& list = state_->writes[{thread_id, parent_checkpoint_id}];
  for (auto& w : list) {
    if (w.task_id == write.task_id) {
      w = write;
      return;
    }
  }
  list.push_back(write);
}

std::vector<PendingWrite> InMemoryCheckpointStore::get_writes(const std::string& thread_id,
                                                              const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(mu_);
  auto it = state_->writes.find({thread_id, parent_checkpoint_id});
  if (it == state_->writes.end()) return {};
  return it->second;
}

void InMemoryCheckpointStore::clear_writes(const std::string& thread_id, const std::string& parent_checkpoint_id) {
  check_thread_id(thread_id);
  std::lock_guard lock(mu_);
  state_->writes.erase({thread_id, parent_checkpoint_id});
}

// make_entry keeps native_state and typed_capture, and materialise hands back shared values, which
// these flags report.
bool InMemoryCheckpointStore::retains_native_checkpoint() const { return true; }
bool InMemoryCheckpointStore::takes_shared_values() const { return true; }
bool InMemoryCheckpointStore::on_store_threads() const { return false; }

// Counts distinct stored values by identity, not channels, so a value unchanged across many
// checkpoints counts once.
std::size_t InMemoryCheckpointStore::blob_count() const {
  std::lock_guard lock(mu_);
  return state_->blob_refs.size();
}

}  // namespace tarnel::graph
