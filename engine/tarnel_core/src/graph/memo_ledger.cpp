/*
 * Estimates how many heap bytes are held by memoised messages, documents, captures and node
 * results, counting each shared object once through a use count keyed by its address. Each walk
 * takes a direction: a positive one adds a use, and on an object's first use records and adds its
 * estimated bytes. A non-positive one drops a use, and on the last use subtracts the bytes
 * recorded earlier. A walk stops descending at an object that was already held, or is still held,
 * so shared chunks, documents and replays are counted once. The sizes are estimates built from
 * sizeof, container capacity and string capacity beyond the inline buffer, plus a fixed figure per
 * capture channel.
 */
#include "memo_ledger.hpp"

#include <string>
#include <type_traits>
#include <variant>

namespace tarnel::graph {

namespace {

// What a string keeps on the heap beyond its own object (none while short).
std::size_t heap(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

// An empty optional holds no heap.
std::size_t heap(const std::optional<std::string>& s) { return s ? heap(*s) : 0; }

// The slot array is counted by capacity, plus each string's own heap. For example, capacity 4 with
// one string of capacity 20 gives 4*sizeof(std::string)+21.
std::size_t heap(const std::vector<std::string>& list) {
  std::size_t n = list.capacity() * sizeof(std::string);
  for (const auto& s : list) n += heap(s);
  return n;
}

// A document's nodes and text, walked without recursion.
std::size_t document_bytes(const osk::json::Document& doc) {
  // An explicit stack keeps deep documents from overflowing the call stack. Each object member
  // also adds a slot for its key plus the key's length.
  std::size_t n = sizeof(doc);
  std::vector<const osk::json::Value*> todo{&doc.root()};
  while (!todo.empty()) {
    const osk::json::Value* v = todo.back();
    todo.pop_back();
    n += sizeof(osk::json::Value) + v->as_string().size();
    for (std::size_t i = 0; i < v->size(); ++i) {
      if (v->is_object()) n += sizeof(osk::json::Value) + v->key(i).size();
      todo.push_back(v->is_object() ? &v->value(i) : &(*v)[i]);
    }
  }
  return n;
}

// Scalars add nothing. Arrays count one json slot per item. Objects count a json and a key string
// per member, plus each key's heap.
std::size_t json_bytes(const json& value) {
  std::size_t n = 0;
  if (value.is_string()) {
    n += heap(value.get_ref<const std::string&>());
  } else if (value.is_array()) {
    n += value.size() * sizeof(json);
    for (const auto& item : value) n += json_bytes(item);
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.items()) n += sizeof(json) + sizeof(std::string) + heap(key) + json_bytes(item);
  }
  return n;
}

// A part's own strings; what it shares (documents, image data) is walked
// apart.
std::size_t part_bytes(const osk::Part& part) {
  // Counts only strings the part owns. Shared documents and image data are counted by
  // each_document and walk_parts, so they are counted once.
  return std::visit(
      [](const auto& p) -> std::size_t {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, osk::Text>) return heap(p.value);
        else if constexpr (std::is_same_v<T, osk::Refusal>) return heap(p.text) + heap(p.raw_code);
        else if constexpr (std::is_same_v<T, osk::ToolCall>) return heap(p.id) + heap(p.name) + heap(p.wire_type);
        else if constexpr (std::is_same_v<T, osk::InvalidToolCall>)
          return heap(p.id) + heap(p.name) + heap(p.raw_fragment) + heap(p.wire_type);
        else if constexpr (std::is_same_v<T, osk::Thinking>) return heap(p.text) + heap(p.signature);
        else if constexpr (std::is_same_v<T, osk::RedactedThinking>) return heap(p.data);
        else if constexpr (std::is_same_v<T, osk::ServerToolResult>) return heap(p.tool_use_id) + heap(p.wire_type);
        else if constexpr (std::is_same_v<T, osk::ToolResult>)
          return heap(p.tool_use_id) + heap(p.content) + (p.host ? heap(p.host->name) + heap(p.host->status) : 0);
        else if constexpr (std::is_same_v<T, osk::Reasoning>)
          return heap(p.id) + heap(p.summary) + heap(p.encrypted_content) + heap(p.status) + heap(p.content);
        else if constexpr (std::is_same_v<T, osk::Opaque>) return heap(p.wire_type);
        else if constexpr (std::is_same_v<T, osk::Image>) return heap(p.mime);
        else return heap(p.summary) + heap(p.signature);  // Thought
      },
      part);
}

// The documents a part shares.
template <class F>
void each_document(const osk::Part& part, F&& visit) {
  // The document pointers may be null; walk_document skips those.
  std::visit(
      [&](const auto& p) {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, osk::ToolCall>) {
          visit(p.input.get());
          visit(p.wire_metadata.get());
        } else if constexpr (std::is_same_v<T, osk::InvalidToolCall> || std::is_same_v<T, osk::Opaque>) {
          visit(p.wire_metadata.get());
        } else if constexpr (std::is_same_v<T, osk::ServerToolResult>) {
          visit(p.content.get());
        }
      },
      part);
}

