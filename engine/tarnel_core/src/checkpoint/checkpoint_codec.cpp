/*
 * Turns checkpoints and pending writes into store rows and back. On save, each channel value
 * becomes a blob keyed by a SHA-256 of its text. The blob is either the full value or, when a
 * BlobMemo knows an earlier value this one grew from, a delta holding the base key and the
 * appended items under a key starting with '+'. On load, resolve_blob follows a delta chain down
 * to its full blob through a BlobFetch and reapplies the items oldest first. Stored texts are
 * parsed under fixed size and depth bounds, and corruption becomes std::runtime_error naming the
 * column and its owner.
 */
#include "tarnel/checkpoint/checkpoint_codec.hpp"

#include <algorithm>
#include <iterator>
#include <set>
#include <stdexcept>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::graph {

namespace {

// Stored documents are our own, but the file is outside input: parse
// strictly, with the depth bound every save was checked against.
constexpr support::JsonLimits kStoredLimits{std::size_t{1} << 30, support::kMaxStoredJsonDepth};

// Wraps any parse failure so the message names the bad column and the checkpoint or task it
// belongs to, and keeps the parser's reason.
json parse_column(const std::string& text, const char* column, const std::string& owner) {
  try {
    return support::parse_json(text, kStoredLimits);
  } catch (const std::exception& e) {
    throw std::runtime_error("checkpoint store: corrupt " + std::string(column) + " of '" + owner +
                             "': " + e.what());
  }
}

}  // namespace

// A delta key is '+' followed by a hash, and a full blob's key is the bare hash, so the first
// character alone tells them apart.
bool is_delta_key(std::string_view key) { return !key.empty() && key.front() == '+'; }

namespace {

// The key is the SHA-256 of the exact text, so equal texts share one key and one stored row.
ChannelBlob full_blob(std::string channel, std::string text) {
  ChannelBlob b;
  b.channel = std::move(channel);
  b.text = std::move(text);
  b.hash = sha256_hex(b.text);
  return b;
}

ChannelBlob full_blob(std::string channel, const json& value) {
  return full_blob(std::move(channel), support::dump_strict(value));
}

// The blob for a value a run holds: nothing new when the memo knows it, a
// delta when it knows a value this one grew from (and the chain may grow),
// else the full value.
ChannelBlob shared_blob(const SharedChannel& c, const BlobMemo* memo) {
  const ChannelValue& v = c.value;
  if (memo) {
    // A value written before gets a blob with only its key and link count and no text, so nothing
    // new needs writing for it.
    if (auto known = memo->find(v.identity_key())) {
      ChannelBlob b;
      b.channel = c.name;
      b.hash = b.needs = known->hash;
      b.links = known->links;
      return b;
    }
  }
  std::optional<BlobMemo::Known> base;
  std::optional<ChannelValue::Since> since;
  // The callback stores the memo's answer for each candidate in `base`. When appended_since
  // succeeds, `base` is the known value that the items in `since` were appended after, searched at
  // most kMaxDeltaLinks back.
  if (memo && v.chained())
    since = v.appended_since(
        [&](const void* key) {
          base = memo->find(key);
          return base.has_value();
        },
        kMaxDeltaLinks);
  // Compaction: past the bound a load would follow, the whole value again.
  if (!since || base->links >= kMaxDeltaLinks) return full_blob(c.name, v.strict_text());
  ChannelBlob b;
  b.channel = c.name;
  // Example: a base with 2 links gives a delta with 3. Its text is ["<base key>",item,...] and its
  // key is '+' plus the hash of that text.
  b.needs = base->hash;
  b.links = base->links + 1;
  b.text = "[" + support::dump_strict(json(base->hash));
  for (const json* item : since->items) {
    b.text.push_back(',');
    b.text += support::dump_strict(*item);
  }
  b.text.push_back(']');
  b.hash = "+" + sha256_hex(b.text);
  return b;
}

}  // namespace

