// An immutable list grown by appends, as a chain of chunks.
//
// Each append adds one chunk that points at the chain before it, so it costs
// what it adds; every older value keeps pointing at its own tail and shares
// the prefix; dropping an old value frees only the chunks nothing newer
// reaches. Channel values and typed message captures both grow this way.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace tarnel::graph {

template <class T>
struct ChunkChain {
  std::shared_ptr<const ChunkChain> prev;
  std::vector<T> items;
  std::size_t size = 0;  // items in the whole chain up to and including this chunk

  ChunkChain(std::shared_ptr<const ChunkChain> p, std::vector<T> own)
      : prev(std::move(p)), items(std::move(own)), size((prev ? prev->size : 0) + items.size()) {}
  // Unlinks the chain iteratively: a conversation of many thousand appends
  // would otherwise free itself by recursion deep enough to end the stack.
  ~ChunkChain() {
    std::shared_ptr<const ChunkChain> next = std::move(prev);
    while (next && next.use_count() == 1) next = std::move(const_cast<ChunkChain&>(*next).prev);
  }
  ChunkChain(const ChunkChain&) = delete;
  ChunkChain& operator=(const ChunkChain&) = delete;
};

// A chain by its last chunk; null is "no list".
template <class T>
using SharedChain = std::shared_ptr<const ChunkChain<T>>;

// `base` (null: nothing) followed by `items`.
template <class T>
SharedChain<T> chain_append(SharedChain<T> base, std::vector<T> items) {
  return std::make_shared<const ChunkChain<T>>(std::move(base), std::move(items));
}

// Calls `visit` on every item of the chain ending at `tail`, first to last.
template <class T, class F>
void chain_for_each(const ChunkChain<T>* tail, F&& visit) {
  std::vector<const ChunkChain<T>*> chunks;
  for (const ChunkChain<T>* c = tail; c; c = c->prev.get()) chunks.push_back(c);
  for (auto it = chunks.rbegin(); it != chunks.rend(); ++it)
    for (const auto& item : (*it)->items) visit(item);
}

// The chain's items as one list.
template <class T>
std::vector<T> chain_items(const ChunkChain<T>* tail) {
  std::vector<T> out;
  if (!tail) return out;
  out.reserve(tail->size);
  chain_for_each(tail, [&](const T& item) { out.push_back(item); });
  return out;
}

// The last item for which `match` holds, searched from the end (null when
// none does): reading the newest items never walks the whole chain.
template <class T, class F>
const T* chain_find_last(const ChunkChain<T>* tail, F&& match) {
  for (const ChunkChain<T>* c = tail; c; c = c->prev.get())
    for (auto it = c->items.rbegin(); it != c->items.rend(); ++it)
      if (match(*it)) return &*it;
  return nullptr;
}

}  // namespace tarnel::graph