std::size_t message_bytes(const osk::Message& m) {
  std::size_t n = heap(m.id) + m.parts.capacity() * sizeof(osk::Part);
  for (const auto& part : m.parts) n += part_bytes(part);
  return n;
}

std::size_t messages_bytes(const std::vector<osk::Message>& messages) {
  std::size_t n = messages.capacity() * sizeof(osk::Message);
  for (const auto& m : messages) n += message_bytes(m);
  return n;
}

// The replay's own sizeof is included because it is held through a pointer and counted once, apart
// from its message.
std::size_t replay_bytes(const osk::NativeReplay& r) {
  std::size_t n = sizeof(r) + heap(r.context.model) + heap(r.context.descriptor_id) +
                  r.items.capacity() * sizeof(osk::Part);
  for (const auto& part : r.items) n += part_bytes(part);
  return n;
}

std::size_t write_bytes(const ChannelWrite& w) { return sizeof(w) + heap(w.channel) + json_bytes(w.value); }

std::size_t result_bytes(const NodeResult& r) {
  std::size_t n = sizeof(r);
  for (const auto& w : r.writes) n += write_bytes(w);
  if (r.command) {
    n += heap(r.command->goto_node);
    for (const auto& w : r.command->updates) n += write_bytes(w);
  }
  for (const auto& s : r.sends) n += sizeof(s) + heap(s.target_node) + json_bytes(s.input) + heap(s.task_path);
  return n;
}

}  // namespace

// Worked example for one key: adding it twice with 100 bytes gives a count of 2 and adds 100 only
// once. The first removal returns false; the second subtracts the recorded 100 and erases the key.
// Removal uses the recorded bytes, so callers pass 0 when removing. Removing an unknown key
// returns false and inserts nothing.
bool MemoLedger::step(const void* key, int dir, std::size_t own_bytes) {
  if (dir > 0) {
    Use& use = uses_[key];
    if (use.count++ > 0) return false;
    use.bytes = own_bytes;
    bytes_ += own_bytes;
    return true;
  }
  auto it = uses_.find(key);
  if (it == uses_.end() || --it->second.count > 0) return false;
  bytes_ -= it->second.bytes;
  uses_.erase(it);
  return true;
}

// The document's size is measured only when adding.
void MemoLedger::walk_document(const osk::json::Document* doc, int dir) {
  if (doc) step(doc, dir, dir > 0 ? document_bytes(*doc) : 0);
}

void MemoLedger::walk_parts(const std::vector<osk::Part>& parts, int dir) {
  for (const auto& part : parts) {
    each_document(part, [&](const osk::json::Document* doc) { walk_document(doc, dir); });
    // Image data is shared, so it is counted by address: its heap plus the string object itself.
    if (const auto* image = std::get_if<osk::Image>(&part); image && image->data)
      step(image->data.get(), dir, heap(*image->data) + sizeof(std::string));
  }
}

void MemoLedger::walk_messages(const std::vector<osk::Message>& messages, int dir) {
  for (const auto& m : messages) {
    walk_parts(m.parts, dir);
    walk_document(m.wire_output.get(), dir);
    // The replay's items are walked only when step reports a first use or a last use, so a shared
    // replay's documents are counted once.
    if (m.native && step(m.native.get(), dir, dir > 0 ? replay_bytes(*m.native) : 0)) walk_parts(m.native->items, dir);
  }
}

// Chunk by chunk towards the first, stopping at one that was already held:
// the chunks before it are held through it.
void MemoLedger::walk_chain(const ChunkChain<osk::Message>* tail, int dir) {
  // For example, if chains B->A and C->A both exist, adding C counts C and stops at A, which is
  // already held. Removing B frees B and stops at A, which C still holds.
  for (const auto* c = tail; c; c = c->prev.get()) {
    if (!step(c, dir, dir > 0 ? sizeof(*c) + messages_bytes(c->items) : 0)) return;
    walk_messages(c->items, dir);
  }
}

void MemoLedger::walk_capture(const CheckpointTypedCapture* capture, int dir) {
  // Charges a flat 96 bytes per channel for the capture's map entries. The channel chains are
  // walked only on the capture's first use or its last use.
  if (!capture || !step(capture, dir, sizeof(*capture) + capture->channels.size() * 96)) return;
  for (const auto& [name, chain] : capture->channels) walk_chain(chain.get(), dir);
}

void MemoLedger::walk_result(const NodeResult* result, int dir) {
  if (!result || !step(result, dir, dir > 0 ? result_bytes(*result) : 0)) return;
  // A provider_messages vector may be shared across writes, so it is counted once by address
  // before its messages are walked.
  auto messages = [&](const stable_vector<ChannelWrite>& writes) {
    for (const auto& w : writes)
      if (const auto* typed = w.provider_messages.get(); typed && step(typed, dir, dir > 0 ? messages_bytes(*typed) : 0))
        walk_messages(*typed, dir);
  };
  messages(result->writes);
  if (result->command) messages(result->command->updates);
}

}  // namespace tarnel::graph
