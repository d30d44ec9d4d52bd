/*
 * Core checkpoint helpers: the wall-clock time in milliseconds, reading non-negative whole counts
 * out of JSON, time-ordered checkpoint ids, pending-task paths and ids, and the JSON round trip
 * for channel writes, commands and sends. The decoders take null as empty. Any other wrong shape
 * throws std::invalid_argument naming the document and the missing or mistyped member, through the
 * shared member and string_member lookups. A task id is a hash of the parent checkpoint id and the
 * task path, so the same task under the same parent always gets the same id.
 */
#include "tarnel/checkpoint/checkpoint.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <stdexcept>

#include "tarnel/checkpoint/checkpoint_codec.hpp"
#include "tarnel/checkpoint/stored_count.hpp"
#include "tarnel/support/digest.hpp"

namespace tarnel::graph {

namespace {

// Maps a stored mode name back to the enum. Any other string, or a value that is not a string, is
// an error rather than a default.
ChannelWrite::Mode mode_from(const json& doc) {
  if (doc.is_string()) {
    const auto& s = doc.get_ref<const std::string&>();
    if (s == "REDUCE") return ChannelWrite::Mode::REDUCE;
    if (s == "OVERWRITE") return ChannelWrite::Mode::OVERWRITE;
  }
  throw std::invalid_argument("pending write: unknown channel write mode");
}

// Looks up a required member. `what` prefixes the error so the message says which document lacked
// the key. The returned reference points into `obj` and lives only as long as it.
const json& member(const json& obj, const char* key, const char* what) {
  auto it = obj.find(key);
  if (it == obj.end()) throw std::invalid_argument(std::string(what) + ": missing \"" + key + "\"");
  return *it;
}

std::string string_member(const json& obj, const char* key, const char* what) {
  const json& v = member(obj, key, what);
  if (!v.is_string()) throw std::invalid_argument(std::string(what) + ": \"" + key + "\" must be a string");
  return v.get<std::string>();
}

}  // namespace

std::int64_t unix_millis() noexcept {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Accepts a count stored as any JSON number kind. An unsigned value is taken as is, and a signed
// one only when it is non-negative. A float is taken only when it is whole and inside [0, 2^64).
// For example 3.0 gives 3, while 3.5, -1 and 1e20 give nullopt.
std::optional<std::uint64_t> stored_count(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    return v >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(v)) : std::nullopt;
  }
  if (value.is_number_float()) {
    const double v = value.get<double>();
    // 2^64 as a double: the first value beyond the range.
    if (v >= 0 && v < 18446744073709551616.0 && std::trunc(v) == v) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Lenient form: a non-object, a missing key, or a value that is not a valid count all give
// `otherwise`.
std::uint64_t stored_count(const json& object, const char* key, std::uint64_t otherwise) {
  if (!object.is_object()) return otherwise;
  auto at = object.find(key);
  if (at == object.end()) return otherwise;
  return stored_count(*at).value_or(otherwise);
}

std::string Checkpoint::generate_id() {
  // Within one process ids strictly increase: the counter orders ids made in
  // the same millisecond, and a wrapped counter borrows the next millisecond.
  static std::mutex mu;
  // last_ms and counter persist across calls and are only read or changed under mu.
  static std::uint64_t last_ms = 0;
  static std::uint32_t counter = 0;
  std::uint64_t ms;
  std::uint32_t seq;
  {
    std::lock_guard lock(mu);
    // Only the low 48 bits of the time are kept, because six bytes of the id carry it.
    ms = static_cast<std::uint64_t>(unix_millis()) & 0xffffffffffffULL;
    // When the clock has not advanced, or has stepped back, the last millisecond is reused, so ids
    // do not go backwards even when the system clock does.
    if (ms <= last_ms) {
      ms = last_ms;
      // Example: the 65537th id in one millisecond overflows the 16-bit sequence, so it moves to
      // ms+1 with sequence 0. Later calls in that real millisecond also stay at ms+1, because ms
      // <= last_ms there.
      if (++counter > 0xffff) {
        ++ms;
        counter = 0;
      }
    } else {
      counter = 0;
    }
    last_ms = ms;
    seq = counter;
  }
  // Layout: bytes 0-5 hold the big-endian milliseconds, bytes 6-7 the big-endian sequence, and
  // bytes 8-15 random bytes. With big-endian fields and a fixed 32-digit hex length, the ids sort
  // as text in creation order.
  std::array<unsigned char, 16> raw{};
  for (int i = 0; i < 6; ++i) raw[i] = static_cast<unsigned char>(ms >> (8 * (5 - i)));
  raw[6] = static_cast<unsigned char>(seq >> 8);
  raw[7] = static_cast<unsigned char>(seq);
  std::string random;
  if (!support::random_bytes(random, 8)) throw std::runtime_error("checkpoint id: no randomness available");
  std::copy(random.begin(), random.end(), raw.begin() + 8);
  return support::to_hex(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

// Builds JSON from the shared values only when there are shared values and channel_values was left
// null. Otherwise channel_values is returned as it is.
json Checkpoint::values_json() const {
  if (!shared_values || !channel_values.is_null()) return channel_values;
  json out = json::object();
  for (const auto& c : *shared_values) out[c.name] = c.value.get();
  return out;
}

std::string sha256_hex(std::string_view data) { return support::sha256_hex(data); }

std::string pending_task_path(std::int64_t step, std::size_t index, std::string_view node) {
  std::string out;
  write_pending_task_path(out, step, index, node);
  return out;
}

// Replaces the contents of `out` with "<step>/<index>/<node>". For example, step 3, index 0 and
// node "a" give "3/0/a". The step is bounded to 20 characters, enough for any int64 with its sign.
// That leaves room in the buffer for both slashes and a full size_t index.
void write_pending_task_path(std::string& out, std::int64_t step, std::size_t index, std::string_view node) {
  char digits[48];
  char* end = std::to_chars(digits, digits + 20, step).ptr;
  *end++ = '/';
  end = std::to_chars(end, digits + sizeof digits, index).ptr;
  *end++ = '/';
  out.reserve(static_cast<std::size_t>(end - digits) + node.size());
  out.assign(digits, end);
  out += node;
}

// Concatenates the parent id and the task path, hashes them, and keeps the first 32 hex digits,
// which are 128 bits.
std::string pending_task_id(std::string_view parent_checkpoint_id, std::string_view task_path) {
  std::string data;
  data.reserve(parent_checkpoint_id.size() + task_path.size());
  data += parent_checkpoint_id;
  data += task_path;
  return sha256_hex(data).substr(0, 32);
}

// Each write becomes {channel, value, mode}, with the mode stored by name. This is the shape that
// channel_writes_from_json reads back.
json channel_writes_to_json(const stable_vector<ChannelWrite>& writes) {
  json out = json::array();
  for (const auto& w : writes)
    out.push_back(json{{"channel", w.channel}, {"value", w.value}, {"mode", write_mode_name(w.mode)}});
  return out;
}

// Null gives no writes. Each item must be an object with a string channel, any value and a known
// mode. The first bad item throws and nothing partial is returned.
stable_vector<ChannelWrite> channel_writes_from_json(const json& doc) {
  stable_vector<ChannelWrite> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) throw std::invalid_argument("pending write: \"writes\" must be an array");
  for (const auto& item : doc) {
    if (!item.is_object()) throw std::invalid_argument("pending write: a write must be an object");
    ChannelWrite w;
    w.channel = string_member(item, "channel", "channel write");
    w.value = member(item, "value", "channel write");
    w.mode = mode_from(member(item, "mode", "channel write"));
    out.push_back(std::move(w));
  }
  return out;
}

// No command is stored as JSON null, which command_from_json turns back into nullopt.
json command_to_json(const std::optional<Command>& command) {
  if (!command) return nullptr;
  return json{{"goto", command->goto_node}, {"updates", channel_writes_to_json(command->updates)}};
}

std::optional<Command> command_from_json(const json& doc) {
  if (doc.is_null()) return std::nullopt;
  if (!doc.is_object()) throw std::invalid_argument("pending write: \"command\" must be an object or null");
  Command c;
  c.goto_node = string_member(doc, "goto", "command");
  c.updates = channel_writes_from_json(member(doc, "updates", "command"));
  return c;
}

json sends_to_json(const stable_vector<Send>& sends) {
  json out = json::array();
  for (const auto& s : sends) out.push_back(json{{"node", s.target_node}, {"input", s.input}});
  return out;
}

// Same rules as the channel writes: null is empty, and each send needs a string "node" and an
// "input" of any type.
stable_vector<Send> sends_from_json(const json& doc) {
  stable_vector<Send> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) throw std::invalid_argument("pending write: \"sends\" must be an array");
  for (const auto& item : doc) {
    if (!item.is_object()) throw std::invalid_argument("pending write: a send must be an object");
    Send s;
    s.target_node = string_member(item, "node", "send");
    s.input = member(item, "input", "send");
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tarnel::graph
