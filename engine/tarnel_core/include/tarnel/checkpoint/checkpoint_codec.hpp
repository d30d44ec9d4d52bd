// Row form of checkpoints and pending writes, shared by the durable stores.
//
// JSON goes to TEXT through dump_strict (key order kept, NaN and invalid
// UTF-8 refused) and comes back through the strict parser: a store file is
// outside input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tarnel/checkpoint/checkpoint.hpp"

namespace tarnel::graph {

// Lower-case hex SHA-256.
std::string sha256_hex(std::string_view data);

// One channel value stored as a content-addressed blob.
struct ChannelBlob {
  std::string channel;  // "" for a non-object value (values_kind "raw")
  std::string hash;     // sha256_hex(text)
  std::string text;     // strict compact JSON
};

// The columns of tarnel_checkpoints, in table order (seq excluded).
struct CheckpointRow {
  std::string checkpoint_id;
  std::string thread_id;
  std::string parent_id;
  std::int64_t step = 0;
  std::int64_t ts = 0;
  std::int64_t schema_version = 0;
  std::int32_t phase = 0;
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
// tarnel::support::JsonError for NaN, infinities or invalid UTF-8.
EncodedCheckpoint encode_checkpoint(const Checkpoint& checkpoint);

// `channels` are (channel, blob text) in channel order. Throws
// std::runtime_error naming the checkpoint for a malformed or too new row.
Checkpoint decode_checkpoint(const CheckpointRow& row,
                             const std::vector<std::pair<std::string, std::string>>& channels);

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
// text. The checkpoint schema's component version lives in tarnel_meta.
inline constexpr std::string_view kCheckpointMetaKey = "checkpoint_store_version";
inline constexpr int kCheckpointStoreVersion = 1;
// Refuses the version text `stored` read from tarnel_meta when it is not a
// number or newer than kCheckpointStoreVersion (std::runtime_error naming
// `store`).
void check_store_version(std::string_view store, const std::string& stored);

// Replaces every occurrence of `secret` in `text` with "[redacted]".
std::string redact(std::string text, std::string_view secret);

}  // namespace tarnel::graph
