// Row form of checkpoints and pending writes, shared by the durable stores.
//
// JSON goes to TEXT through dump_strict (key order kept, NaN and invalid
// UTF-8 refused) and comes back through the strict parser: a store file is
// outside input.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <string_view>
#include <vector>

#include "tarnel/checkpoint/checkpoint.hpp"

namespace tarnel::graph {

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view data);

// Channel values are content-addressed blobs. A full blob's key is the
// SHA-256 of its text, the value's strict compact JSON. A list grown by
// appends may instead be stored as a delta blob: its key is "+" followed by
// the SHA-256 of its text, and its text is a JSON array of the base blob's
// key followed by the items appended to the base's value. A save writes a
// full value again once a delta would be more than kMaxDeltaLinks deltas
// away from one, so a load follows at most that many; a longer chain is
// refused as corrupt.
inline constexpr std::size_t kMaxDeltaLinks = 32;

bool is_delta_key(std::string_view key);

struct ChannelBlob {
  std::string channel;  // "" for a non-object value (values_kind "raw")
  std::string hash;     // the blob's key
  std::string text;     // empty when the blob is stored already
  // A blob this one relies on (itself when text is empty, a delta's base),
  // which the save checks is still stored.
  std::string needs;
  std::size_t links = 0;  // deltas between this blob and a full value
  // The value written, remembered by BlobMemo once the save commits.
  std::weak_ptr<const void> identity;
  const void* identity_key = nullptr;
};

// What a durable store wrote last for the values runs hold: lets the next
// save of a grown list write only the new items, and of an unchanged value
// write nothing. Held weakly and pruned, so it never keeps a value alive or
// grows past the values still held. Thread-safe.
class BlobMemo {
 public:
  struct Known {
    std::string hash;
    std::size_t links = 0;
  };
  std::optional<Known> find(const void* identity_key) const;
  void remember(const std::vector<ChannelBlob>& blobs);
  void forget();

 private:
  struct Entry {
    std::weak_ptr<const void> owner;
    Known known;
  };
  mutable std::mutex mu_;
  std::unordered_map<const void*, Entry> entries_;
  std::size_t prune_at_ = 1024;
};

// The columns of tarnel_checkpoints, in table order (seq excluded).
struct CheckpointRow {
  std::string checkpoint_id;
  std::string thread_id;
  std::string parent_id;
  std::int64_t step = 0;
  std::int64_t ts = 0;
  std::int64_t schema_version = 0;
  std::int64_t phase = 0;
  std::string current_node;
  std::string next_nodes;        // JSON array
  std::string barrier_state;     // JSON object of sorted arrays
  std::string channel_versions;  // JSON
  std::string metadata;          // JSON
  std::string values_kind;       // "object" or "raw"
};

struct EncodedCheckpoint {
  CheckpointRow row;
  std::vector<ChannelBlob> blobs;  // in channel order
};

// Throws std::invalid_argument for what check_checkpoint_for_save refuses,
// tarnel::support::JsonError for NaN, infinities or invalid UTF-8. With a
// memo, shared values it knows are written as deltas or not at all.
EncodedCheckpoint encode_checkpoint(const Checkpoint& checkpoint, const BlobMemo* memo = nullptr);

// Encodes the checkpoint against the memo and hands it to `write`, which
// returns false, having written nothing, when a stored blob the encoding
// relies on has been collected meanwhile; then the checkpoint is written
// with whole values. The memo learns what was written.
void save_encoded(const Checkpoint& checkpoint, BlobMemo& memo,
                  const std::function<bool(const EncodedCheckpoint&)>& write);

// One channel of a stored checkpoint: its name, blob key and blob text.
struct StoredChannel {
  std::string channel;
  std::string hash;
  std::string text;
};
// The text of the blob with this key, if stored.
using BlobFetch = std::function<std::optional<std::string>(const std::string& key)>;

// `fetch` remembering every text it found: the checkpoints of one history
// share most of their delta chains, so a list reads each blob once.
BlobFetch remembering(BlobFetch fetch);

// `channels` in channel order; delta blobs are resolved through `fetch`.
// Throws std::runtime_error naming the checkpoint for a malformed or too new
// row or a broken delta chain.
Checkpoint decode_checkpoint(const CheckpointRow& row, const std::vector<StoredChannel>& channels,
                             const BlobFetch& fetch);

// The metadata column of checkpoint `checkpoint_id`, parsed as a load
// parses it (std::runtime_error naming the checkpoint when corrupt).
json decode_metadata(const std::string& text, const std::string& checkpoint_id);

// The JSON columns of tarnel_writes.
struct PendingWriteRow {
  std::string task_id;
  std::string task_path;
  std::string node_name;
  std::string writes;
  std::string command;
  std::string sends;
  std::int64_t step = 0;
  std::int64_t ts = 0;
};

PendingWriteRow encode_pending_write(const PendingWrite& write);
PendingWrite decode_pending_write(const PendingWriteRow& row);

// Table names are fixed constants; nothing from outside ever reaches SQL
// text. The checkpoint schema's component version lives in tarnel_meta. A
// store raises it when it opens a database, and engines older than the
// version refuse the database from then on: 2 came with delta blobs, which
// older engines could not read and whose bases they would collect; 3 with
// the holds in the checkpoint rows, which older engines would write past
// (two writers of one thread) or take another process's holder for gone;
// 4 with the subgraph_of mark of subgraphs' child threads, whose rules older
// engines break (a delete of `<t>` takes a user's own `<t>::x`, a run of a
// user's `<t>::x` blocks `<t>`, a child thread rewritten without the mark is
// left behind by the delete of its parent); 5 with the rules of forks,
// branches and edits of subgraphs' child threads, which engines writing 4
// break (they refuse a parent's answer after an edit of its child's
// question, start a fork's child over once the fork's source is deleted,
// drop the writes a Send's child hands back from the edits they make).
// Nothing else of the data changed.
inline constexpr std::string_view kCheckpointMetaKey = "checkpoint_store_version";
inline constexpr int kCheckpointStoreVersion = 5;
// Refuses the version text `stored` read from tarnel_meta when it is not a
// number or newer than kCheckpointStoreVersion (std::runtime_error naming
// `store`).
void check_store_version(std::string_view store, const std::string& stored);

// Replaces every occurrence of `secret` in `text` with "[redacted]".
std::string redact(std::string text, std::string_view secret);

}  // namespace tarnel::graph
