#include "tarnel/checkpoint/checkpoint_codec.hpp"

#include <stdexcept>

#include "tarnel/checkpoint/checkpoint_store.hpp"
#include "tarnel/support/json_text.hpp"

namespace tarnel::graph {

namespace {

// Stored documents are our own, but the file is outside input: parse
// strictly, with the depth bound every save was checked against.
constexpr support::JsonLimits kStoredLimits{std::size_t{1} << 30, support::kMaxStoredJsonDepth};

json parse_column(const std::string& text, const char* column, const std::string& owner) {
  try {
    return support::parse_json(text, kStoredLimits);
  } catch (const std::exception& e) {
    throw std::runtime_error("checkpoint store: corrupt " + std::string(column) + " of '" + owner +
                             "': " + e.what());
  }
}

}  // namespace

EncodedCheckpoint encode_checkpoint(const Checkpoint& cp) {
  check_checkpoint_for_save(cp);
  EncodedCheckpoint out;
  CheckpointRow& r = out.row;
  r.checkpoint_id = cp.id;
  r.thread_id = cp.thread_id;
  r.parent_id = cp.parent_id;
  r.step = cp.step;
  r.ts = cp.timestamp;
  r.schema_version = cp.schema_version;
  r.phase = static_cast<std::int32_t>(cp.interrupt_phase);
  r.current_node = cp.current_node;
  r.next_nodes = support::dump_strict(json(cp.next_nodes));
  json barrier = json::object();
  for (const auto& [key, members] : cp.barrier_state) barrier[key] = json(std::vector<std::string>(members.begin(), members.end()));
  r.barrier_state = support::dump_strict(barrier);
  r.channel_versions = support::dump_strict(cp.channel_versions);
  r.metadata = support::dump_strict(cp.metadata);
  auto add = [&](std::string channel, const json& value) {
    ChannelBlob b;
    b.channel = std::move(channel);
    b.text = support::dump_strict(value);
    b.hash = sha256_hex(b.text);
    out.blobs.push_back(std::move(b));
  };
  if (cp.channel_values.is_object()) {
    r.values_kind = "object";
    for (auto it = cp.channel_values.begin(); it != cp.channel_values.end(); ++it) add(it.key(), it.value());
  } else {
    r.values_kind = "raw";
    add("", cp.channel_values);
  }
  return out;
}

Checkpoint decode_checkpoint(const CheckpointRow& r,
                             const std::vector<std::pair<std::string, std::string>>& channels) {
  const std::string& id = r.checkpoint_id;
  if (r.schema_version < 0 || r.schema_version > kCheckpointSchemaVersion)
    throw std::runtime_error("checkpoint store: checkpoint '" + id + "' has schema version " +
                             std::to_string(r.schema_version) + ", newer than this engine supports (" +
                             std::to_string(kCheckpointSchemaVersion) + ")");
  if (r.phase < 0 || r.phase > static_cast<std::int32_t>(CheckpointPhase::Updated))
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
  cp.metadata = parse_column(r.metadata, "metadata", id);
  if (r.values_kind == "raw") {
    if (channels.size() != 1) throw std::runtime_error("checkpoint store: missing channel values of '" + id + "'");
    cp.channel_values = parse_column(channels.front().second, "channel value", id);
  } else if (r.values_kind == "object") {
    cp.channel_values = json::object();
    for (const auto& [name, text] : channels) cp.channel_values[name] = parse_column(text, "channel value", id);
  } else {
    throw std::runtime_error("checkpoint store: corrupt values_kind of '" + id + "'");
  }
  return cp;
}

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

std::string redact(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  static constexpr std::string_view kMark = "[redacted]";
  for (std::size_t pos = text.find(secret); pos != std::string::npos; pos = text.find(secret, pos + kMark.size()))
    text.replace(pos, secret.size(), kMark);
  return text;
}

}  // namespace tarnel::graph