// Validates first, so a checkpoint a store would refuse never becomes a row. With a null memo
// every channel is a full blob. Shared values and an object of channel values give one blob per
// channel with values_kind "object". Any other JSON gives a single blob under the empty channel
// name with values_kind "raw".
EncodedCheckpoint encode_checkpoint(const Checkpoint& cp, const BlobMemo* memo) {
  check_checkpoint_for_save(cp);
  EncodedCheckpoint out;
  CheckpointRow& r = out.row;
  r.checkpoint_id = cp.id;
  r.thread_id = cp.thread_id;
  r.parent_id = cp.parent_id;
  r.step = cp.step;
  r.ts = cp.timestamp;
  r.schema_version = cp.schema_version;
  r.phase = static_cast<std::int64_t>(cp.interrupt_phase);
  r.current_node = cp.current_node;
  r.next_nodes = support::dump_strict(json(cp.next_nodes));
  json barrier = json::object();
  // Each set is stored as an array in the set's own sorted order.
  for (const auto& [key, members] : cp.barrier_state) barrier[key] = json(std::vector<std::string>(members.begin(), members.end()));
  r.barrier_state = support::dump_strict(barrier);
  r.channel_versions = support::dump_strict(cp.channel_versions);
  r.metadata = support::dump_strict(cp.metadata);
  if (cp.shared_values) {
    r.values_kind = "object";
    for (const auto& c : *cp.shared_values) {
      out.blobs.push_back(shared_blob(c, memo));
      // identity and identity_key are set here only for shared values. remember skips blobs
      // without an identity_key, so only these can be recognised on a later save.
      out.blobs.back().identity = c.value.identity();
      out.blobs.back().identity_key = c.value.identity_key();
    }
  } else if (cp.channel_values.is_object()) {
    r.values_kind = "object";
    for (auto it = cp.channel_values.begin(); it != cp.channel_values.end(); ++it)
      out.blobs.push_back(full_blob(it.key(), it.value()));
  } else {
    r.values_kind = "raw";
    out.blobs.push_back(full_blob("", cp.channel_values));
  }
  return out;
}

// First tries the encoding that builds on the memo. If `write` returns false, it encodes again
// with full blobs only and writes that. The memo then learns the blobs that were encoded last, so
// later saves can build on them.
void save_encoded(const Checkpoint& cp, BlobMemo& memo, const std::function<bool(const EncodedCheckpoint&)>& write) {
  EncodedCheckpoint enc = encode_checkpoint(cp, &memo);
  if (!write(enc)) {
    enc = encode_checkpoint(cp);
    write(enc);
  }
  memo.remember(enc.blobs);
}

namespace {

// A channel's value: the full blob at the end of its delta chain, then each
// delta's items, oldest first.
json resolve_blob(const StoredChannel& stored, const BlobFetch& fetch, const std::string& owner) {
  std::vector<json> deltas;  // newest first; each [base key, items...]
  std::string key = stored.hash;
  std::string text = stored.text;
  while (is_delta_key(key)) {
    // A chain longer than any save produces is treated as corrupt. The bound also stops a chain
    // that loops back on itself from running forever.
    if (deltas.size() == kMaxDeltaLinks)
      throw std::runtime_error("checkpoint store: the delta chain of a channel value of '" + owner +
                               "' is longer than " + std::to_string(kMaxDeltaLinks));
    json delta = parse_column(text, "channel value", owner);
    if (!delta.is_array() || delta.empty() || !delta.front().is_string())
      throw std::runtime_error("checkpoint store: corrupt delta blob of '" + owner + "'");
    // A delta's first element is the key of the blob it extends, and the remaining elements are
    // its appended items.
    key = delta.front().get<std::string>();
    deltas.push_back(std::move(delta));
    std::optional<std::string> base = fetch(key);
    if (!base) throw std::runtime_error("checkpoint store: missing channel value blob of '" + owner + "'");
    text = std::move(*base);
  }
  json value = parse_column(text, "channel value", owner);
  if (deltas.empty()) return value;
  // Deltas only extend arrays, so a full base that is not an array is corrupt.
  if (!value.is_array()) throw std::runtime_error("checkpoint store: corrupt delta base of '" + owner + "'");
  auto& items = value.get_ref<json::array_t&>();
  // Walking the deltas in reverse applies the oldest first, and begin()+1 skips each delta's base
  // key. Example: base [1,2], then deltas adding [3] and [4,5], give [1,2,3,4,5].
  for (auto d = deltas.rbegin(); d != deltas.rend(); ++d) {
    auto& added = d->get_ref<json::array_t&>();
    items.insert(items.end(), std::make_move_iterator(added.begin() + 1), std::make_move_iterator(added.end()));
  }
  return value;
}

}  // namespace

