// A channel's value as the executor keeps it.
//
// Lists grown by the append reducer are chains of immutable chunks: an
// append adds one chunk that points at the previous value's chain, so it
// costs what it adds, every older snapshot shares the unchanged prefix, and
// dropping an old snapshot frees only the chunks nothing newer reaches.
// Readers see plain JSON, made once per value on first read.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnel/values/chunk_chain.hpp"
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

  // True for a list grown by appends (a chain of chunks).
  bool chained() const;

  // What checkpoint stores need to keep a value without copying it.
  //
  // Identity of this exact value: equal identities mean equal values. Stores
  // hold it weakly, so a value no run holds any more is forgotten.
  std::weak_ptr<const void> identity() const;
  const void* identity_key() const;
  // Container nesting as support::json_depth counts it, no further than
  // support::kMaxStoredJsonDepth + 1; remembered per value.
  std::size_t depth() const;
  // The same value without its JSON form, sharing the chain: what a store
  // keeps, so a reader's JSON form does not live as long as the store.
  ChannelValue detached() const;
  // Strict compact JSON text (support::dump_strict), written from the chain
  // without making the JSON form.
  std::string strict_text() const;
  // Walks back at most `max_links` appends to the newest earlier value of
  // this chain whose identity `known` accepts; gives that identity and the
  // items appended since, oldest first. Nothing for a value that is not a
  // chain, or when no such value is found.
  struct Since {
    const void* base = nullptr;
    std::vector<const json*> items;
  };
  std::optional<Since> appended_since(const std::function<bool(const void*)>& known, std::size_t max_links) const;


  // The last list item for which `match` holds, found from the end without
  // making the JSON form; null when none does or the value is not a list.
  const json* find_last(const std::function<bool(const json&)>& match) const;

  // Null or a list without items, told without making the JSON form.
  bool is_empty_or_null() const;

  using Chunk = ChunkChain<json>;
  struct Rep;

 private:
  explicit ChannelValue(std::shared_ptr<const Rep> rep);
  // Shared: every snapshot of an unchanged channel points at the same value.
  std::shared_ptr<const Rep> rep_;
};

// The last item of `list` for which `match` holds; null when none does or
// `list` is not an array.
const json* find_last_item(const json& list, const std::function<bool(const json&)>& match);

}  // namespace tarnel::graph
