// What the native checkpoint memo's entries hold, in bytes, each shared
// object counted once however many entries reach it.
#pragma once

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <vector>

#include "tarnel/graph/run_context.hpp"
#include "tarnel/values/node_result.hpp"

namespace tarnel::graph {

// Counts by address what entries hold: a typed capture's chunks, a reply's
// native replay data and documents, a pending write's result. A capture
// grown from another shares every chunk but the new ones, so holding it
// costs the new chunks only; an object is counted while some held thing
// reaches it, as a shared pointer keeps it alive. Callers release exactly
// what they held, while they still hold it. Not thread-safe.
class MemoLedger {
 public:
  void hold(const CheckpointTypedCapture* capture) { walk_capture(capture, +1); }
  void release(const CheckpointTypedCapture* capture) { walk_capture(capture, -1); }
  void hold(const NodeResult* result) { walk_result(result, +1); }
  void release(const NodeResult* result) { walk_result(result, -1); }

  std::size_t bytes() const { return bytes_; }

 private:
  struct Use {
    std::size_t bytes = 0;
    std::size_t count = 0;
  };
  // An object reached once more (+1) or once less (-1). Returns true when
  // that starts or ends its count: its own bytes were added or taken off
  // and what it reaches must follow.
  bool step(const void* key, int dir, std::size_t own_bytes);
  void walk_capture(const CheckpointTypedCapture* capture, int dir);
  void walk_result(const NodeResult* result, int dir);

  void walk_chain(const ChunkChain<osk::Message>* tail, int dir);
  void walk_messages(const std::vector<osk::Message>& messages, int dir);
  void walk_parts(const std::vector<osk::Part>& parts, int dir);
  void walk_document(const osk::json::Document* doc, int dir);

  std::unordered_map<const void*, Use> uses_;
  std::size_t bytes_ = 0;
};

}  // namespace tarnel::graph