// Wraps a fetch with a cache shared by every copy of the returned function, so a blob reached from
// several channels or chains is fetched once. Misses are not cached, so a later call asks again.
BlobFetch remembering(BlobFetch fetch) {
  auto seen = std::make_shared<std::unordered_map<std::string, std::string>>();
  return [fetch = std::move(fetch), seen](const std::string& key) -> std::optional<std::string> {
    if (auto it = seen->find(key); it != seen->end()) return it->second;
    std::optional<std::string> text = fetch(key);
    if (text) seen->emplace(key, *text);
    return text;
  };
}

// Refuses a row from a newer schema, or with a phase past CheckpointPhase::Updated, before
// building anything. A raw row needs exactly one channel, and an object row gets one member per
// channel row.
Checkpoint decode_checkpoint(const CheckpointRow& r, const std::vector<StoredChannel>& channels,
                             const BlobFetch& fetch) {
  const std::string& id = r.checkpoint_id;
  if (r.schema_version < 0 || r.schema_version > kCheckpointSchemaVersion)
    throw std::runtime_error("checkpoint store: checkpoint '" + id + "' has schema version " +
                             std::to_string(r.schema_version) + ", newer than this engine supports (" +
                             std::to_string(kCheckpointSchemaVersion) + ")");
  if (r.phase < 0 || r.phase > static_cast<std::int64_t>(CheckpointPhase::Updated))
    throw std::runtime_error("checkpoint store: checkpoint '" + id + "' has an unknown phase");
  Checkpoint cp;
  cp.id = r.checkpoint_id;
  cp.thread_id = r.thread_id;
  cp.parent_id = r.parent_id;
  cp.step = r.step;
  cp.timestamp = r.ts;
  cp.schema_version = static_cast<std::uint32_t>(r.schema_version);
  cp.interrupt_phase = static_cast<CheckpointPhase>(r.phase);
  cp.current_node = r.current_node;
  json next = parse_column(r.next_nodes, "next_nodes", id);
  json barrier = parse_column(r.barrier_state, "barrier_state", id);
  // Type errors from json::get on these two columns are folded into one corruption error naming
  // the checkpoint.
  try {
    cp.next_nodes = next.get<std::vector<std::string>>();
    if (!barrier.is_object()) throw std::invalid_argument("not an object");
    for (auto it = barrier.begin(); it != barrier.end(); ++it) {
      auto members = it.value().get<std::vector<std::string>>();
      cp.barrier_state[it.key()] = std::set<std::string>(members.begin(), members.end());
    }
  } catch (const std::exception&) {
    throw std::runtime_error("checkpoint store: corrupt next_nodes or barrier_state of '" + id + "'");
  }
  cp.channel_versions = parse_column(r.channel_versions, "channel_versions", id);
  cp.metadata = decode_metadata(r.metadata, id);
  if (r.values_kind == "raw") {
    if (channels.size() != 1) throw std::runtime_error("checkpoint store: missing channel values of '" + id + "'");
    cp.channel_values = resolve_blob(channels.front(), fetch, id);
  } else if (r.values_kind == "object") {
    cp.channel_values = json::object();
    for (const auto& c : channels) cp.channel_values[c.channel] = resolve_blob(c, fetch, id);
  } else {
    throw std::runtime_error("checkpoint store: corrupt values_kind of '" + id + "'");
  }
  return cp;
}

