// A channel's value as the executor keeps it.
//
// Lists grown by the append reducer are chains of immutable chunks: an
// append adds one chunk that points at the previous value's chain, so it
// costs what it adds, every older snapshot shares the unchanged prefix, and
// dropping an old snapshot frees only the chunks nothing newer reaches.
// Readers see plain JSON, made once per value on first read.
#pragma once

#include <cstddef>
#include <memory>

#include "tarnel/json.hpp"

namespace tarnel::graph {

class ChannelValue {
 public:
  ChannelValue();
  explicit ChannelValue(json value);

  // The value as JSON; made from the chain on first read (thread-safe).
  const json& get() const;
  const json& operator*() const { return get(); }
  const json* operator->() const { return &get(); }

  // This value with `incoming` appended (its items when it is an array): the
  // append reducer, without copying the current list. Throws when the
  // current value is neither null nor an array.
  ChannelValue appended(const json& incoming) const;

  struct Chunk;
  struct Rep;

 private:
  explicit ChannelValue(std::shared_ptr<const Rep> rep);
  // Shared: every snapshot of an unchanged channel points at the same value.
  std::shared_ptr<const Rep> rep_;
};

}  // namespace tarnel::graph