json decode_metadata(const std::string& text, const std::string& checkpoint_id) {
  return parse_column(text, "metadata", checkpoint_id);
}

std::optional<BlobMemo::Known> BlobMemo::find(const void* identity_key) const {
  std::lock_guard lock(mu_);
  // Entries are keyed by the value's address and hold a weak reference to its owner. Only a live
  // owner at that same address counts as a hit.
  auto it = entries_.find(identity_key);
  if (it == entries_.end()) return std::nullopt;
  // The address may belong to a newer value once the remembered one died.
  auto owner = it->second.owner.lock();
  if (!owner || owner.get() != identity_key) return std::nullopt;
  return it->second.known;
}

// A later blob with the same address overwrites the earlier entry. Once the map reaches prune_at_,
// entries whose values died are dropped and the next threshold becomes twice what is left, but at
// least 1024. Example: 1024 entries with 300 still live prune to 300, and the next prune waits for
// 1024 entries.
void BlobMemo::remember(const std::vector<ChannelBlob>& blobs) {
  std::lock_guard lock(mu_);
  for (const auto& b : blobs)
    if (b.identity_key) entries_[b.identity_key] = Entry{b.identity, Known{b.hash, b.links}};
  if (entries_.size() < prune_at_) return;
  std::erase_if(entries_, [](const auto& e) { return e.second.owner.expired(); });
  prune_at_ = std::max<std::size_t>(1024, entries_.size() * 2);
}

void BlobMemo::forget() {
  std::lock_guard lock(mu_);
  entries_.clear();
}

// Checks depth first, then stores the writes, command and sends as one strict JSON text each.
// decode_pending_write parses them back under the same bounds and names the task id in any error.
PendingWriteRow encode_pending_write(const PendingWrite& w) {
  check_pending_write_for_save(w);
  PendingWriteRow r;
  r.task_id = w.task_id;
  r.task_path = w.task_path;
  r.node_name = w.node_name;
  r.writes = support::dump_strict(w.writes);
  r.command = support::dump_strict(w.command);
  r.sends = support::dump_strict(w.sends);
  r.step = w.step;
  r.ts = w.timestamp;
  return r;
}

PendingWrite decode_pending_write(const PendingWriteRow& r) {
  PendingWrite w;
  w.task_id = r.task_id;
  w.task_path = r.task_path;
  w.node_name = r.node_name;
  w.writes = parse_column(r.writes, "writes", r.task_id);
  w.command = parse_column(r.command, "command", r.task_id);
  w.sends = parse_column(r.sends, "sends", r.task_id);
  w.step = r.step;
  w.timestamp = r.ts;
  return w;
}

// Only a stored version newer than kCheckpointStoreVersion is refused; older and equal versions
// pass. Text that stoll cannot read as a number counts as corrupt.
void check_store_version(std::string_view store, const std::string& v) {
  const std::string name(store);
  long long stored = 0;
  try {
    stored = std::stoll(v);
  } catch (const std::exception&) {
    throw std::runtime_error(name + ": corrupt checkpoint schema version in tarnel_meta");
  }
  if (stored > kCheckpointStoreVersion)
    throw std::runtime_error(name + ": the database holds checkpoint schema version " + v +
                             ", newer than this engine supports (" + std::to_string(kCheckpointStoreVersion) + ")");
}

// Replaces each occurrence of `secret` with the mark. The next search starts after the inserted
// mark, so text inside a mark is never matched again. An empty secret returns the text unchanged.
std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  static constexpr std::string_view kMark = "[redacted]";
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kMark.size()))
    text.replace(pos, secret.size(), kMark);
  return text;
}

}  // namespace tarnel::graph
